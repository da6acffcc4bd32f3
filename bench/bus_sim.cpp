/*
 * Scans the bus through libusb and ends the process unless the board comes last, behind exactly
 * the requested number of other devices.
 */
#include <stdio.h>
#include <stdlib.h>
#include <usb.h>

#include "bus.h"

const long benchTidyInterval = 0;

void benchTidyBus() {}

const char *benchPrepareBus(int others)
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
    int devices = 0;
    bool boardLast = false;
    for (struct usb_bus *bus = usb_get_busses(); bus != NULL; bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev != NULL; dev = dev->next) {
            devices++;
            // Overwritten for each device, so after the walk it describes only the last one; a
            // board followed by another device leaves it false.
            boardLast = dev->descriptor.idVendor == 0x16C0 && dev->descriptor.idProduct == 0x05DC;
        }
    }
    if (devices != others + 1 || !boardLast) {
        fprintf(stderr,
                "bench: expected %d other devices and the board last, found %d devices%s; "
                "run under kestrova-sim --others %d\n",
                others, devices, boardLast ? "" : " without the board last", others);
        exit(2);
    }
    return "kestrova-sim (libusb 0.1 over umockdev)";
}
