#include "opendevice.h"

#include <string.h>

#include "walk.h"

namespace {

// usbOpenDevice's walk: the first usable candidate stays open, or in listing mode each one
// is printed and closed; each failure to open or read a candidate is a warning.
struct OpenSearch {
    usb_dev_handle *kept;
    FILE *listStream;
    FILE *warnStream;
    int status; // of the last candidate
};

// The warning of a candidate that could not be opened or read, on warnStream if given.
void warn(FILE *warnStream, const struct kestrova_device &device)
{
    char text[2 * KESTROVA_TEXT_MAX];
    walkWarning(&device, text, sizeof text);
    if (warnStream != NULL && text[0] != '\0')
        fputs(text, warnStream);
}

bool failed(const struct kestrova_device &device)
{
    return device.outcome == KESTROVA_OUTCOME_CANNOT_OPEN ||
           device.failed_string != KESTROVA_STRING_NONE;
}

void printListing(FILE *listStream, const struct kestrova_device &device)
{
    fprintf(listStream, "VID=0x%04x PID=0x%04x vendor=\"%s\" product=\"%s\"", device.vendor_id,
            device.product_id, device.manufacturer, device.product);
    if (device.serial[0] != '\0')
        fprintf(listStream, " serial=\"%s\"", device.serial);
    fputc('\n', listStream);
}

enum WalkStep openStep(struct Examined *examined, void *context)
{
    struct OpenSearch *search = static_cast<struct OpenSearch *>(context);
    const struct kestrova_device &device = examined->device;
    warn(search->warnStream, device);
    // A failure to open or read the candidate counts until a later candidate is read.
    search->status = failed(device) ? OPEN_STATUS_ACCESS : OPEN_STATUS_NOT_FOUND;
    if (device.outcome != KESTROVA_OUTCOME_USABLE)
        return WALK_ON;
    if (search->listStream == NULL) {
        search->kept = examined->handle; // chosen: it stays open
        return WALK_KEEP;
    }
    printListing(search->listStream, device);
    return WALK_ON;
}

struct Listing {
    ListingVisitor visit;
    void *context;
    FILE *warnStream;
};

// The two fields have one size (static_assert below) and the source is terminated.
void copyText(char *field, const char *text) { memcpy(field, text, DEVICE_STRING_SIZE); }

enum WalkStep listStep(struct Examined *examined, void *context)
{
    struct Listing *listing = static_cast<struct Listing *>(context);
    const struct kestrova_device &device = examined->device;
    warn(listing->warnStream, device);
    if (device.outcome == KESTROVA_OUTCOME_USABLE) {
        struct DeviceStrings strings;
        copyText(strings.manufacturer, device.manufacturer);
        copyText(strings.product, device.product);
        copyText(strings.serial, device.serial);
        listing->visit(examined->usbDevice, &strings, listing->context);
    }
    return WALK_ON;
}

} // namespace

static_assert(static_cast<int>(KESTROVA_TEXT_MAX) == static_cast<int>(DEVICE_STRING_SIZE),
              "a listed string holds whatever the search reads");

int usbOpenDevice(usb_dev_handle **outHandle, int vendorId, const char *vendorPattern,
                  int productId, const char *productPattern, const char *serialPattern,
                  FILE *listStream, FILE *warnStream)
{
    struct WalkFilter filter = {vendorId, productId, vendorPattern, productPattern, serialPattern};
    struct OpenSearch search = {NULL, listStream, warnStream, OPEN_STATUS_NOT_FOUND};
    walkDevices(&filter, openStep, &search);
    if (search.kept != NULL) {
        *outHandle = search.kept;
        search.status = OPEN_STATUS_OK;
    }
    if (listStream != NULL)
        search.status = OPEN_STATUS_OK;
    return search.status;
}

void usbListDevices(int vendorId, const char *vendorPattern, int productId,
                    const char *productPattern, const char *serialPattern, ListingVisitor visit,
                    void *context, FILE *warnStream)
{
    struct WalkFilter filter = {vendorId, productId, vendorPattern, productPattern, serialPattern};
    struct Listing listing = {visit, context, warnStream};
    walkDevices(&filter, listStep, &listing);
}
