/*
 * The string reader of the device search: a string descriptor as 8-bit text.
 */
#ifndef KESTROVA_CORE_STRING_READER_H
#define KESTROVA_CORE_STRING_READER_H

#include "usb_api.h"

/*
 * Reads string descriptor `index` into buf as terminated 8-bit text, always within buflen
 * bytes. When libusb's own ASCII query fails, the descriptor is fetched directly and each
 * UTF-16 unit whose high byte is set becomes '?'. Returns the number of characters stored,
 * or libusb's negative error value.
 */
int usbGetStringAscii(usb_dev_handle *devHandle, int index, char *buf, int buflen);

#endif /* KESTROVA_CORE_STRING_READER_H */
