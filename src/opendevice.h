/*
 * Locating a USB device by its IDs and by shell-style patterns on its manufacturer,
 * product and serial-number strings, with warnings on a stream: the device search of the
 * core (walk.h) as KestrovaDAQ uses it. Written against the libusb 0.1 API only.
 */
#ifndef KESTROVA_OPENDEVICE_H
#define KESTROVA_OPENDEVICE_H

#include <stdio.h>

#include "match.h" /* shellStyleMatch */
#include "string_reader.h" /* usbGetStringAscii */
#include "usb_api.h"

/* Results of usbOpenDevice. There is deliberately no value 2. */
enum {
    OPEN_STATUS_OK = 0, /* device opened, or listing mode ran */
    OPEN_STATUS_ACCESS = 1, /* last candidate could not be opened or queried */
    OPEN_STATUS_NOT_FOUND = 3 /* no device matched */
};

/*
 * Walks every bus and device. A device is a candidate when its IDs equal vendorId and
 * productId (0 accepts any); it is chosen when its three strings match the patterns
 * (NULL accepts any). Without listStream the first chosen device stays open and its handle
 * is stored in *outHandle; with listStream each chosen device is printed and closed.
 * Warnings about devices that cannot be opened or queried go to warnStream, if given.
 */
int usbOpenDevice(usb_dev_handle **outHandle, int vendorId, const char *vendorPattern,
                  int productId, const char *productPattern, const char *serialPattern,
                  FILE *listStream, FILE *warnStream);

/* A candidate's three strings, as usbOpenDevice reads them; a string the device does not
 * have, or that was not read, is empty. */
enum { DEVICE_STRING_SIZE = 256 };
struct DeviceStrings {
    char manufacturer[DEVICE_STRING_SIZE];
    char product[DEVICE_STRING_SIZE];
    char serial[DEVICE_STRING_SIZE];
};

/*
 * usbOpenDevice's listing mode with the printing left to the caller: the same walk, the same
 * warnings on warnStream, and visit called for each chosen device in bus order with the
 * strings as read. The device's bus location is device->bus->dirname and device->filename
 * ("001" and "004" on Linux).
 */
typedef void (*ListingVisitor)(const struct usb_device *device, const struct DeviceStrings *strings,
                               void *context);
void usbListDevices(int vendorId, const char *vendorPattern, int productId,
                    const char *productPattern, const char *serialPattern, ListingVisitor visit,
                    void *context, FILE *warnStream);

#endif /* KESTROVA_OPENDEVICE_H */
