#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "opendevice.h"
#include "usb_standin.h"

namespace {

StandinDevice board(const char *serial = "KD-0001")
{
    StandinDevice device;
    device.serial = serial;
    return device;
}

// Differs from the default Query in both IDs and both strings, so the default search drops it on
// its IDs alone, while a search without ID filters has to read its strings.
StandinDevice otherIds()
{
    StandinDevice device;
    device.idVendor = 0x1234;
    device.idProduct = 0x5678;
    device.manufacturer = "Acme";
    device.product = "Mouse";
    return device;
}

// Both settings work together. failSimpleStrings alone only sends the reads to the direct
// descriptor read, which still succeeds; `which` names the string that cannot be read at all. The
// other strings stay readable, so a device with a failing serial query still matches on
// manufacturer and product.
StandinDevice failingQuery(int which)
{
    StandinDevice device;
    device.failQueries = which;
    device.failSimpleStrings = true;
    return device;
}

// A board whose device descriptor announces other string indexes than 1, 2 and 3.
StandinDevice withIndexes(unsigned char manufacturer, unsigned char product, unsigned char serial)
{
    StandinDevice device;
    // With (2, 1, 3) the manufacturer query returns the product text and the match fails. With (1,
    // 9, 3) the product index names no string, so the query itself fails and the status is an
    // access error instead.
    device.stringIndexes = {manufacturer, product, serial};
    return device;
}

// A text sink for the listing and warning streams.
struct CapturedStream {
    // The stream keeps the addresses of data and size, so the object must stay where it is. Both
    // are declared before file, so their initialisers have already run when open_memstream
    // receives the addresses.
    CapturedStream() : file(open_memstream(&data, &size)) {}
    ~CapturedStream()
    {
        // Closing comes first because fclose may still write to the buffer and update data. The
        // buffer then belongs to the caller, who has to free it.
        if (file != nullptr)
            fclose(file);
        free(data);
    }
    std::string text()
    {
        // data and size are only up to date after a flush or a close. Flushing here lets a test
        // read the text while the stream stays open and can take more output.
        fflush(file);
        return std::string(data, size);
    }
    char *data = nullptr;
    size_t size = 0;
    FILE *file;
};

// The defaults describe the board that board() builds, with no condition on the serial number. An
// ID of 0 or a null pattern switches that filter off.
struct Query {
    int vendorId = 0x16C0;
    const char *vendorPattern = "Kestrova USB";
    int productId = 0x05DC;
    const char *productPattern = "Kestrova32 DAQ";
    const char *serialPattern = nullptr;
};

// Without filters, a device must still open and give its manufacturer and product strings to be
// chosen. AnyIdsTakeFirstOpenable shows it: devices 0 and 1 fail at those steps and device 2 is
// taken.
Query anyDevice() { return Query{0, nullptr, 0, nullptr, nullptr}; }

class OpenDevice : public testing::Test {
  protected:
    void SetUp() override { standinReset(); }

    // Puts each list of devices on a bus of its own, in order.
    void attach(const std::vector<std::vector<StandinDevice>> &busList)
    {
        // Device indexes run on across the buses. With {{other}, {A, B}, {C}} the devices get 0,
        // 1, 2 and 3, and the tests use these numbers with standinDeviceOf and standinOpens.
        for (const auto &devices : busList) {
            int bus = standinAddBus();
            for (const StandinDevice &device : devices)
                standinAddDevice(bus, device);
        }
    }

    // Passing a listStream turns the call into a listing: it prints every match and leaves handle
    // as it was. Without one, the first match is stored in handle.
    int open(const Query &query, FILE *listStream = nullptr, FILE *warnStream = nullptr)
    {
        return usbOpenDevice(&handle, query.vendorId, query.vendorPattern, query.productId,
                             query.productPattern, query.serialPattern, listStream, warnStream);
    }

    // Every handle opened has been closed, except the one that was handed out.
    void expectOnlyChosenHandleOpen()
    {
        // Call this before the test closes its own handle, since the chosen one must still count
        // as open. If one device is opened and rejected and the next is chosen, opens is 2 and
        // closes is 1, which leaves the expected 1.
        StandinCounts counts = standinCounts();
        int stillOpen = handle != untouched ? 1 : 0;
        EXPECT_EQ(counts.opens - counts.closes, stillOpen);
        EXPECT_EQ(counts.openNow, stillOpen);
        EXPECT_LE(counts.maxOpenAtOnce, 1);
        EXPECT_EQ(counts.badCloses, 0);
    }

    // A marker that is neither null nor a real handle, so even a null written to handle shows up
    // as a change. It must never reach usb_close. It is declared before handle, which is
    // initialised from it.
    usb_dev_handle *const untouched = reinterpret_cast<usb_dev_handle *>(0x1);
    usb_dev_handle *handle = untouched;
};

struct StatusCase {
    // Also becomes the suffix of the test's name, so it must be unique within the table and made
    // of letters and digits.
    const char *name;
    std::vector<StandinDevice> devices; // all on one bus, in list order
    Query query;
    // Without a match, the last device that passed the ID filter decides. Unopenable then
    // mismatching gives NOT_FOUND, and the reverse order gives ACCESS. Devices with other IDs
    // leave the status alone, so unopenable then other IDs stays ACCESS.
    int status;
    int chosen; // device index, or -1 when outHandle must stay untouched
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the type. Without it, a failure would print the raw bytes of the struct.
void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base next to the one from OpenDevice.
class OpenDeviceStatus : public OpenDevice, public testing::WithParamInterface<StatusCase> {};

TEST_P(OpenDeviceStatus, StatusAndChosenDevice)
{
    const StatusCase &c = GetParam();
    // Everything goes on a single bus, so a device's position in the list is its index in
    // `chosen`.
    attach({c.devices});
    EXPECT_EQ(open(c.query), c.status);
    if (c.chosen < 0)
        EXPECT_EQ(handle, untouched);
    else
        EXPECT_EQ(standinDeviceOf(handle), c.chosen);
    expectOnlyChosenHandleOpen();
    if (handle != untouched)
        usb_close(handle);
}

// Strings follow three rules here. A missing manufacturer string counts as empty text: "*" and ""
// accept it, "Kestrova USB" does not. A failed manufacturer or product query rejects the device
// with ACCESS. A failed serial query matters only when there is a serial pattern to test; without
// one the device is still chosen.
INSTANTIATE_TEST_SUITE_P(
    Walks, OpenDeviceStatus,
    testing::Values(
        StatusCase{"NothingAttached", {}, Query{}, OPEN_STATUS_NOT_FOUND, -1},
        StatusCase{"BoardAlone", {board()}, Query{}, OPEN_STATUS_OK, 0},
        StatusCase{"OnlyOtherIds", {otherIds(), otherIds()}, Query{}, OPEN_STATUS_NOT_FOUND, -1},
        StatusCase{
            "BoardAmongOthers", {otherIds(), board(), otherIds()}, Query{}, OPEN_STATUS_OK, 1},
        StatusCase{"UnopenableLast", {refusingOpen()}, Query{}, OPEN_STATUS_ACCESS, -1},
        StatusCase{"UnopenableThenBoard", {refusingOpen(), board()}, Query{}, OPEN_STATUS_OK, 1},
        StatusCase{"UnopenableThenOtherIds",
                   {refusingOpen(), otherIds()},
                   Query{},
                   OPEN_STATUS_ACCESS,
                   -1},
        StatusCase{"ProductMismatchLast",
                   {withStrings("Kestrova USB", "Other DAQ")},
                   Query{},
                   OPEN_STATUS_NOT_FOUND,
                   -1},
        StatusCase{"UnopenableThenMismatch",
                   {refusingOpen(), withStrings("Kestrova USB", "Other")},
                   Query{},
                   OPEN_STATUS_NOT_FOUND,
                   -1},
        StatusCase{"MismatchThenUnopenable",
                   {withStrings("Kestrova USB", "Other"), refusingOpen()},
                   Query{},
                   OPEN_STATUS_ACCESS,
                   -1},
        StatusCase{"ManufacturerQueryFails",
                   {failingQuery(STANDIN_MANUFACTURER)},
                   Query{},
                   OPEN_STATUS_ACCESS,
                   -1},
        StatusCase{
            "ProductQueryFails", {failingQuery(STANDIN_PRODUCT)}, Query{}, OPEN_STATUS_ACCESS, -1},
        StatusCase{"ManufacturerCaseDiffers",
                   {withStrings("KESTROVA USB", "Kestrova32 DAQ")},
                   Query{},
                   OPEN_STATUS_NOT_FOUND,
                   -1},
        StatusCase{"NoManufacturerString",
                   {withStrings(nullptr, "Kestrova32 DAQ")},
                   Query{},
                   OPEN_STATUS_NOT_FOUND,
                   -1},
        StatusCase{"NoManufacturerStringAcceptedByStar",
                   {withStrings(nullptr, "Kestrova32 DAQ")},
                   Query{0x16C0, "*", 0x05DC, "Kestrova32 DAQ", nullptr},
                   OPEN_STATUS_OK,
                   0},
        StatusCase{"SerialQueryFailsStillChosen",
                   {failingQuery(STANDIN_SERIAL)},
                   Query{},
                   OPEN_STATUS_OK,
                   0},
        StatusCase{"SerialQueryFailsAgainstPattern",
                   {failingQuery(STANDIN_SERIAL)},
                   Query{0x16C0, "Kestrova USB", 0x05DC, "Kestrova32 DAQ", "KD-*"},
                   OPEN_STATUS_ACCESS,
                   -1},
        StatusCase{"SerialPatternPicksSecond",
                   {board("KD-0001"), board("KD-0002")},
                   Query{0x16C0, "Kestrova USB", 0x05DC, "Kestrova32 DAQ", "*2"},
                   OPEN_STATUS_OK,
                   1},
        StatusCase{"SerialMismatchLast",
                   {board("KD-0001")},
                   Query{0x16C0, "Kestrova USB", 0x05DC, "Kestrova32 DAQ", "XX*"},
                   OPEN_STATUS_NOT_FOUND,
                   -1},
        StatusCase{"AnyIdsTakeFirstOpenable",
                   {refusingOpen(), failingQuery(STANDIN_PRODUCT), otherIds(), board()},
                   anyDevice(),
                   OPEN_STATUS_OK,
                   2},
        StatusCase{"VendorIdAloneFilters",
                   {otherIds(), board()},
                   Query{0x16C0, nullptr, 0, nullptr, nullptr},
                   OPEN_STATUS_OK,
                   1},
        StatusCase{"ProductIdAloneFilters",
                   {otherIds(), board()},
                   Query{0, nullptr, 0x05DC, nullptr, nullptr},
                   OPEN_STATUS_OK,
                   1},
        StatusCase{"EmptyPatternAcceptsMissingString",
                   {withStrings(nullptr, "Kestrova32 DAQ")},
                   Query{0x16C0, "", 0x05DC, "Kestrova32 DAQ", nullptr},
                   OPEN_STATUS_OK,
                   0},
        StatusCase{"EmptyPatternRejectsAnyText",
                   {board()},
                   Query{0x16C0, "", 0x05DC, "Kestrova32 DAQ", nullptr},
                   OPEN_STATUS_NOT_FOUND,
                   -1},
        StatusCase{"UnclosedSetNeverMatches",
                   {board()},
                   Query{0x16C0, "[Kestrova USB", 0x05DC, "Kestrova32 DAQ", nullptr},
                   OPEN_STATUS_NOT_FOUND,
                   -1},
        StatusCase{
            "SwappedStringIndexes", {withIndexes(2, 1, 3)}, Query{}, OPEN_STATUS_NOT_FOUND, -1},
        StatusCase{"IndexWithoutString", {withIndexes(1, 9, 3)}, Query{}, OPEN_STATUS_ACCESS, -1},
        StatusCase{
            "SerialIndexWithoutString", {withIndexes(1, 2, 200)}, Query{}, OPEN_STATUS_OK, 0}),
    [](const testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

TEST_F(OpenDevice, FirstMatchWinsAndLaterDevicesAreNeverOpened)
{
    attach({{otherIds()}, {board("A"), board("B")}, {board("C")}});
    // A fatal check, because on failure handle would still hold the marker, which the lines below
    // would look up and close.
    ASSERT_EQ(open(Query{}), OPEN_STATUS_OK);
    EXPECT_EQ(standinDeviceOf(handle), 1);
    EXPECT_EQ(standinOpens(0), 0); // other IDs: skipped without opening
    EXPECT_EQ(standinOpens(2), 0);
    EXPECT_EQ(standinOpens(3), 0);
    expectOnlyChosenHandleOpen();
    usb_close(handle);
}

TEST_F(OpenDevice, RescansOnEveryCall)
{
    attach({{board()}});
    for (int call = 1; call <= 3; call++) {
        ASSERT_EQ(open(Query{}), OPEN_STATUS_OK);
        usb_close(handle);
        // The counter adds up over the calls, so equality with `call` means exactly one rescan
        // each time. A walk over a remembered device list would miss boards plugged in or removed
        // since.
        EXPECT_EQ(standinCounts().rescans, call);
    }
}

struct WarningCase {
    const char *name;
    StandinDevice device;
    int status;
    // The whole expected output, with its final newline. An empty string requires that nothing is
    // printed.
    const char *warning;
};

void PrintTo(const WarningCase &c, std::ostream *out) { *out << c.name; }

class OpenDeviceWarning : public OpenDevice, public testing::WithParamInterface<WarningCase> {};

TEST_P(OpenDeviceWarning, NamesTheDeviceAndLibusbsError)
{
    const WarningCase &c = GetParam();
    attach({{c.device}});
    CapturedStream warnings;
    EXPECT_EQ(open(Query{}, nullptr, warnings.file), c.status);
    EXPECT_EQ(warnings.text(), c.warning);
    expectOnlyChosenHandleOpen();
    if (handle != untouched)
        usb_close(handle);
}

// The serial case pairs a warning with OPEN_STATUS_OK: the failure is reported although the device
// is still chosen. The last case checks that a plain success prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Failures, OpenDeviceWarning,
    testing::Values(WarningCase{"Open", refusingOpen(), OPEN_STATUS_ACCESS,
                                "Warning: cannot open VID=0x16c0 PID=0x05dc: "
                                "stand-in: could not open device: Permission denied\n"},
                    WarningCase{"Manufacturer", failingQuery(STANDIN_MANUFACTURER),
                                OPEN_STATUS_ACCESS,
                                "Warning: cannot query manufacturer for VID=0x16c0 PID=0x05dc: "
                                "stand-in: string descriptor stalled\n"},
                    WarningCase{"Product", failingQuery(STANDIN_PRODUCT), OPEN_STATUS_ACCESS,
                                "Warning: cannot query product for VID=0x16c0 PID=0x05dc: "
                                "stand-in: string descriptor stalled\n"},
                    WarningCase{"Serial", failingQuery(STANDIN_SERIAL), OPEN_STATUS_OK,
                                "Warning: cannot query serial for VID=0x16c0 PID=0x05dc: "
                                "stand-in: string descriptor stalled\n"},
                    WarningCase{"None", board(), OPEN_STATUS_OK, ""}),
    [](const testing::TestParamInfo<WarningCase> &info) { return info.param.name; });

TEST_F(OpenDevice, ListingPrintsEveryMatchAndKeepsNothingOpen)
{
    // Keeps the board's strings under other IDs, so only a search with both ID filters off finds
    // it. The values also check the number format: 0x0001 needs its zeros and 0xABCD prints in
    // lower case.
    StandinDevice unnamed = board(nullptr);
    unnamed.idVendor = 0x0001;
    unnamed.idProduct = 0xABCD;
    // Seven devices give four lines. The Acme mouse and the "Other" product fail the patterns, and
    // the refusing device yields only a warning. A missing serial and an empty one both print
    // without a serial field.
    attach({{board("KD-0001"), otherIds()},
            {board(nullptr), board(""), refusingOpen(), withStrings("Kestrova USB", "Other")},
            {unnamed}});
    CapturedStream list;
    CapturedStream warnings;
    EXPECT_EQ(open(Query{0, "Kestrova*", 0, "Kestrova32 DAQ", nullptr}, list.file, warnings.file),
              OPEN_STATUS_OK);
    EXPECT_EQ(list.text(),
              "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\" "
              "serial=\"KD-0001\"\n"
              "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\"\n"
              "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\"\n"
              "VID=0x0001 PID=0xabcd vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\"\n");
    EXPECT_EQ(warnings.text(), "Warning: cannot open VID=0x16c0 PID=0x05dc: "
                               "stand-in: could not open device: Permission denied\n");
    EXPECT_EQ(handle, untouched);
    expectOnlyChosenHandleOpen();
}

// The listing walk with a caller's printer: the devices and strings that usbOpenDevice's
// listing prints, the same warnings, each device with its bus, nothing left open.
TEST_F(OpenDevice, ListingWalkHandsEachMatchToTheVisitor)
{
    // Rebuilds the same buses before each walk so that the two outputs can be compared. It also
    // resets the counters, so the check at the end covers only the second walk.
    auto fixture = [this] {
        standinReset();
        attach({{board("KD-0001"), otherIds()},
                {board(nullptr), refusingOpen(), withStrings("Kestrova USB", "Other"),
                 failingQuery(STANDIN_SERIAL)}});
    };
    const Query query{0, "Kestrova*", 0, "Kestrova32 DAQ", nullptr};
    fixture();
    CapturedStream printed;
    CapturedStream printedWarnings;
    open(query, printed.file, printedWarnings.file);

    fixture();
    CapturedStream visited;
    CapturedStream warnings;
    // Captures nothing, so it can convert to a plain function pointer; the output stream arrives
    // through the `out` argument instead.
    auto visit = [](const struct usb_device *device, const DeviceStrings *strings, void *out) {
        FILE *stream = static_cast<FILE *>(out);
        fprintf(stream, "VID=0x%04x PID=0x%04x vendor=\"%s\" product=\"%s\"",
                device->descriptor.idVendor, device->descriptor.idProduct, strings->manufacturer,
                strings->product);
        // Leaves out an empty serial just as the built-in listing does; otherwise the two texts
        // could not be equal below.
        if (strings->serial[0] != '\0')
            fprintf(stream, " serial=\"%s\"", strings->serial);
        // File names count on across the buses. The first bus holds 001 and 002, so the second
        // starts at 003, and its fourth device, the one with the failing serial query, is 002/006.
        fprintf(stream, " at %s/%s\n", device->bus->dirname, device->filename);
    };
    usbListDevices(query.vendorId, query.vendorPattern, query.productId, query.productPattern,
                   query.serialPattern, visit, visited.file, warnings.file);

    EXPECT_EQ(
        visited.text(),
        "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\" "
        "serial=\"KD-0001\" at 001/001\n"
        "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\" at 002/003\n"
        "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\" at 002/006\n");
    // Removing the three places should leave exactly the text of the built-in listing. Each place
    // occurs once, and erase throws if one is absent.
    std::string withoutPlaces = visited.text();
    for (const char *place : {" at 001/001", " at 002/003", " at 002/006"})
        withoutPlaces.erase(withoutPlaces.find(place), strlen(place));
    EXPECT_EQ(withoutPlaces, printed.text());
    EXPECT_EQ(warnings.text(), printedWarnings.text());
    // Makes sure the comparison above was not between two empty texts: the refusing device and the
    // failed serial query must both have produced warnings.
    EXPECT_NE(warnings.text(), "");
    EXPECT_EQ(handle, untouched);
    expectOnlyChosenHandleOpen();
}

// When opening instead of listing, the same three cases return NOT_FOUND, ACCESS and ACCESS, as
// the status table shows. A caller that lists cannot tell from the status whether anything was
// found.
TEST_F(OpenDevice, ListingReportsSuccessWhateverHappened)
{
    // The first element spells out its type because the loop deduces the list's type from it; the
    // bare braces after it convert to that type.
    for (const std::vector<StandinDevice> &devices :
         {std::vector<StandinDevice>{}, {refusingOpen()}, {failingQuery(STANDIN_PRODUCT)}}) {
        standinReset();
        attach({devices});
        CapturedStream list;
        EXPECT_EQ(open(Query{}, list.file), OPEN_STATUS_OK);
        EXPECT_EQ(list.text(), "");
        EXPECT_EQ(handle, untouched);
        expectOnlyChosenHandleOpen();
    }
}

// The listing treats an unreadable serial like an empty one. A serial pattern would change this,
// since the device would then be rejected.
TEST_F(OpenDevice, ListingPrintsDeviceWhoseSerialQueryFailedWithoutSerial)
{
    attach({{failingQuery(STANDIN_SERIAL)}});
    CapturedStream list;
    EXPECT_EQ(open(Query{}, list.file), OPEN_STATUS_OK);
    EXPECT_EQ(list.text(),
              "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\"\n");
}

TEST_F(OpenDevice, StringsReadThroughTheDirectFallbackStillMatch)
{
    StandinDevice device = board();
    device.failSimpleStrings = true;
    attach({{device}});
    // All three patterns are given, so a wrong character from the direct read in any string would
    // end in NOT_FOUND.
    ASSERT_EQ(open(Query{0x16C0, "Kestrova USB", 0x05DC, "Kestrova32 DAQ", "KD-0001"}),
              OPEN_STATUS_OK);
    EXPECT_EQ(standinDeviceOf(handle), 0);
    usb_close(handle);
}

// Device strings at and past the 255 characters a string buffer keeps.
// A device whose manufacturer string has `length` characters, read by libusb's own query or,
// when that fails, by the direct descriptor read (which holds at most 126 characters: a
// descriptor's length is one byte).
struct LongStringCase {
    const char *name;
    int length;
    bool directRead;
    int patternLength; // the pattern is that many of the same character
    int status;
};

void PrintTo(const LongStringCase &c, std::ostream *out) { *out << c.name; }

class LongDeviceString : public testing::TestWithParam<LongStringCase> {};

TEST_P(LongDeviceString, IsCutToFitAndMatchedAsCut)
{
    const LongStringCase &c = GetParam();
    // Text and pattern repeat the same letter, so only their lengths decide whether they match.
    std::string manufacturer(c.length, 'K');
    std::string pattern(c.patternLength, 'K');
    standinReset();
    StandinDevice device;
    device.manufacturer = manufacturer.c_str();
    device.failSimpleStrings = c.directRead;
    standinAddDevice(standinAddBus(), device);

    usb_dev_handle *handle = nullptr;
    EXPECT_EQ(usbOpenDevice(&handle, 0x16C0, pattern.c_str(), 0x05DC, "Kestrova32 DAQ", nullptr,
                            nullptr, nullptr),
              c.status);
    if (handle != nullptr)
        usb_close(handle);
    // The handle is already closed here, so the totals must be equal whether the device was chosen
    // or rejected.
    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.opens, counts.closes);
}

// The 126 follows from the descriptor format: at most 255 bytes, less a 2-byte header, leaves 253,
// and at two bytes per character 126 fit. A 300-character string is cut to 255, so it matches a
// pattern of 255 and never one of 300. A pattern of 254 fails because the text runs on.
INSTANTIATE_TEST_SUITE_P(
    Strings, LongDeviceString,
    testing::Values(
        LongStringCase{"FullBufferMatches", 255, false, 255, OPEN_STATUS_OK},
        LongStringCase{"FullBufferIsNotAPrefix", 255, false, 254, OPEN_STATUS_NOT_FOUND},
        LongStringCase{"LongerIsCutTo255", 300, false, 255, OPEN_STATUS_OK},
        LongStringCase{"LongerNeverMatchesInFull", 300, false, 300, OPEN_STATUS_NOT_FOUND},
        LongStringCase{"DirectReadHolds126", 255, true, 126, OPEN_STATUS_OK},
        LongStringCase{"DirectReadNeverHolds255", 255, true, 255, OPEN_STATUS_NOT_FOUND}),
    [](const testing::TestParamInfo<LongStringCase> &info) { return info.param.name; });

TEST(LongDeviceStrings, AppearWholeInTheListing)
{
    // A different letter for each string, so swapped or overlapping buffers would show in the
    // output.
    std::string manufacturer(255, 'M');
    std::string product(255, 'P');
    std::string serial(255, 'S');
    standinReset();
    StandinDevice device;
    device.manufacturer = manufacturer.c_str();
    device.product = product.c_str();
    device.serial = serial.c_str();
    standinAddDevice(standinAddBus(), device);

    char *text = nullptr;
    size_t size = 0;
    FILE *list = open_memstream(&text, &size);
    ASSERT_NE(list, nullptr);
    // The handle pointer may be null here because a listing never hands out a handle.
    EXPECT_EQ(usbOpenDevice(nullptr, 0, nullptr, 0, nullptr, nullptr, list, nullptr),
              OPEN_STATUS_OK);
    // Closing completes text and size, so it must come before they are read. The buffer outlives
    // the stream and is freed separately.
    fclose(list);
    EXPECT_EQ(std::string(text, size), "VID=0x16c0 PID=0x05dc vendor=\"" + manufacturer +
                                           "\" product=\"" + product + "\" serial=\"" + serial +
                                           "\"\n");
    free(text);
}

} // namespace
