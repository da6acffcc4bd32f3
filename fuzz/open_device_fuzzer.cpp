// The device walk on an arbitrary tree of buses and devices decoded from the input: IDs,
// string indexes, strings (absent, the board's, or arbitrary text up to 300 bytes), refused
// opens, failing string queries, raw descriptor replies, and the query itself. Whatever the
// tree, the walk returns 0, 1 or 3, closes every handle it opened except the one it returns,
// never holds two open at once and never opens a device after the one it chooses.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "opendevice.h"
#include "usb_standin.h"

namespace {

const unsigned short BOARD_VID = 0x16C0;
const unsigned short BOARD_PID = 0x05DC;
const char *const BOARD_STRINGS[] = {"Kestrova USB", "Kestrova32 DAQ", "KD-0001"};

// Keeps the texts the stand-in devices point to alive for one run.
class Decoder {
public:
    explicit Decoder(FuzzedDataProvider &input) : input(input) {}

    unsigned short id(unsigned short board)
    {
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return board;
        case 1:
            return 0;
        case 2:
            return static_cast<unsigned short>(board + 1);
        default:
            return input.ConsumeIntegral<unsigned short>();
        }
    }

    // nullptr (absent), the board's own text, or arbitrary bytes.
    const char *text(const char *board, size_t maxLength)
    {
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return nullptr;
        case 1:
            return board;
        case 2:
            return keep(std::string(255, 'K'));
        default:
            return keep(input.ConsumeRandomLengthString(maxLength));
        }
    }

    StandinDevice device()
    {
        StandinDevice device;
        device.idVendor = id(BOARD_VID);
        device.idProduct = id(BOARD_PID);
        device.manufacturer = text(BOARD_STRINGS[0], 300);
        device.product = text(BOARD_STRINGS[1], 300);
        device.serial = text(BOARD_STRINGS[2], 300);
        device.refuseOpen = input.ConsumeIntegralInRange(0, 7) == 0;
        device.failQueries = input.ConsumeIntegralInRange(0, 7);
        device.failSimpleStrings = input.ConsumeBool();
        if (input.ConsumeIntegralInRange(0, 3) == 0) {
            std::string reply = input.ConsumeRandomLengthString(300);
            device.rawDescriptor = std::vector<unsigned char>(reply.begin(), reply.end());
        }
        if (input.ConsumeIntegralInRange(0, 3) == 0)
            device.stringIndexes = {input.ConsumeIntegral<unsigned char>(),
                                    input.ConsumeIntegral<unsigned char>(),
                                    input.ConsumeIntegral<unsigned char>()};
        return device;
    }

private:
    const char *keep(std::string text)
    {
        texts.push_back(std::move(text));
        return texts.back().c_str();
    }

    FuzzedDataProvider &input;
    std::deque<std::string> texts; // a deque never moves its elements
};

bool idAccepted(int wanted, int actual)
{
    return wanted == 0 || wanted == actual;
}

FILE *sink()
{
    static FILE *devNull = fopen("/dev/null", "w");
    return devNull;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    Decoder decode(input);

    standinReset();
    std::vector<StandinDevice> devices; // in walk order: bus by bus, each bus in list order
    int busCount = input.ConsumeIntegralInRange(0, 4);
    for (int bus = 0; bus < busCount; bus++) {
        standinAddBus();
        int deviceCount = input.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < deviceCount; i++) {
            devices.push_back(decode.device());
            standinAddDevice(bus, devices.back());
        }
    }
    int vendorId = decode.id(BOARD_VID);
    int productId = decode.id(BOARD_PID);
    const char *vendorPattern = decode.text(BOARD_STRINGS[0], 40);
    const char *productPattern = decode.text(BOARD_STRINGS[1], 40);
    const char *serialPattern = decode.text(BOARD_STRINGS[2], 40);
    FILE *listStream = input.ConsumeBool() ? sink() : nullptr;
    FILE *warnStream = input.ConsumeBool() ? sink() : nullptr;

    usb_dev_handle *const untouched = reinterpret_cast<usb_dev_handle *>(0x1);
    usb_dev_handle *handle = untouched;
    int status = usbOpenDevice(&handle, vendorId, vendorPattern, productId, productPattern,
                               serialPattern, listStream, warnStream);

    FUZZ_REQUIRE(status == OPEN_STATUS_OK || status == OPEN_STATUS_ACCESS ||
                 status == OPEN_STATUS_NOT_FOUND);
    bool chosen = handle != untouched;
    if (listStream != nullptr)
        FUZZ_REQUIRE(status == OPEN_STATUS_OK && !chosen);
    else
        FUZZ_REQUIRE((status == OPEN_STATUS_OK) == chosen);

    StandinCounts counts = standinCounts();
    FUZZ_REQUIRE(counts.opens - counts.closes == (chosen ? 1 : 0));
    FUZZ_REQUIRE(counts.openNow == (chosen ? 1 : 0));
    FUZZ_REQUIRE(counts.maxOpenAtOnce <= 1);
    FUZZ_REQUIRE(counts.badCloses == 0);

    int chosenDevice = chosen ? standinDeviceOf(handle) : -1;
    FUZZ_REQUIRE(!chosen || (chosenDevice >= 0 && chosenDevice < static_cast<int>(devices.size())));
    bool anyCandidate = false;
    for (int k = 0; k < static_cast<int>(devices.size()); k++) {
        bool candidate = idAccepted(vendorId, devices[k].idVendor) &&
                         idAccepted(productId, devices[k].idProduct);
        anyCandidate = anyCandidate || candidate;
        // Only candidates are opened, each at most once, none after the chosen one.
        int allowed = !candidate || (chosen && k > chosenDevice) ? 0 : 1;
        FUZZ_REQUIRE(standinOpens(k) <= allowed);
        if (k == chosenDevice)
            FUZZ_REQUIRE(candidate && standinOpens(k) == 1);
    }
    if (!anyCandidate && listStream == nullptr)
        FUZZ_REQUIRE(status == OPEN_STATUS_NOT_FOUND);

    if (chosen)
        usb_close(handle);
    return 0;
}
