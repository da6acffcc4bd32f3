/*
 * The one vendor request of both libraries, and what its failures mean.
 */
#ifndef KESTROVA_CORE_TRANSFER_H
#define KESTROVA_CORE_TRANSFER_H

#include "usb_api.h"

/* One vendor request (protocol.h: bmRequestType 0xC0, a 4-byte reply into reply). Returns
 * libusb's result: the number of bytes received, or a negative error. */
int vendorTransfer(usb_dev_handle *handle, int request, int value, int index, char reply[4],
                   int timeoutMs);

/* The KESTROVA_ERROR_* code of a negative libusb result: a timeout, a stall, a device gone
 * (ENODEV, or ESHUTDOWN when its host controller went with it), out of memory, else I/O. */
int errorOfTransfer(int usbResult);

#endif /* KESTROVA_CORE_TRANSFER_H */
