/*
 * The device search, written once: every bus and device in libusb's order, each candidate
 * (its IDs pass the filter) opened, its strings read and matched, and the result handed to a
 * visitor as a struct kestrova_device. usbOpenDevice, usbListDevices, kestrova_enumerate,
 * kestrova_list and kestrova_open are all this walk with a different visitor.
 *
 * The walk rebuilds and reads libusb's global bus lists: the caller holds the bus lock
 * (bus_lock.h) or, in KestrovaDAQ's case, the call lock that is the same lock.
 */
#ifndef KESTROVA_CORE_WALK_H
#define KESTROVA_CORE_WALK_H

#include "kestrova_board.h"
#include "usb_api.h"

/* What makes a device a candidate (IDs, 0 accepts any) and usable (patterns, NULL accepts
 * any), as in struct kestrova_filter. */
struct WalkFilter {
    int vendorId;
    int productId;
    const char *manufacturer;
    const char *product;
    const char *serial;
};

/* What the visitor tells the walk. */
enum WalkStep {
    WALK_ON = 0, /* close the candidate (if open) and go on */
    WALK_STOP = 1, /* close it and stop */
    WALK_KEEP = 2 /* stop and leave the candidate open: it is the visitor's now */
};

/* One examined candidate. `handle` is open while the visitor runs, NULL when it could not
 * be opened. */
struct Examined {
    struct kestrova_device device;
    struct usb_device *usbDevice;
    usb_dev_handle *handle;
};

typedef enum WalkStep (*WalkVisitor)(struct Examined *examined, void *context);

/*
 * Rescans the buses and visits every candidate in bus order. The strings are read one after
 * the other, each only while the ones before it matched: the manufacturer, the product, then
 * the serial number, which is matched as empty when it cannot be read. Does not call
 * usb_init.
 */
void walkDevices(const struct WalkFilter *filter, WalkVisitor visit, void *context);

/* "Warning: ..." with its line end, as usbOpenDevice writes it, for a candidate that could
 * not be opened or whose string query failed; an empty text for any other. */
void walkWarning(const struct kestrova_device *device, char *text, int size);

#endif /* KESTROVA_CORE_WALK_H */
