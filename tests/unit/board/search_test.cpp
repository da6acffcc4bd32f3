// KestrovaBoard's device search and handles on the in-memory libusb stand-in: what
// kestrova_enumerate reports for each kind of device, a serial number with the matcher's
// special characters, locations longer than kestrova_list's field, handles that outlive
// their close, and ESHUTDOWN.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_board.h"
#include "standin_fixture.h"
#include "usb_standin.h"

namespace {

using SearchTest = StandinBoardTest;

// What the visitor saw, in bus order.
std::vector<struct kestrova_device> seen;

// The context is an optional pointer to an int, the number of devices after which to stop. With a
// null context each device is taken. The device is copied, so the tests can look at it after the
// enumeration has returned. The count is the size of the shared vector, so it must be cleared
// before each enumeration.
int KESTROVA_BOARD_CALL collect(const struct kestrova_device *device, void *context)
{
    seen.push_back(*device);
    int *stopAfter = static_cast<int *>(context);
    // Nonzero ends the enumeration. With a limit of 1 the first device gives 1 >= 1 and no second
    // one is visited. The null test has to come first, as it guards the dereference.
    return stopAfter != nullptr && static_cast<int>(seen.size()) >= *stopAfter;
}

// One device on the bus, how the board's filter judges it, and with what system error.
struct DeviceCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    StandinDevice device;
    int outcome;
    // Can name a string even when the outcome is usable, as in the row for the unreadable serial
    // number.
    int failedString;
    // An errno value, or 0 when no call failed. It also decides whether an error text is expected.
    int systemError;
    const char *serial; // as read
};

// GoogleTest finds this by argument-dependent lookup. Without it a failure would print the raw
// bytes of the structure.
void PrintTo(const DeviceCase &c, std::ostream *out) { *out << c.name; }

StandinDevice failing(int strings)
{
    StandinDevice d;
    d.failQueries = strings;
    return d;
}

// Where the manufacturer or product differs, the expected serial is empty although no query failed
// and the system error is 0.
const DeviceCase deviceCases[] = {
    {"board", StandinDevice{}, KESTROVA_OUTCOME_USABLE, KESTROVA_STRING_NONE, 0, "KD-0001"},
    {"refused_open", refusingOpen(), KESTROVA_OUTCOME_CANNOT_OPEN, KESTROVA_STRING_NONE, EACCES,
     ""},
    {"manufacturer_unreadable", failing(STANDIN_MANUFACTURER), KESTROVA_OUTCOME_STRINGS_UNREADABLE,
     KESTROVA_STRING_MANUFACTURER, EPIPE, ""},
    {"product_unreadable", failing(STANDIN_PRODUCT), KESTROVA_OUTCOME_STRINGS_UNREADABLE,
     KESTROVA_STRING_PRODUCT, EPIPE, ""},
    // Matched as empty: still the board, with the failed query noted.
    {"serial_unreadable", failing(STANDIN_SERIAL), KESTROVA_OUTCOME_USABLE, KESTROVA_STRING_SERIAL,
     EPIPE, ""},
    {"other_manufacturer", withStrings("Other USB", "Kestrova32 DAQ"),
     KESTROVA_OUTCOME_STRINGS_DIFFER, KESTROVA_STRING_NONE, 0, ""},
    {"other_product", withStrings("Kestrova USB", "Kestrova31 DAQ"),
     KESTROVA_OUTCOME_STRINGS_DIFFER, KESTROVA_STRING_NONE, 0, ""},
};

// The fixture is already a GoogleTest test class, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class EnumerateTest : public SearchTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(EnumerateTest, ReportsTheOutcomeAndTheSystemError)
{
    const DeviceCase &c = GetParam();
    // Added first, so that its location is 001/001 whatever the case.
    standinAddDevice(0, c.device);
    StandinDevice other;
    other.idProduct = 0x05DD; // not a candidate of the board's filter
    standinAddDevice(0, other);
    seen.clear();
    // A null filter selects the board's own. The result counts the usable devices, not the visited
    // ones: for other_product it is 0 while the visitor still gets one device.
    int usable = kestrova_enumerate(nullptr, collect, nullptr);
    EXPECT_EQ(usable, c.outcome == KESTROVA_OUTCOME_USABLE ? 1 : 0);
    // Has to be an ASSERT, since seen[0] does not exist when nothing was visited.
    ASSERT_EQ(seen.size(), 1u);
    const struct kestrova_device &device = seen[0];
    EXPECT_EQ(device.vendor_id, 0x16C0);
    EXPECT_EQ(device.product_id, 0x05DC);
    EXPECT_STREQ(device.location, "001/001");
    EXPECT_EQ(device.outcome, c.outcome);
    EXPECT_EQ(device.failed_string, c.failedString);
    EXPECT_EQ(device.system_error, c.systemError);
    // Compares two truth values: there is an error text exactly when there is a system error.
    EXPECT_EQ(device.error_text[0] != '\0', c.systemError != 0) << device.error_text;
    EXPECT_STREQ(device.serial, c.serial);
    expectAllClosed(); // every device was closed before the visitor saw it
}

INSTANTIATE_TEST_SUITE_P(Devices, EnumerateTest, ::testing::ValuesIn(deviceCases),
                         [](const ::testing::TestParamInfo<DeviceCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(SearchTest, EnumerateTakesAFilterAndStopsWhenTheVisitorSays)
{
    addBoard("KD-0001");
    StandinDevice other;
    other.idVendor = 0x1234;
    other.manufacturer = "Elsewhere";
    standinAddDevice(0, other);
    addBoard("KD-0003");

    seen.clear();
    // Zero IDs and null patterns restrict nothing, so the foreign device is counted as usable too.
    struct kestrova_filter any = {0, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(kestrova_enumerate(&any, collect, nullptr), 3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_STREQ(seen[1].manufacturer, "Elsewhere");
    EXPECT_STREQ(seen[2].location, "001/003");

    seen.clear();
    // The IDs decide who is visited, the strings who is usable. The device of vendor 0x1234 is
    // never shown, KD-0001 is shown as differing and KD-0003 matches: two visits, a result of 1.
    struct kestrova_filter serials = {0x16C0, 0x05DC, nullptr, nullptr, "KD-000[3-9]"};
    EXPECT_EQ(kestrova_enumerate(&serials, collect, nullptr), 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].outcome, KESTROVA_OUTCOME_STRINGS_DIFFER);
    EXPECT_EQ(seen[1].outcome, KESTROVA_OUTCOME_USABLE);

    seen.clear();
    // The device on which the visitor stops is still counted, so the result is 1 and not 0.
    int stopAfter = 1;
    EXPECT_EQ(kestrova_enumerate(nullptr, collect, &stopAfter), 1);
    EXPECT_EQ(seen.size(), 1u);

    EXPECT_EQ(kestrova_enumerate(nullptr, nullptr, nullptr), KESTROVA_ERROR_INVALID_ARGUMENT);
    expectAllClosed();
}

// A serial number holding the matcher's special characters opens that board and no other.
struct SerialCase {
    const char *name;
    const char *serial;
};

void PrintTo(const SerialCase &c, std::ostream *out) { *out << c.name; }

// All of these are on the bus together, so a serial number taken as a pattern would find a wrong
// board: KD* would match KD\1, which comes first, KD[1] would match KD1, and two backslashes would
// match the single one.
const char *const serials[] = {"KD\\1", "KD\\\\1", "KD*", "KD?", "KD[1]", "KD1", "KDx", "KD\\"};
// KD1 and KDx are left out because they hold no special character; they are on the bus only as
// wrong answers.
const SerialCase serialCases[] = {
    {"backslash", "KD\\1"},   {"two_backslashes", "KD\\\\1"}, {"star", "KD*"},
    {"question_mark", "KD?"}, {"brackets", "KD[1]"},          {"trailing_backslash", "KD\\"},
};

class SerialTest : public SearchTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialTest, OpensExactlyThatBoard)
{
    std::vector<int> devices;
    for (const char *serial : serials)
        devices.push_back(addBoard(serial));
    struct kestrova_board *board = nullptr;
    ASSERT_EQ(kestrova_open(GetParam().serial, &board), 0) << kestrova_error_detail();
    // Sent only so that the request log shows which device the handle reaches; the value read does
    // not matter.
    kestrova_read_port(board, 0);
    std::vector<StandinRequest> requests = standinRequests();
    ASSERT_FALSE(requests.empty());
    int opened = requests.back().device;
    EXPECT_STREQ(standinDevice(opened).serial, GetParam().serial);
    kestrova_close(board);
    expectAllClosed();
}

INSTANTIATE_TEST_SUITE_P(Serials, SerialTest, ::testing::ValuesIn(serialCases),
                         [](const ::testing::TestParamInfo<SerialCase> &info) {
                             return std::string(info.param.name);
                         });

// Every call that takes a handle, on a handle that is closed: none may reach a board.
struct StaleCase {
    const char *name;
    int (*call)(struct kestrova_board *board);
};

void PrintTo(const StaleCase &c, std::ostream *out) { *out << c.name; }

// Supplies the reply buffer that the request needs, so that the call fits the table's one-argument
// signature.
int requestOn(struct kestrova_board *board)
{
    unsigned char reply[4];
    return kestrova_request(board, 6, 1, 0, reply);
}

// Lambdas without captures convert to the plain function pointer of the structure.
const StaleCase staleCases[] = {
    {"read_analog", [](struct kestrova_board *b) { return kestrova_read_analog(b, 1); }},
    {"set_bit", [](struct kestrova_board *b) { return kestrova_set_bit(b, 0, 1, 1); }},
    {"read_bit", [](struct kestrova_board *b) { return kestrova_read_bit(b, 0, 1); }},
    {"set_port", [](struct kestrova_board *b) { return kestrova_set_port(b, 1, 7); }},
    {"read_port", [](struct kestrova_board *b) { return kestrova_read_port(b, 1); }},
    {"write_eeprom", [](struct kestrova_board *b) { return kestrova_write_eeprom(b, 3, 9); }},
    {"read_eeprom", [](struct kestrova_board *b) { return kestrova_read_eeprom(b, 3); }},
    {"request", requestOn},
    {"set_timeout", [](struct kestrova_board *b) { return kestrova_set_timeout(b, 10); }},
};

class StaleHandleTest : public SearchTest, public ::testing::WithParamInterface<StaleCase> {};

// The slot is reused, so a handle must carry more than its slot number: the stale value has to be
// told apart from the current one.
TEST_P(StaleHandleTest, NeverActsOnTheBoardOpenedSince)
{
    addBoard("KD-0001");
    int second = addBoard("KD-0002");
    struct kestrova_board *stale = nullptr;
    ASSERT_EQ(kestrova_open("KD-0001", &stale), 0);
    kestrova_close(stale);
    struct kestrova_board *current = nullptr;
    ASSERT_EQ(kestrova_open("KD-0002", &current), 0); // takes the slot the stale one had

    // Taken after both opens, so that a single request sent by the stale call would change the
    // count.
    size_t before = standinRequests().size();
    EXPECT_EQ(GetParam().call(stale), KESTROVA_ERROR_INVALID_ARGUMENT);
    // The text separates a closed handle from other invalid arguments, which share the error code.
    EXPECT_STREQ(kestrova_error_detail(), "the board handle is closed");
    EXPECT_EQ(standinRequests().size(), before);
    kestrova_close(stale); // a second close is harmless
    // Still one open device: the repeated close did not take the current board's.
    EXPECT_EQ(standinCounts().openNow, 1);
    EXPECT_EQ(kestrova_read_analog(current, 2), 0x50);
    EXPECT_EQ(standinRequests().back().device, second);
    kestrova_close(current);
    expectAllClosed();
}

INSTANTIATE_TEST_SUITE_P(Calls, StaleHandleTest, ::testing::ValuesIn(staleCases),
                         [](const ::testing::TestParamInfo<StaleCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(SearchTest, AHandleIsNoAddressAndNoAddressIsAHandle)
{
    addBoard("KD-0001");
    struct kestrova_board *board = nullptr;
    ASSERT_EQ(kestrova_open(nullptr, &board), 0);
    int local = 0;
    // Neither value was ever given out as a handle. The detail text differs from the one for a
    // closed handle, so the two cases are told apart.
    for (struct kestrova_board *forged : {static_cast<struct kestrova_board *>(nullptr),
                                          reinterpret_cast<struct kestrova_board *>(&local)}) {
        EXPECT_EQ(kestrova_read_port(forged, 0), KESTROVA_ERROR_INVALID_ARGUMENT);
        EXPECT_STREQ(kestrova_error_detail(), "not a board handle of kestrova_open");
        kestrova_close(forged);
    }
    // The real handle must still work after the forged ones were closed.
    EXPECT_EQ(kestrova_read_port(board, 0), 0);
    kestrova_close(board);
    expectAllClosed();
}

TEST_F(SearchTest, AShutDownHostControllerIsADisconnectedBoard)
{
    int device = addBoard("KD-0001");
    struct kestrova_board *board = nullptr;
    ASSERT_EQ(kestrova_open(nullptr, &board), 0);
    // Set only after the open, so that the fault strikes the first transfer of a working handle.
    standinDevice(device).transferFault = TransferFault::Shutdown;
    EXPECT_EQ(kestrova_read_analog(board, 1), KESTROVA_ERROR_DISCONNECTED);
    // With the fault gone a new transfer could succeed, so the second error shows that the handle
    // remembers the disconnection.
    standinDevice(device).transferFault = TransferFault::None;
    EXPECT_EQ(kestrova_read_analog(board, 1), KESTROVA_ERROR_DISCONNECTED); // sends no more
    kestrova_close(board);
    expectAllClosed();
}

// A bus with a long name, as libusb-win32 names them: kestrova_list's 32-byte field cuts the
// board's location, kestrova_list_details and kestrova_get_details give it whole, up to
// their 255 characters.
TEST_F(SearchTest, DetailsGiveTheWholeLocationThatTheListCuts)
{
    // The location is the bus name plus the four characters of /001: 40 + 4 = 44 fits whole. 300 +
    // 4 = 304 does not, and the cut falls inside the bus name, so the device part is lost.
    const struct {
        size_t busLength;
        size_t detailsLength; // of the location in the details
    } cases[] = {{40, 44}, {300, KESTROVA_TEXT_MAX - 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE("a bus name of " + std::to_string(c.busLength) + " characters");
        standinReset();
        standinAddBus();
        std::string bus;
        // Each piece carries its own offset, as in bus-0-bus-6-bus-12-, so text copied from the
        // wrong position would not compare equal.
        while (bus.size() < c.busLength)
            bus += "bus-" + std::to_string(bus.size()) + "-";
        bus.resize(c.busLength);
        standinNameBus(0, bus.c_str());
        addBoard("KD-0001");
        const std::string location = (bus + "/001").substr(0, c.detailsLength);

        struct kestrova_board_info info;
        ASSERT_EQ(kestrova_list(&info, 1), 1);
        EXPECT_EQ(std::string(info.location), location.substr(0, KESTROVA_LOCATION_MAX - 1));

        struct kestrova_board_details listed[2];
        // A known pattern shows later whether the second entry, for which there is no board, was
        // touched. It also means that the size checked below was written by the call.
        memset(listed, 0xAB, sizeof listed);
        ASSERT_EQ(kestrova_list_details(listed, sizeof listed[0], 2), 1);
        EXPECT_EQ(listed[0].size, sizeof listed[0]);
        EXPECT_EQ(std::string(listed[0].location), location);
        EXPECT_STREQ(listed[0].serial, "KD-0001");
        EXPECT_STREQ(listed[0].manufacturer, info.manufacturer);
        EXPECT_STREQ(listed[0].product, info.product);
        EXPECT_EQ(listed[0].vendor_id, info.vendor_id);
        EXPECT_EQ(listed[0].product_id, info.product_id);
        const unsigned char *unused = reinterpret_cast<const unsigned char *>(&listed[1]);
        EXPECT_TRUE(std::all_of(unused, unused + sizeof listed[1], [](unsigned char byte) {
            return byte == 0xAB;
        })) << "an entry past the boards was written";

        struct kestrova_board *board = nullptr;
        ASSERT_EQ(kestrova_open("KD-0001", &board), 0);
        struct kestrova_board_details opened;
        // No size is passed to kestrova_get_details, so the structure must be prepared before the
        // call.
        KESTROVA_SIZED_INIT(opened);
        ASSERT_EQ(kestrova_get_details(board, &opened), 0);
        EXPECT_EQ(std::string(opened.location), location);
        EXPECT_STREQ(opened.serial, "KD-0001");
        kestrova_close(board);
        // The same structure was accepted just before, so the refusal comes from the closed
        // handle.
        EXPECT_EQ(kestrova_get_details(board, &opened), KESTROVA_ERROR_INVALID_ARGUMENT);
        expectAllClosed();
    }
}

} // namespace
