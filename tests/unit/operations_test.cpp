#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "KestrovaDAQ.h"
#include "usb_standin.h"

namespace {

const char NOT_FOUND_LINE[] = "Could not find USB device \"Kestrova32 DAQ\" with vid=0x16c0 pid=0x5dc\n";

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
    int attachBoard(const StandinDevice &device = StandinDevice{})
    {
        return standinAddDevice(0, device);
    }
};

struct RequestCase {
    const char *name;
    std::function<int()> call;
    int bRequest;
    int wValue;
    int wIndex;
    int result; // from the board model's power-on state
};

void PrintTo(const RequestCase &c, std::ostream *out) { *out << c.name; }

class OperationRequest : public Operations, public testing::WithParamInterface<RequestCase> {};

TEST_P(OperationRequest, SendsOneVendorRequestAndReturnsReplyByteZero)
{
    const RequestCase &c = GetParam();
    attachBoard();
    EXPECT_EQ(c.call(), c.result);

    std::vector<StandinRequest> log = standinRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].requestType, 0xC0);
    EXPECT_EQ(log[0].request, c.bRequest);
    EXPECT_EQ(log[0].value, c.wValue);
    EXPECT_EQ(log[0].index, c.wIndex);
    EXPECT_EQ(log[0].length, 4);
    EXPECT_EQ(log[0].timeout, 5000);

    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.initCalls, 1);
    EXPECT_EQ(counts.rescans, 1);
    EXPECT_EQ(counts.opens, 1);
    EXPECT_EQ(counts.closes, 1);
    EXPECT_EQ(counts.badCloses, 0);
}

INSTANTIATE_TEST_SUITE_P(RequestTable, OperationRequest, testing::Values(
    RequestCase{"OnOffAllPort", [] { return on_off_all_port(2, 0x5A); }, 1, 2, 0x5A, 0x5A},
    RequestCase{"OnOffBitPortA", [] { return on_off_bit_porta(3, 1); }, 2, 3, 1, 0x08},
    RequestCase{"OnOffBitPortB", [] { return on_off_bit_portb(4, 1); }, 3, 4, 1, 0x10},
    RequestCase{"OnOffBitPortC", [] { return on_off_bit_portc(3, 1); }, 4, 3, 1, 0x08},
    RequestCase{"OnOffBitPortD", [] { return on_off_bit_portd(7, 1); }, 5, 7, 1, -128},
    RequestCase{"ReadAnalog", [] { return read_analog(5); }, 6, 5, 0, -80},
    RequestCase{"ReadBitPortA", [] { return read_bit_porta(1); }, 7, 1, 0, 0},
    RequestCase{"ReadBitPortB", [] { return read_bit_portb(2); }, 8, 2, 0, 0},
    RequestCase{"ReadBitPortC", [] { return read_bit_portc(3); }, 9, 3, 0, 0},
    RequestCase{"ReadBitPortD", [] { return read_bit_portd(4); }, 10, 4, 0, 0},
    RequestCase{"ReadAllPort", [] { return read_all_port(3); }, 11, 3, 0, 0},
    RequestCase{"WriteEepromSwapsItsArguments", [] { return write_eeprom(5, 200); }, 12, 200, 5, -56},
    RequestCase{"ReadEeprom", [] { return read_eeprom(5); }, 13, 5, 0, -1},
    // Only the low 16 bits of an argument fit the setup packet.
    RequestCase{"TruncatesBothArguments", [] { return on_off_all_port(65536 + 1, 65536 + 7); },
                1, 1, 7, 7},
    RequestCase{"TruncatesLargeRead", [] { return read_eeprom(65536 + 7); }, 13, 7, 0, -1},
    RequestCase{"TruncatesNegative", [] { return write_eeprom(-1, 0x12345); }, 12, 0x2345, 0xFFFF, -1},
    RequestCase{"TruncatesMinimum", [] { return read_analog(-2147483647 - 1); }, 6, 0, 0, 0x10}),
    [](const testing::TestParamInfo<RequestCase> &info) { return info.param.name; });

TEST_F(Operations, ReplyByteZeroIsSignExtended)
{
    int device = attachBoard();
    const struct {
        unsigned char reply;
        int result;
    } cases[] = {{0xC8, -56}, {0x80, -128}, {0xFF, -1}, {0x7F, 127}, {0x00, 0}, {0x01, 1}};
    for (const auto &c : cases) {
        standinDevice(device).board.analog[0] = c.reply;
        EXPECT_EQ(read_analog(0), c.result) << int(c.reply);
    }
}

TEST_F(Operations, WrittenEepromByteReadsBack)
{
    attachBoard();
    EXPECT_EQ(write_eeprom(300, 0x42), 0x42);
    EXPECT_EQ(read_eeprom(300), 0x42);
    EXPECT_EQ(read_eeprom(301), -1);
}

TEST_F(Operations, AvrOpensAndClosesTheBoardWithoutARequest)
{
    attachBoard();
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
    EXPECT_EQ(standinOpens(second), 0);
}

TEST_F(Operations, FailedTransferReturnsThePreviousReplyByte)
{
    int device = attachBoard();
    EXPECT_EQ(read_analog(5), -80);
    for (TransferFault fault : {TransferFault::Fail, TransferFault::Empty}) {
        standinDevice(device).transferFault = fault;
        EXPECT_EQ(read_bit_porta(0), -80);
        EXPECT_EQ(write_eeprom(7, 1), -80);
    }
    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.opens, counts.closes);
}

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
    std::function<int()> call;
    bool printsLine;
};

void PrintTo(const MissingCase &c, std::ostream *out) { *out << c.name; }

class MissingBoard : public Operations, public testing::WithParamInterface<MissingCase> {};

TEST_P(MissingBoard, EndsTheProcessWithStatusOne)
{
    const MissingCase &c = GetParam();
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
    StandinDevice device;
    change(device);
    return device;
}

class UnusableBoard : public Operations, public testing::WithParamInterface<AbsentCase> {};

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
                   d.failQueries = STANDIN_PRODUCT;
               })}),
    [](const testing::TestParamInfo<AbsentCase> &info) { return info.param.name; });

TEST_F(Operations, BoardWhoseStringsNeedTheDirectReadIsFound)
{
    StandinDevice device;
    device.failSimpleStrings = true;
    attachBoard(device);
    EXPECT_EQ(read_analog(1), 0x30);
}

} // namespace
