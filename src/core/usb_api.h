/*
 * The libusb 0.1 API as the core is compiled against: Debian's libusb 0.1 (usb.h) on Linux,
 * libusb-win32 (lusb0_usb.h) on Windows.
 */
#ifndef KESTROVA_CORE_USB_API_H
#define KESTROVA_CORE_USB_API_H

#if defined(_WIN32)
#include <lusb0_usb.h> /* libusb-win32 */
#else
#include <usb.h> /* libusb 0.1 */
#endif

#endif /* KESTROVA_CORE_USB_API_H */
