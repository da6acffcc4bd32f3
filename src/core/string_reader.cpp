#include "string_reader.h"

static const int DESCRIPTOR_BUFFER_SIZE = 256; // one raw string descriptor
static const int CONTROL_TIMEOUT_MS = 5000;

static const int GET_DESCRIPTOR_REQUEST_TYPE = 0x80; // device-to-host, standard, device
static const int GET_DESCRIPTOR = 6;
static const int STRING_DESCRIPTOR_TYPE = 3;
static const int LANGUAGE_US_ENGLISH = 0x0409;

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
