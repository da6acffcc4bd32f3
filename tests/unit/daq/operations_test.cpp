#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaDAQ.h"
#include "kestrova_board.h"
#include "linked_operations.h"
#include "operation_table.h"
#include "request_cases.h"
#include "usb_standin.h"

// Found by argument-dependent lookup, so they live beside RequestCase and KestrovaOperation.
void PrintTo(const RequestCase &c, std::ostream *out) { *out << c.label; }
void PrintTo(const KestrovaOperation &operation, std::ostream *out) { *out << operation.name; }

namespace {

// Compared with the whole error output of a death test, so the newline and the unpadded pid=0x5dc
// must match exactly.
const char NOT_FOUND_LINE[] =
    "Could not find USB device \"Kestrova32 DAQ\" with vid=0x16c0 pid=0x5dc\n";

class Operations : public testing::Test {
  protected:
    void SetUp() override
    {
        // Death tests re-run the test in a fresh process, so each one starts with the
        // library's state as loaded.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        standinReset();
        standinAddBus();
    }
    // Attaches to bus 0, the one SetUp adds. The returned number selects the board in
    // standinDevice and standinOpens.
    int attachBoard(const StandinDevice &device = StandinDevice{})
    {
        return standinAddDevice(0, device);
    }
};

// The exported function behind an operation's name.
int call(const char *name, int a, int b)
{
    const KestrovaOperation *operation = operationNamed(name);
    // A name missing from the table fails the test here, before the null pointer could be
    // dereferenced.
    if (operation == nullptr) {
        ADD_FAILURE() << "no operation " << name;
        return 0;
    }
    return callEntry(linkedEntry(*operation), a, b);
}

class OperationRequest : public Operations, public testing::WithParamInterface<RequestCase> {};

TEST_P(OperationRequest, SendsOneVendorRequestAndReturnsReplyByteZero)
{
    const RequestCase &c = GetParam();
    attachBoard();
    EXPECT_EQ(call(c.operation, c.a, c.b), c.result);

    std::vector<StandinRequest> log = standinRequests();
    ASSERT_EQ(log.size(), 1u);
    // Vendor request to the device with the direction bit set to device-to-host. Operations that
    // write use it too, because their answer comes back in the same transfer.
    EXPECT_EQ(log[0].requestType, 0xC0);
    EXPECT_EQ(log[0].request, c.bRequest);
    EXPECT_EQ(log[0].value, c.wValue);
    EXPECT_EQ(log[0].index, c.wIndex);
    EXPECT_EQ(log[0].length, 4);
    EXPECT_EQ(log[0].timeout, 5000);

    // One call covers the whole cycle: initialise, rescan, open, transfer, close. Nothing stays
    // open between calls.
    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.initCalls, 1);
    EXPECT_EQ(counts.rescans, 1);
    EXPECT_EQ(counts.opens, 1);
    EXPECT_EQ(counts.closes, 1);
    EXPECT_EQ(counts.badCloses, 0);
}

INSTANTIATE_TEST_SUITE_P(RequestTable, OperationRequest, testing::ValuesIn(requestCases),
                         [](const testing::TestParamInfo<RequestCase> &info) {
                             // The label becomes part of the test name, so labels must be unique
                             // and hold only characters that GoogleTest accepts there.
                             return info.param.label;
                         });

// The reply byte is taken as a signed 8-bit number: 0xC8 is 200, and 200 - 256 = -56. The cases
// include both sides of the sign change, 0x7F and 0x80.
TEST_F(Operations, ReplyByteZeroIsSignExtended)
{
    int device = attachBoard();
    const struct {
        unsigned char reply;
        int result;
    } cases[] = {{0xC8, -56}, {0x80, -128}, {0xFF, -1}, {0x7F, 127}, {0x00, 0}, {0x01, 1}};
    for (const auto &c : cases) {
        standinDevice(device).board.analog[0] = c.reply;
        // The cast prints the byte as a number; an unsigned char would be streamed as a character.
        EXPECT_EQ(read_analog(0), c.result) << int(c.reply);
    }
}

TEST_F(Operations, WrittenEepromByteReadsBack)
{
    attachBoard();
    // Address 300 does not fit in one byte, so a cut to 8 bits would show up as a different
    // address in the log of requests. The neighbour at 301 was not written and reads as 0xFF,
    // which sign extension turns into -1.
    EXPECT_EQ(write_eeprom(300, 0x42), 0x42);
    EXPECT_EQ(read_eeprom(300), 0x42);
    EXPECT_EQ(read_eeprom(301), -1);
}

TEST_F(Operations, AvrOpensAndClosesTheBoardWithoutARequest)
{
    attachBoard();
    // The argument comes back as a full int: 65536 + 7 would return as 7 if it passed through a
    // 16-bit field.
    for (int argument : {42, -7, 65536 + 7, 0}) {
        EXPECT_EQ(avr(argument), argument);
    }
    EXPECT_TRUE(standinRequests().empty());
    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.initCalls, 4);
    EXPECT_EQ(counts.opens, 4);
    EXPECT_EQ(counts.closes, 4);
}

TEST_F(Operations, FirstOfTwoBoardsIsUsedAndTheSecondNeverOpened)
{
    attachBoard();
    int second = attachBoard();
    EXPECT_EQ(write_eeprom(1, 9), 9);
    // Boards are numbered in the order they are attached, so 0 is the first one.
    EXPECT_EQ(standinRequests().at(0).device, 0);
    EXPECT_EQ(standinOpens(second), 0);
}

TEST_F(Operations, FailedTransferReturnsThePreviousReplyByte)
{
    int device = attachBoard();
    // Channel 5 reads 0x10 + 0x20 * 5 = 0xB0, which is -80 as a signed byte. This successful call
    // sets the value that the failing calls below must repeat; a write that worked would return 1
    // instead.
    EXPECT_EQ(read_analog(5), -80);
    for (TransferFault fault : {TransferFault::Fail, TransferFault::Empty}) {
        standinDevice(device).transferFault = fault;
        EXPECT_EQ(read_bit_porta(0), -80);
        EXPECT_EQ(write_eeprom(7, 1), -80);
    }
    StandinCounts counts = standinCounts();
    // The board is closed after failed transfers as well.
    EXPECT_EQ(counts.opens, counts.closes);
}

// kestrova_daq_last_error tells a host whether a call's number is the board's answer.
TEST_F(Operations, LastErrorTellsWhetherTheTransferFailed)
{
    int device = attachBoard();
    // Before any call; a death test runs in a process of its own.
    EXPECT_EXIT(exit(kestrova_daq_last_error() == 0 ? 7 : 8), testing::ExitedWithCode(7), "");
    const struct {
        TransferFault fault;
        int error;
        const char *detail; // words in kestrova_error_detail
    } cases[] = {
        {TransferFault::Fail, KESTROVA_ERROR_STALL, "request 7 to the board failed"},
        {TransferFault::Empty, KESTROVA_ERROR_IO, "the board answered request 7 with no data"},
        {TransferFault::TimeOut, KESTROVA_ERROR_TIMEOUT, "request 7 to the board failed"},
        {TransferFault::Shutdown, KESTROVA_ERROR_DISCONNECTED, "request 7 to the board failed"},
        {TransferFault::None, 0, nullptr},
    };
    // The faultless case comes last on purpose: it shows that a successful call clears the error
    // left by the one before it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        standinDevice(device).transferFault = c.fault;
        read_bit_porta(0);
        EXPECT_EQ(kestrova_daq_last_error(), c.error);
        if (c.detail != nullptr) {
            EXPECT_NE(strstr(kestrova_error_detail(), c.detail), nullptr)
                << kestrova_error_detail();
        }
    }
    // avr sends nothing: finding the board is all it does.
    standinDevice(device).transferFault = TransferFault::Fail;
    // Leaves an error behind first, so the zero after avr proves that avr cleared it.
    read_bit_porta(0);
    avr(1);
    EXPECT_EQ(kestrova_daq_last_error(), 0);
    // Each thread has its own: another thread's failed call leaves this one's as it was.
    std::thread([] { read_bit_porta(0); }).join();
    EXPECT_EQ(kestrova_daq_last_error(), 0);
}

// The reply byte outlives a call, so a test that ran earlier in this process could leave a value
// behind. The child starts without one and reports through its exit status; 7 cannot be confused
// with the 1 that a missing board gives.
TEST_F(Operations, FailedFirstTransferReturnsZero)
{
    StandinDevice device;
    device.transferFault = TransferFault::Fail;
    attachBoard(device);
    // In a fresh process nothing has been received yet.
    EXPECT_EXIT(exit(read_analog(5) == 0 ? 7 : 8), testing::ExitedWithCode(7), "");
}

class TableOfOperations : public Operations,
                          public testing::WithParamInterface<KestrovaOperation> {};

// The hosts' table of operations says what the library sends; distinct arguments show which
// one fills which field.
TEST_P(TableOfOperations, DescribesTheRequestTheLibrarySends)
{
    const KestrovaOperation &operation = GetParam();
    attachBoard();
    // The two values differ, so swapped fields are noticed, and 0x101 needs more than 8 bits, so a
    // cut to one byte would give 1.
    const int a = 3;
    const int b = 0x101;
    call(operation.name, a, b);

    std::vector<StandinRequest> log = standinRequests();
    // A bRequest of 0 in the table marks an operation that sends nothing.
    if (operation.bRequest == 0) {
        EXPECT_TRUE(log.empty());
        return;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, operation.bRequest);
    EXPECT_EQ(log[0].value, fieldValue(operation.wValue, a, b));
    EXPECT_EQ(log[0].index, fieldValue(operation.wIndex, a, b));
}

TEST_P(TableOfOperations, WithoutTheBoardEndsTheProcessWithStatusOne)
{
    // SetUp adds only the bus, so the search finds no device. Operations whose printsNotFound is
    // false must end with status 1 and no error output at all.
    const KestrovaOperation &operation = GetParam();
    EXPECT_EXIT(call(operation.name, 5, 200), testing::ExitedWithCode(1),
                testing::Eq(std::string(operation.printsNotFound ? NOT_FOUND_LINE : "")));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, TableOfOperations, testing::ValuesIn(kestrovaOperations),
                         [](const testing::TestParamInfo<KestrovaOperation> &info) {
                             std::string name = info.param.name;
                             // GoogleTest advises against underscores in test names, so
                             // read_bit_porta becomes readbitporta.
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name;
                         });

struct AbsentCase {
    const char *name;
    StandinDevice device;
};

void PrintTo(const AbsentCase &c, std::ostream *out) { *out << c.name; }

// Starts from the default board, which the library accepts, and applies one change, so a case
// fails only for the reason in its name. The plain function pointer takes lambdas without
// captures.
StandinDevice boardWith(void (*change)(StandinDevice &))
{
    StandinDevice device;
    change(device);
    return device;
}

class UnusableBoard : public Operations, public testing::WithParamInterface<AbsentCase> {};

// A board that is present but does not match, cannot be opened or cannot be identified must end
// the call just as an empty bus does, with the same line and status.
TEST_P(UnusableBoard, CountsAsAbsent)
{
    attachBoard(GetParam().device);
    EXPECT_EXIT(read_all_port(0), testing::ExitedWithCode(1),
                testing::Eq(std::string(NOT_FOUND_LINE)));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, UnusableBoard,
    testing::Values(
        AbsentCase{"ManufacturerInOtherCase",
                   boardWith([](StandinDevice &d) { d.manufacturer = "kestrova usb"; })},
        AbsentCase{"OtherProduct",
                   boardWith([](StandinDevice &d) { d.product = "Kestrova64 DAQ"; })},
        AbsentCase{"OtherVendorId", boardWith([](StandinDevice &d) { d.idVendor = 0x16C1; })},
        AbsentCase{"OtherProductId", boardWith([](StandinDevice &d) { d.idProduct = 0x05DD; })},
        AbsentCase{"RefusesOpen", boardWith([](StandinDevice &d) { d.refuseOpen = true; })},
        AbsentCase{"ProductUnreadable", boardWith([](StandinDevice &d) {
                       // Both settings are needed: the first forces the direct descriptor read,
                       // the second makes that read fail for the product string too.
                       d.failSimpleStrings = true;
                       d.failQueries = STANDIN_PRODUCT;
                   })}),
    [](const testing::TestParamInfo<AbsentCase> &info) { return info.param.name; });

// Counterpart of ProductUnreadable: only the simple query fails, so the direct read still supplies
// the names. Channel 1 then gives 0x10 + 0x20 = 0x30.
TEST_F(Operations, BoardWhoseStringsNeedTheDirectReadIsFound)
{
    StandinDevice device;
    device.failSimpleStrings = true;
    attachBoard(device);
    EXPECT_EQ(read_analog(1), 0x30);
}

// Extreme arguments reach the board as their low 16 bits, in both argument orders.
struct ArgumentCase {
    const char *name;
    int a;
    int b;
    int wValue; // what reaches the board: the low 16 bits
    int wIndex;
};

void PrintTo(const ArgumentCase &c, std::ostream *out) { *out << c.name; }

class ExtremeArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ExtremeArguments, ReachTheBoardAsTheirLowSixteenBits)
{
    const ArgumentCase &c = GetParam();
    standinReset();
    standinAddDevice(standinAddBus(), StandinDevice{});
    // Here the first argument goes to wValue and the second to wIndex, so both calls must log the
    // same pair of fields.
    on_off_all_port(c.a, c.b);
    write_eeprom(c.b, c.a); // the swapped operation: a goes to wValue here too

    std::vector<StandinRequest> log = standinRequests();
    ASSERT_EQ(log.size(), 2u);
    for (const StandinRequest &request : log) {
        EXPECT_EQ(request.value, c.wValue);
        EXPECT_EQ(request.index, c.wIndex);
    }
}

// Negative numbers are cut in two's complement: -0x20001 + 3 * 0x10000 = 0xFFFF, and -0x8000
// becomes 0x8000.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ExtremeArguments,
    testing::Values(ArgumentCase{"IntMaxAndIntMin", INT_MAX, INT_MIN, 0xFFFF, 0x0000},
                    ArgumentCase{"MinusOneAndLargestField", -1, 0xFFFF, 0xFFFF, 0xFFFF},
                    ArgumentCase{"JustPastSixteenBits", 0x10000, 0x1FFFF, 0x0000, 0xFFFF},
                    ArgumentCase{"NegativeMultiplesOfTheFieldSize", -0x10000, -0x20001, 0x0000,
                                 0xFFFF},
                    ArgumentCase{"SignBitOfTheField", 0x8000, -0x8000, 0x8000, 0x8000}),
    [](const testing::TestParamInfo<ArgumentCase> &info) { return info.param.name; });

} // namespace
