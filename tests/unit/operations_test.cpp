#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "KestrovaDAQ.h"
#include "request_cases.h"
#include "usb_standin.h"

// Found by argument-dependent lookup, so it lives beside RequestCase.
void PrintTo(const RequestCase &c, std::ostream *out) { *out << c.label; }

namespace {

// The death tests require the error output to equal this text in full, including the final
// newline.
const char NOT_FOUND_LINE[] = "Could not find USB device \"Kestrova32 DAQ\" with vid=0x16c0 pid=0x5dc\n";

class Operations : public testing::Test {
protected:
    void SetUp() override
    {
        // Death tests re-run the test in a fresh process, so each one starts with the
        // library's state as loaded.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The reset must come before the bus is added, because attachBoard relies on that bus
        // being number 0.
        standinReset();
        standinAddBus();
    }
    int attachBoard(const StandinDevice &device = StandinDevice{})
    {
        // The result is the handle for later changes: standinDevice(result) gives access to the
        // board's faults and readings.
        return standinAddDevice(0, device);
    }
};

// The exported function behind an operation's name.
int call(const char *name, int a, int b)
{
    // Exactly one of the two pointers is set in each row, according to how many arguments the
    // function takes. A new operation needs a row here before a request case can name it.
    const struct {
        const char *name;
        int (*one)(int);
        int (*two)(int, int);
    } operations[] = {
        {"avr", avr, nullptr},
        {"read_analog", read_analog, nullptr},
        {"on_off_all_port", nullptr, on_off_all_port},
        {"on_off_bit_porta", nullptr, on_off_bit_porta},
        {"on_off_bit_portb", nullptr, on_off_bit_portb},
        {"on_off_bit_portc", nullptr, on_off_bit_portc},
        {"on_off_bit_portd", nullptr, on_off_bit_portd},
        {"read_bit_porta", read_bit_porta, nullptr},
        {"read_bit_portb", read_bit_portb, nullptr},
        {"read_bit_portc", read_bit_portc, nullptr},
        {"read_bit_portd", read_bit_portd, nullptr},
        {"read_all_port", read_all_port, nullptr},
        {"write_eeprom", nullptr, write_eeprom},
        {"read_eeprom", read_eeprom, nullptr},
    };
    // Functions with one argument ignore b, so a request case may hold anything there.
    for (const auto &operation : operations)
        if (strcmp(operation.name, name) == 0)
            return operation.one != nullptr ? operation.one(a) : operation.two(a, b);
    // Reached only for an unknown name. The failure is recorded and 0 returned, so the caller goes
    // on to its own checks.
    ADD_FAILURE() << "no operation " << name;
    return 0;
}

class OperationRequest : public Operations, public testing::WithParamInterface<RequestCase> {};

// The log must hold exactly one entry, which rules out retries and extra queries on the wire.
// ASSERT_EQ stops the test before log[0] is read from an empty log.
TEST_P(OperationRequest, SendsOneVendorRequestAndReturnsReplyByteZero)
{
    const RequestCase &c = GetParam();
    attachBoard();
    EXPECT_EQ(call(c.operation, c.a, c.b), c.result);

    std::vector<StandinRequest> log = standinRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].requestType, 0xC0);
    EXPECT_EQ(log[0].request, c.bRequest);
    EXPECT_EQ(log[0].value, c.wValue);
    EXPECT_EQ(log[0].index, c.wIndex);
    // Four bytes are requested although only the first one becomes the result.
    EXPECT_EQ(log[0].length, 4);
    EXPECT_EQ(log[0].timeout, 5000);

    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.initCalls, 1);
    // The bus is scanned again within the call, and every open is matched by a close.
    EXPECT_EQ(counts.rescans, 1);
    EXPECT_EQ(counts.opens, 1);
    EXPECT_EQ(counts.closes, 1);
    EXPECT_EQ(counts.badCloses, 0);
}

INSTANTIATE_TEST_SUITE_P(RequestTable, OperationRequest, testing::ValuesIn(requestCases),
    [](const testing::TestParamInfo<RequestCase> &info) { return info.param.label; });

TEST_F(Operations, ReplyByteZeroIsSignExtended)
{
    int device = attachBoard();
    const struct {
        unsigned char reply;
        // Expected value after sign extension; for example 0x80 is 128, and 128 - 256 = -128.
        int result;
    } cases[] = {{0xC8, -56}, {0x80, -128}, {0xFF, -1}, {0x7F, 127}, {0x00, 0}, {0x01, 1}};
    for (const auto &c : cases) {
        // Changes channel 0 on the attached board directly, so each round reads a new byte without
        // attaching another board.
        standinDevice(device).board.analog[0] = c.reply;
        EXPECT_EQ(read_analog(0), c.result) << int(c.reply);
    }
}

TEST_F(Operations, WrittenEepromByteReadsBack)
{
    attachBoard();
    EXPECT_EQ(write_eeprom(300, 0x42), 0x42);
    EXPECT_EQ(read_eeprom(300), 0x42);
    // The unwritten neighbour returns -1, the signed reading of 0xFF, which shows that the write
    // touched only its own address.
    EXPECT_EQ(read_eeprom(301), -1);
}

TEST_F(Operations, AvrOpensAndClosesTheBoardWithoutARequest)
{
    attachBoard();
    // Zero and a negative number are included to show that the argument is returned whatever its
    // value. Each of the four calls opens and closes the board once, hence the counts below.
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
    EXPECT_EQ(standinRequests().at(0).device, 0);
    // The second board is identical, so only its open count shows that the search stopped at the
    // first match.
    EXPECT_EQ(standinOpens(second), 0);
}

TEST_F(Operations, FailedTransferReturnsThePreviousReplyByte)
{
    int device = attachBoard();
    // Gives the library a known last reply: 0x10 + 0x20 * 5 = 0xB0, or -80 when signed. Neither
    // call in the loop would return -80 from a working transfer.
    EXPECT_EQ(read_analog(5), -80);
    for (TransferFault fault : {TransferFault::Fail, TransferFault::Empty}) {
        standinDevice(device).transferFault = fault;
        EXPECT_EQ(read_bit_porta(0), -80);
        EXPECT_EQ(write_eeprom(7, 1), -80);
    }
    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.opens, counts.closes);
}

// With no earlier reply to repeat, a failed transfer gives 0. The child process turns the
// comparison into exit status 7 or 8, so that status 1 stays reserved for a board that was not
// found.
TEST_F(Operations, FailedFirstTransferReturnsZero)
{
    StandinDevice device;
    device.transferFault = TransferFault::Fail;
    attachBoard(device);
    // In a fresh process nothing has been received yet.
    EXPECT_EXIT(exit(read_analog(5) == 0 ? 7 : 8), testing::ExitedWithCode(7), "");
}

struct MissingCase {
    const char *name;
    // Wraps the call with its arguments, so functions taking one or two can share a table.
    std::function<int()> call;
    // False for avr and read_analog, which must exit without any error output; the other
    // operations print the not-found line first.
    bool printsLine;
};

void PrintTo(const MissingCase &c, std::ostream *out) { *out << c.name; }

class MissingBoard : public Operations, public testing::WithParamInterface<MissingCase> {};

TEST_P(MissingBoard, EndsTheProcessWithStatusOne)
{
    const MissingCase &c = GetParam();
    // No board is attached, so the call has to exit by itself. A call that returned would fail the
    // death test.
    EXPECT_EXIT(c.call(), testing::ExitedWithCode(1),
                testing::Eq(std::string(c.printsLine ? NOT_FOUND_LINE : "")));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, MissingBoard, testing::Values(
    MissingCase{"Avr", [] { return avr(42); }, false},
    MissingCase{"ReadAnalog", [] { return read_analog(0); }, false},
    MissingCase{"OnOffAllPort", [] { return on_off_all_port(0, 1); }, true},
    MissingCase{"OnOffBitPortA", [] { return on_off_bit_porta(0, 1); }, true},
    MissingCase{"OnOffBitPortB", [] { return on_off_bit_portb(0, 1); }, true},
    MissingCase{"OnOffBitPortC", [] { return on_off_bit_portc(0, 1); }, true},
    MissingCase{"OnOffBitPortD", [] { return on_off_bit_portd(0, 1); }, true},
    MissingCase{"ReadBitPortA", [] { return read_bit_porta(0); }, true},
    MissingCase{"ReadBitPortB", [] { return read_bit_portb(0); }, true},
    MissingCase{"ReadBitPortC", [] { return read_bit_portc(0); }, true},
    MissingCase{"ReadBitPortD", [] { return read_bit_portd(0); }, true},
    MissingCase{"ReadAllPort", [] { return read_all_port(0); }, true},
    MissingCase{"WriteEeprom", [] { return write_eeprom(5, 200); }, true},
    MissingCase{"ReadEeprom", [] { return read_eeprom(5); }, true}),
    [](const testing::TestParamInfo<MissingCase> &info) { return info.param.name; });

struct AbsentCase {
    const char *name;
    StandinDevice device;
};

void PrintTo(const AbsentCase &c, std::ostream *out) { *out << c.name; }

StandinDevice boardWith(void (*change)(StandinDevice &))
{
    // The default device is a board the library accepts, so the single change decides the outcome.
    StandinDevice device;
    change(device);
    return device;
}

class UnusableBoard : public Operations, public testing::WithParamInterface<AbsentCase> {};

// Uses read_all_port because it prints the not-found line, so both the message and the status can
// be checked.
TEST_P(UnusableBoard, CountsAsAbsent)
{
    attachBoard(GetParam().device);
    EXPECT_EXIT(read_all_port(0), testing::ExitedWithCode(1), testing::Eq(std::string(NOT_FOUND_LINE)));
}

INSTANTIATE_TEST_SUITE_P(Boards, UnusableBoard, testing::Values(
    AbsentCase{"ManufacturerInOtherCase", boardWith([](StandinDevice &d) { d.manufacturer = "kestrova usb"; })},
    AbsentCase{"OtherProduct", boardWith([](StandinDevice &d) { d.product = "Kestrova64 DAQ"; })},
    AbsentCase{"OtherVendorId", boardWith([](StandinDevice &d) { d.idVendor = 0x16C1; })},
    AbsentCase{"OtherProductId", boardWith([](StandinDevice &d) { d.idProduct = 0x05DD; })},
    AbsentCase{"RefusesOpen", boardWith([](StandinDevice &d) { d.refuseOpen = true; })},
    AbsentCase{"ProductUnreadable", boardWith([](StandinDevice &d) {
                   d.failSimpleStrings = true;
                   // The simple query already fails; blocking the product query as well leaves the
                   // direct read without an answer, and the board cannot be recognised by name.
                   d.failQueries = STANDIN_PRODUCT;
               })}),
    [](const testing::TestParamInfo<AbsentCase> &info) { return info.param.name; });

// Failing only the simple query is not enough to hide a board: its names still arrive through the
// direct read, and channel 1 returns 0x10 + 0x20 * 1 = 0x30.
TEST_F(Operations, BoardWhoseStringsNeedTheDirectReadIsFound)
{
    StandinDevice device;
    device.failSimpleStrings = true;
    attachBoard(device);
    EXPECT_EQ(read_analog(1), 0x30);
}

} // namespace
