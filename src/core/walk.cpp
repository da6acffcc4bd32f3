#include "walk.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "match.h"
#include "string_reader.h"

namespace {

bool idAccepted(int wanted, int actual) { return wanted == 0 || wanted == actual; }

// Copies text into a field of `size` bytes, cutting it short where needed; the terminator
// always fits.
void copyText(char *field, size_t size, const char *text)
{
    size_t length = strlen(text);
    if (length > size - 1)
        length = size - 1;
    memcpy(field, text, length);
    field[length] = '\0';
}

// The bus location of a device, "BBB/DDD" on Linux: its bus and node names in libusb.
void describeLocation(const struct usb_bus *bus, const struct usb_device *device,
                      struct kestrova_device *examined)
{
    copyText(examined->location, sizeof examined->location, bus->dirname);
    size_t used = strlen(examined->location);
    copyText(examined->location + used, sizeof examined->location - used, "/");
    used = strlen(examined->location);
    copyText(examined->location + used, sizeof examined->location - used, device->filename);
}

// Records a failed open or query: the errno value behind it and libusb's text.
void noteFailure(struct kestrova_device *device, int outcome, int failedString, int error)
{
    device->outcome = outcome;
    device->failed_string = failedString;
    device->system_error = error;
    copyText(device->error_text, sizeof device->error_text, usb_strerror());
}

// Reads one string into text (KESTROVA_TEXT_MAX bytes); index 0 means the device has no
// such string and gives an empty text. A failed query leaves the text empty, is noted as
// `which` and returns false.
bool readString(usb_dev_handle *handle, int index, int which, char *text,
                struct kestrova_device *device)
{
    text[0] = '\0';
    if (index == 0)
        return true;
    int result = usbGetStringAscii(handle, index, text, KESTROVA_TEXT_MAX);
    if (result >= 0)
        return true;
    text[0] = '\0';
    noteFailure(device, KESTROVA_OUTCOME_STRINGS_UNREADABLE, which, -result);
    return false;
}

// Reads and matches the strings of an open candidate, each only while the ones before it
// matched, and sets the device's outcome.
void examine(usb_dev_handle *handle, const struct usb_device_descriptor &descriptor,
             const struct WalkFilter *filter, struct kestrova_device *device)
{
    device->outcome = KESTROVA_OUTCOME_STRINGS_DIFFER;
    if (!readString(handle, descriptor.iManufacturer, KESTROVA_STRING_MANUFACTURER,
                    device->manufacturer, device))
        return;
    if (!shellStyleMatch(device->manufacturer, filter->manufacturer))
        return;
    if (!readString(handle, descriptor.iProduct, KESTROVA_STRING_PRODUCT, device->product, device))
        return;
    if (!shellStyleMatch(device->product, filter->product))
        return;
    // An unreadable serial number does not disqualify the device: it is matched as empty,
    // and the failure stays noted.
    bool serialRead = readString(handle, descriptor.iSerialNumber, KESTROVA_STRING_SERIAL,
                                 device->serial, device);
    if (shellStyleMatch(device->serial, filter->serial))
        device->outcome = KESTROVA_OUTCOME_USABLE;
    else
        device->outcome =
            serialRead ? KESTROVA_OUTCOME_STRINGS_DIFFER : KESTROVA_OUTCOME_STRINGS_UNREADABLE;
}

const char *stringName(int which)
{
    switch (which) {
    case KESTROVA_STRING_MANUFACTURER:
        return "manufacturer";
    case KESTROVA_STRING_PRODUCT:
        return "product";
    default:
        return "serial";
    }
}

} // namespace

void walkDevices(const struct WalkFilter *filter, WalkVisitor visit, void *context)
{
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus *bus = usb_get_busses(); bus != NULL; bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev != NULL; dev = dev->next) {
            const struct usb_device_descriptor &descriptor = dev->descriptor;
            if (!idAccepted(filter->vendorId, descriptor.idVendor) ||
                !idAccepted(filter->productId, descriptor.idProduct))
                continue;

            struct Examined examined;
            memset(&examined, 0, sizeof examined);
            examined.usbDevice = dev;
            examined.device.vendor_id = descriptor.idVendor;
            examined.device.product_id = descriptor.idProduct;
            describeLocation(bus, dev, &examined.device);
            errno = 0;
            examined.handle = usb_open(dev);
            if (examined.handle == NULL)
                noteFailure(&examined.device, KESTROVA_OUTCOME_CANNOT_OPEN, KESTROVA_STRING_NONE,
                            errno);
            else
                examine(examined.handle, descriptor, filter, &examined.device);

            enum WalkStep step = visit(&examined, context);
            if (step != WALK_KEEP && examined.handle != NULL)
                usb_close(examined.handle);
            if (step != WALK_ON)
                return;
        }
    }
}

void walkWarning(const struct kestrova_device *device, char *text, int size)
{
    text[0] = '\0';
    if (device->outcome == KESTROVA_OUTCOME_CANNOT_OPEN)
        snprintf(text, size, "Warning: cannot open VID=0x%04x PID=0x%04x: %s\n", device->vendor_id,
                 device->product_id, device->error_text);
    else if (device->failed_string != KESTROVA_STRING_NONE)
        snprintf(text, size, "Warning: cannot query %s for VID=0x%04x PID=0x%04x: %s\n",
                 stringName(device->failed_string), device->vendor_id, device->product_id,
                 device->error_text);
}
