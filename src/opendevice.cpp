#include "opendevice.h"

#include "match_internal.h"

#include <string.h>

static const int DESCRIPTOR_BUFFER_SIZE = 256; // one raw string descriptor
static const int CONTROL_TIMEOUT_MS = 5000;

static const int GET_DESCRIPTOR_REQUEST_TYPE = 0x80; // device-to-host, standard, device
static const int GET_DESCRIPTOR = 6;
static const int STRING_DESCRIPTOR_TYPE = 3;
static const int LANGUAGE_US_ENGLISH = 0x0409;

static bool idAccepted(int wanted, int actual)
{
    return wanted == 0 || wanted == actual;
}

// Reads one of the device's strings into text (DEVICE_STRING_SIZE bytes); index 0 means the
// device has no such string and gives an empty text. A failed query leaves the text empty,
// sets the status to OPEN_STATUS_ACCESS, warns and returns false.
static bool queryString(usb_dev_handle *candidate, const struct usb_device_descriptor &descriptor,
                 int index, const char *what, char *text, int *status, FILE *warnStream)
{
    text[0] = '\0';
    if (index == 0 || usbGetStringAscii(candidate, index, text, DEVICE_STRING_SIZE) >= 0)
        return true;
    text[0] = '\0';
    *status = OPEN_STATUS_ACCESS;
    if (warnStream != NULL)
        fprintf(warnStream, "Warning: cannot query %s for VID=0x%04x PID=0x%04x: %s\n", what,
                descriptor.idVendor, descriptor.idProduct, usb_strerror());
    return false;
}

static void printListing(FILE *listStream, const struct usb_device_descriptor &descriptor,
                  const char *manufacturer, const char *product, const char *serial)
{
    fprintf(listStream, "VID=0x%04x PID=0x%04x vendor=\"%s\" product=\"%s\"", descriptor.idVendor,
            descriptor.idProduct, manufacturer, product);
    if (serial[0] != '\0')
        fprintf(listStream, " serial=\"%s\"", serial);
    fputc('\n', listStream);
}

int usbExamineCandidate(usb_dev_handle *candidate, const struct usb_device_descriptor *descriptor,
                        const char *vendorPattern, const char *productPattern,
                        const char *serialPattern, struct DeviceStrings *strings,
                        FILE *warnStream, int *status)
{
    strings->product[0] = '\0';
    strings->serial[0] = '\0';
    if (!queryString(candidate, *descriptor, descriptor->iManufacturer, "manufacturer",
                     strings->manufacturer, status, warnStream))
        return 0;
    *status = OPEN_STATUS_NOT_FOUND; // readable strings: whatever failed before no longer counts
    if (!shellStyleMatch(strings->manufacturer, vendorPattern))
        return 0;

    if (!queryString(candidate, *descriptor, descriptor->iProduct, "product", strings->product,
                     status, warnStream))
        return 0;
    if (!shellStyleMatch(strings->product, productPattern))
        return 0;

    // An unreadable serial number does not disqualify the device: it is matched as empty.
    queryString(candidate, *descriptor, descriptor->iSerialNumber, "serial", strings->serial,
                status, warnStream);
    return shellStyleMatch(strings->serial, serialPattern);
}

// Copies the UTF-16LE units of a string descriptor as 8-bit characters.
static int descriptorToAscii(const unsigned char *descriptor, int received, char *buf, int buflen)
{
    if (received < 2 || descriptor[1] != STRING_DESCRIPTOR_TYPE) {
        buf[0] = '\0';
        return 0;
    }
    int length = received;
    if (descriptor[0] < length)
        length = descriptor[0];
    int units = length / 2; // the first unit is the two-byte header

    int stored = 0;
    for (int i = 1; i < units && stored < buflen - 1; i++) {
        unsigned char low = descriptor[2 * i];
        unsigned char high = descriptor[2 * i + 1];
        buf[stored++] = high != 0 ? '?' : static_cast<char>(low);
    }
    buf[stored] = '\0'; // stored <= buflen - 1, so the terminator always fits
    return stored;
}

int usbGetStringAscii(usb_dev_handle *devHandle, int index, char *buf, int buflen)
{
    if (buflen < 1)
        return 0; // no room even for the terminator

    int result = usb_get_string_simple(devHandle, index, buf, buflen);
    if (result >= 0)
        return result;

    unsigned char descriptor[DESCRIPTOR_BUFFER_SIZE];
    int received = usb_control_msg(devHandle, GET_DESCRIPTOR_REQUEST_TYPE, GET_DESCRIPTOR,
                                   (STRING_DESCRIPTOR_TYPE << 8) + index, LANGUAGE_US_ENGLISH,
                                   reinterpret_cast<char *>(descriptor), sizeof descriptor,
                                   CONTROL_TIMEOUT_MS);
    if (received < 0)
        return received;
    if (received > DESCRIPTOR_BUFFER_SIZE)
        received = DESCRIPTOR_BUFFER_SIZE;
    return descriptorToAscii(descriptor, received, buf, buflen);
}

int usbOpenDevice(usb_dev_handle **outHandle, int vendorId, const char *vendorPattern,
                  int productId, const char *productPattern, const char *serialPattern,
                  FILE *listStream, FILE *warnStream)
{
    usb_dev_handle *candidate = NULL;
    int status = OPEN_STATUS_NOT_FOUND;

    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus *bus = usb_get_busses(); bus != NULL && candidate == NULL;
         bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev != NULL; dev = dev->next) {
            const struct usb_device_descriptor &descriptor = dev->descriptor;
            if (!idAccepted(vendorId, descriptor.idVendor) ||
                !idAccepted(productId, descriptor.idProduct))
                continue;

            candidate = usb_open(dev);
            if (candidate == NULL) {
                status = OPEN_STATUS_ACCESS;
                if (warnStream != NULL)
                    fprintf(warnStream, "Warning: cannot open VID=0x%04x PID=0x%04x: %s\n",
                            descriptor.idVendor, descriptor.idProduct, usb_strerror());
                continue;
            }
            struct DeviceStrings strings;
            if (usbExamineCandidate(candidate, &descriptor, vendorPattern, productPattern,
                                    serialPattern, &strings, warnStream, &status)) {
                if (listStream == NULL)
                    break; // chosen: it stays open
                printListing(listStream, descriptor, strings.manufacturer, strings.product,
                             strings.serial);
            }
            usb_close(candidate);
            candidate = NULL;
        }
    }

    if (candidate != NULL) {
        *outHandle = candidate;
        status = OPEN_STATUS_OK;
    }
    if (listStream != NULL)
        status = OPEN_STATUS_OK;
    return status;
}

// Matches one "[...]" set against t. On success returns the position of the closing "]";
// returns NULL when t is not accepted or the set has no closing "]" (such a pattern never
// matches, and the scan stops at the terminator).
static const char *matchSet(char t, const char *open)
{
    const char *cursor = open;
    bool negated = false;
    bool matched = false;
    if (cursor[1] == '^') {
        negated = true;
        cursor++;
    }
    if (cursor[1] == ']' || cursor[1] == '-') {
        cursor++;
        matched = t == *cursor;
    }
    // Ranges compare as signed 8-bit values.
    signed char previous = static_cast<signed char>(*cursor);
    for (cursor++; *cursor != ']' && *cursor != '\0'; cursor++) {
        if (*cursor == '-' && cursor[1] != ']') {
            cursor++;
            if (*cursor == '\0')
                break;
            signed char last = static_cast<signed char>(*cursor);
            signed char value = static_cast<signed char>(t);
            matched = matched || (previous <= value && value <= last);
            previous = last;
        } else {
            matched = matched || t == *cursor;
            previous = static_cast<signed char>(*cursor);
        }
    }
    if (*cursor != ']' || matched == negated)
        return NULL;
    return cursor;
}

// A pattern character that stands for itself: not the terminator, a wildcard, a set or an
// escape.
static bool isOrdinary(char c)
{
    return c != '\0' && c != '?' && c != '*' && c != '[' && c != '\\';
}

// The character that the pattern element at `pattern` demands when it is a plain or escaped
// one; '\0' for a wildcard, a set or a trailing backslash.
static char literalAt(const char *pattern)
{
    if (*pattern == '\\')
        return pattern[1];
    return isOrdinary(*pattern) ? *pattern : '\0';
}

// A star at text, with pattern just past it: tries the rest of the pattern at every start
// from text up to its last character. Returns 1 when one start matches; otherwise -1, since
// a start that runs out of text proves that no later start can match.
static int matchStar(const char *text, const char *pattern)
{
    // Further stars add nothing, and a '?' takes one character wherever the star's share
    // ends, so it can take it first: "*?*?b" is searched as "??*b", with fewer starts.
    for (; *pattern == '*' || *pattern == '?'; pattern++) {
        if (*pattern == '?') {
            if (*text == '\0')
                return -1;
            text++;
        }
    }
    if (*pattern == '\0')
        return 1;

    // A start whose character differs from the literal the rest begins with fails at once,
    // so the search jumps from one occurrence of that literal to the next.
    char literal = literalAt(pattern);
    for (; *text != '\0'; text++) {
        if (literal != '\0') {
            text = strchr(text, literal);
            if (text == NULL)
                return -1;
        }
        int result = _shellStyleMatch(text, pattern);
        if (result != 0)
            return result;
    }
    return -1;
}

// Returns 1 on a match, 0 on a mismatch, and -1 when the text ran out while the pattern still
// needed characters: then no later starting point of an enclosing star can match either.
// Recursion happens once per run of stars, so its depth is bounded by the pattern.
int _shellStyleMatch(const char *text, const char *pattern)
{
    for (;; text++, pattern++) {
        // Equal ordinary characters need none of the checks below, which see the first
        // difference: the end of the pattern, the end of the text, or a wildcard.
        while (isOrdinary(*pattern) && *pattern == *text) {
            text++;
            pattern++;
        }
        if (*pattern == '\0')
            return *text == '\0';
        if (*text == '\0' && *pattern != '*')
            return -1;

        switch (*pattern) {
        case '?':
            break;
        case '*':
            return matchStar(text, pattern + 1);
        case '[':
            pattern = matchSet(*text, pattern);
            if (pattern == NULL)
                return 0;
            break;
        case '\\':
            pattern++;
            if (*pattern != *text) // a trailing backslash meets the terminator and fails here
                return 0;
            break;
        default: // an ordinary character that differs from the text's
            return 0;
        }
    }
}

int shellStyleMatch(const char *text, const char *pattern)
{
    if (pattern == NULL)
        return 1;
    return _shellStyleMatch(text, pattern) == 1;
}

void usbListDevices(int vendorId, const char *vendorPattern, int productId,
                    const char *productPattern, const char *serialPattern, ListingVisitor visit,
                    void *context, FILE *warnStream)
{
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus *bus = usb_get_busses(); bus != NULL; bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev != NULL; dev = dev->next) {
            const struct usb_device_descriptor &descriptor = dev->descriptor;
            if (!idAccepted(vendorId, descriptor.idVendor) ||
                !idAccepted(productId, descriptor.idProduct))
                continue;

            usb_dev_handle *candidate = usb_open(dev);
            if (candidate == NULL) {
                if (warnStream != NULL)
                    fprintf(warnStream, "Warning: cannot open VID=0x%04x PID=0x%04x: %s\n",
                            descriptor.idVendor, descriptor.idProduct, usb_strerror());
                continue;
            }
            struct DeviceStrings strings;
            int status = OPEN_STATUS_NOT_FOUND; // listing mode reports no status
            if (usbExamineCandidate(candidate, &descriptor, vendorPattern, productPattern,
                                    serialPattern, &strings, warnStream, &status))
                visit(dev, &strings, context);
            usb_close(candidate);
        }
    }
}
