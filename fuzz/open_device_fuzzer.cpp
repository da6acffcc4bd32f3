// The device walk on an arbitrary tree of buses and devices decoded from the input: IDs,
// string indexes, strings (absent, the board's, or arbitrary text up to 300 bytes), refused
// opens, failing string queries, raw descriptor replies, and the query itself. Whatever the
// tree, the walk returns 0, 1 or 3, closes every handle it opened except the one it returns,
// never holds two open at once and never opens a device after the one it chooses. And its
// result means what it should: a small model of the walk, fed with what each device answers
// when asked directly, gives the same status, the same chosen device and the same listing.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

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

bool idAccepted(int wanted, int actual) { return wanted == 0 || wanted == actual; }

FILE *sink()
{
    static FILE *devNull = fopen("/dev/null", "w");
    return devNull;
}

struct Query {
    int vendorId;
    int productId;
    const char *vendorPattern;
    const char *productPattern;
    const char *serialPattern;
    bool listing;
};

struct WalkResult {
    int status;
    int chosenDevice; // -1: none
    std::string listing;
};

// One string of an open device as the walk reads it (index 0: no such string, empty).
bool readString(usb_dev_handle *handle, int index, std::string *text)
{
    text->clear();
    if (index == 0)
        return true;
    char buffer[256];
    if (usbGetStringAscii(handle, index, buffer, sizeof buffer) < 0)
        return false;
    *text = buffer;
    return true;
}

std::string listingLine(const usb_device_descriptor &descriptor, const std::string &manufacturer,
                        const std::string &product, const std::string &serial)
{
    char ids[64];
    snprintf(ids, sizeof ids, "VID=0x%04x PID=0x%04x", descriptor.idVendor, descriptor.idProduct);
    std::string line =
        std::string(ids) + " vendor=\"" + manufacturer + "\" product=\"" + product + "\"";
    if (!serial.empty())
        line += " serial=\"" + serial + "\"";
    return line + "\n";
}

// The walk as the rules describe it: the status left by the last candidate examined (1 when
// it could not be opened or a string query failed, 3 when its strings were read), the first
// candidate whose three strings match, or one listing line for each of them.
WalkResult modelWalk(const std::vector<struct usb_device *> &devices, const Query &query)
{
    WalkResult result{OPEN_STATUS_NOT_FOUND, -1, ""};
    for (int k = 0; k < static_cast<int>(devices.size()) && result.chosenDevice < 0; k++) {
        const usb_device_descriptor &descriptor = devices[k]->descriptor;
        if (!idAccepted(query.vendorId, descriptor.idVendor) ||
            !idAccepted(query.productId, descriptor.idProduct))
            continue;
        usb_dev_handle *handle = usb_open(devices[k]);
        if (handle == nullptr) {
            result.status = OPEN_STATUS_ACCESS;
            continue;
        }
        std::string manufacturer, product, serial;
        bool chosen = false;
        if (!readString(handle, descriptor.iManufacturer, &manufacturer)) {
            result.status = OPEN_STATUS_ACCESS;
        } else {
            result.status = OPEN_STATUS_NOT_FOUND;
            if (shellStyleMatch(manufacturer.c_str(), query.vendorPattern)) {
                if (!readString(handle, descriptor.iProduct, &product)) {
                    result.status = OPEN_STATUS_ACCESS;
                } else if (shellStyleMatch(product.c_str(), query.productPattern)) {
                    if (!readString(handle, descriptor.iSerialNumber, &serial))
                        result.status = OPEN_STATUS_ACCESS;
                    chosen = shellStyleMatch(serial.c_str(), query.serialPattern);
                }
            }
        }
        usb_close(handle);
        if (chosen && query.listing)
            result.listing += listingLine(descriptor, manufacturer, product, serial);
        else if (chosen)
            result.chosenDevice = k;
    }
    if (result.chosenDevice >= 0 || query.listing)
        result.status = OPEN_STATUS_OK;
    return result;
}

// The stand-in's devices in walk order.
std::vector<struct usb_device *> devicesInWalkOrder()
{
    std::vector<struct usb_device *> devices;
    for (usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next)
            devices.push_back(device);
    return devices;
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
    bool listing = input.ConsumeBool();
    char *listed = nullptr;
    size_t listedSize = 0;
    FILE *listStream = listing ? open_memstream(&listed, &listedSize) : nullptr;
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

    std::string listingWritten;
    if (listStream != nullptr) {
        fclose(listStream);
        listingWritten.assign(listed, listedSize);
        free(listed);
    }
    Query query{vendorId, productId, vendorPattern, productPattern, serialPattern, listing};
    WalkResult expected = modelWalk(devicesInWalkOrder(), query);
    FUZZ_REQUIRE(status == expected.status);
    FUZZ_REQUIRE(chosenDevice == expected.chosenDevice);
    FUZZ_REQUIRE(listingWritten == expected.listing);
    return 0;
}
