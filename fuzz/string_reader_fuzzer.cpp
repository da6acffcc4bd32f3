// The string reader on an arbitrary descriptor reply. The first two input bytes choose
// buflen (-2..300), the rest is the reply to the direct GET_DESCRIPTOR read; libusb's own ASCII
// query always fails, so the direct read runs every time. The caller's buffer is an
// allocation of exactly buflen bytes, so any write past it is caught.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "opendevice.h"
#include "usb_standin.h"

namespace {

const int MIN_BUFLEN = -2;
const int MAX_BUFLEN = 300;
const int DESCRIPTOR_SIZE = 256; // what the reader asks for

int readInto(usb_dev_handle *handle, char *buf, int buflen)
{
    int stored = usbGetStringAscii(handle, 1, buf, buflen);
    // Always terminated within buflen.
    FUZZ_REQUIRE(stored >= 0 && stored <= buflen - 1);
    FUZZ_REQUIRE(buf[stored] == '\0');
    return stored;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int buflen = MIN_BUFLEN + (data[0] | data[1] << 8) % (MAX_BUFLEN - MIN_BUFLEN + 1);
    std::vector<unsigned char> reply(data + 2, data + size);

    standinReset();
    StandinDevice device;
    device.failSimpleStrings = true;
    device.rawDescriptor = reply;
    standinAddDevice(standinAddBus(), device);
    usb_find_busses();
    usb_dev_handle *handle = usb_open(usb_get_busses()->devices);
    FUZZ_REQUIRE(handle != nullptr);

    if (buflen <= 0) {
        // No room even for the terminator: nothing is asked of the device or written.
        std::unique_ptr<char[]> none(new char[0]);
        FUZZ_REQUIRE(usbGetStringAscii(handle, 1, none.get(), buflen) == 0);
        FUZZ_REQUIRE(standinRequests().empty() && standinCounts().simpleStringQueries == 0);
        usb_close(handle);
        return 0;
    }
    std::unique_ptr<char[]> buf(new char[buflen]);
    int stored = readInto(handle, buf.get(), buflen);
    char full[MAX_BUFLEN];
    int fullLength = readInto(handle, full, MAX_BUFLEN);

    // One character per 16-bit unit after the header, within what arrived and what bLength
    // claims: the low byte of the unit, or '?' when its high byte is set.
    int received =
        reply.size() < DESCRIPTOR_SIZE ? static_cast<int>(reply.size()) : DESCRIPTOR_SIZE;
    int units = 0;
    if (received >= 2 && reply[1] == 3)
        units = (reply[0] < received ? reply[0] : received) / 2;
    FUZZ_REQUIRE(fullLength == (units > 1 ? units - 1 : 0));
    for (int i = 0; i < fullLength; i++) {
        unsigned char low = reply[2 * (i + 1)];
        unsigned char high = reply[2 * (i + 1) + 1];
        FUZZ_REQUIRE(full[i] == (high != 0 ? '?' : static_cast<char>(low)));
    }
    // A smaller buffer keeps the same text, cut to fit.
    FUZZ_REQUIRE(stored == (fullLength < buflen - 1 ? fullLength : buflen - 1));
    FUZZ_REQUIRE(memcmp(buf.get(), full, stored) == 0);

    usb_close(handle);
    return 0;
}
