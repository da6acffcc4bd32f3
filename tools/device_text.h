// Device strings and the device search's results as the tools print them: `kestrova list`'s
// lines and warnings, and the panel's status, all formatted here from kestrova_enumerate.
#ifndef KESTROVA_DEVICE_TEXT_H
#define KESTROVA_DEVICE_TEXT_H

#include <stdio.h>
#include <string.h>

#include <string>

#include "kestrova_board.h"

// Text from outside (a device's strings, a command-line argument) as printable ASCII: every
// byte outside 0x20-0x7e becomes \xNN (bytes from 0x80 on as well: a terminal may take 0x9b
// for a control sequence), and a backslash or the quote character around the text is
// escaped, so the text can neither break a line nor end its quoted field early. A quote of
// '\0' stands for text in no quotes.
inline std::string escaped(const char *text, size_t length, char quote)
{
    static const char hexDigits[] = "0123456789abcdef";
    std::string result;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            result += '\\';
            result += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            result += static_cast<char>(c);
        } else {
            result += "\\x";
            result += hexDigits[c >> 4];
            result += hexDigits[c & 0xF];
        }
    }
    return result;
}

inline std::string escaped(const char *text, char quote)
{
    return escaped(text, strlen(text), quote);
}

// A usable device's line, without its line end: IDs, the strings escaped in their quotes,
// the serial number only when there is one, and the place on the bus (BBB/DDD on Linux).
inline std::string listingLine(const struct kestrova_device &device)
{
    char ids[40];
    snprintf(ids, sizeof ids, "VID=0x%04x PID=0x%04x", device.vendor_id, device.product_id);
    std::string line = std::string(ids) + " vendor=\"" + escaped(device.manufacturer, '"') +
                       "\" product=\"" + escaped(device.product, '"') + "\"";
    if (device.serial[0] != '\0')
        line += " serial=\"" + escaped(device.serial, '"') + "\"";
    return line + " location=" + escaped(device.location, '"');
}

// The library's detailed text of an error just returned (which board, which step, libusb's
// reason), or its short text when it has no detail.
inline std::string errorText(int error)
{
    const char *detail = kestrova_error_detail();
    return detail != nullptr && detail[0] != '\0' ? detail : kestrova_strerror(error);
}

// Which string query failed, by the name the warnings give it.
inline const char *stringName(int which)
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

// The warning of a device that could not be opened or whose string query failed, escaped
// and without its line end; empty for any other device.
inline std::string warningLine(const struct kestrova_device &device)
{
    char text[64 + KESTROVA_TEXT_MAX];
    if (device.outcome == KESTROVA_OUTCOME_CANNOT_OPEN)
        snprintf(text, sizeof text, "Warning: cannot open VID=0x%04x PID=0x%04x: %s",
                 device.vendor_id, device.product_id, device.error_text);
    else if (device.failed_string != KESTROVA_STRING_NONE)
        snprintf(text, sizeof text, "Warning: cannot query %s for VID=0x%04x PID=0x%04x: %s",
                 stringName(device.failed_string), device.vendor_id, device.product_id,
                 device.error_text);
    else
        return "";
    return escaped(text, '\0');
}

// The outcome's name in the panel's JSON.
inline const char *outcomeName(int outcome)
{
    switch (outcome) {
    case KESTROVA_OUTCOME_USABLE:
        return "usable";
    case KESTROVA_OUTCOME_CANNOT_OPEN:
        return "cannot_open";
    case KESTROVA_OUTCOME_STRINGS_UNREADABLE:
        return "strings_unreadable";
    default:
        return "strings_differ";
    }
}

#endif // KESTROVA_DEVICE_TEXT_H
