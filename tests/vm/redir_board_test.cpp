// The board as kestrova-usbredir presents it: its answers to control transfers, the faults
// it can be given, its log line and the control channel's commands.
#include <gtest/gtest.h>

#include <errno.h>

#include <functional>
#include <string>
#include <vector>

#include "redir_board.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the string descriptor a reply should hold: the length byte, type 3, then each character
// as two bytes with the low one first. The high byte is fixed at 0, so this suits plain ASCII
// text. Each table row passes the length itself instead of having it computed: "KD-0001" has 7
// characters, so 2 + 7 * 2 = 16.
Bytes utf16(const std::string &text, uint8_t length)
{
    Bytes descriptor = {length, 3};
    for (char c : text) {
        descriptor.push_back(static_cast<uint8_t>(c));
        descriptor.push_back(0);
    }
    return descriptor;
}

// One request to a newly made board and the full answer expected. Rows that end without a reply
// leave data empty, and the test checks that too. failure is read only when outcome is Fail.
struct AnswerCase {
    const char *name;
    std::function<void(DeviceSettings *)> configure; // from kestrova-sim's defaults
    SetupPacket setup;
    Outcome outcome;
    Bytes data;
    int failure = 0; // the result of a transfer that fails otherwise than with a stall
};

// GoogleTest finds this overload by the argument's type and prints the row's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const AnswerCase &c, std::ostream *out) { *out << c.name; }

// Gives the board a serial number, which DEVICE and the Serial row count on. Rows for a board
// without one reset it again.
DeviceSettings defaultSettings()
{
    DeviceSettings settings;
    settings.serial = "KD-0001";
    return settings;
}

// For rows that test the settings unchanged. The test calls configure without checking it, and an
// empty std::function would throw there.
void asIs(DeviceSettings *) {}

// Defined ahead of answerCases because the rows copy from it while the file's constants are
// initialized in order. Bytes 8 to 11 are the vendor and product ids, low byte first, and byte 16
// is the serial number's string index, which turns 0 when there is no serial.
const Bytes DEVICE = {18,   1,    0x10, 0x01, 0xFF, 0, 0, 8, 0xC0,
                      0x16, 0xDC, 0x05, 0x00, 0x01, 1, 2, 3, 1};
// Bytes 2 and 3 give the length of the whole, 18, not that of the 9-byte header. A request for 9
// bytes therefore still returns 18 there, and a request for 255 returns just these 18 bytes.
const Bytes CONFIGURATION = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};

// A setup lists bmRequestType, bRequest, wValue, wIndex, wLength and the timeout, in the order the
// log line prints them. For a descriptor request, wValue holds the type in its high byte and the
// index in its low byte: 0x0302 is string 2. A reply is cut to wLength, but its own length byte
// stays whole, as in ProductTruncated, where 4 bytes arrive and the first still says 30.
const AnswerCase answerCases[] = {
    {"DeviceDescriptor", asIs, {0x80, 6, 0x0100, 0, 18, 0}, Outcome::Reply, DEVICE},
    {"DeviceDescriptorFirstEightBytes",
     asIs,
     {0x80, 6, 0x0100, 0, 8, 0},
     Outcome::Reply,
     Bytes(DEVICE.begin(), DEVICE.begin() + 8)},
    {"DeviceDescriptorOtherIds",
     [](DeviceSettings *s) {
         // The two halves of each id differ, so a swapped byte order would show: 0x1234 has to
         // come out as 0x34, 0x12. Asking for 12 bytes ends the reply right after the ids.
         s->vid = 0x1234;
         s->pid = 0xABCD;
     },
     {0x80, 6, 0x0100, 0, 12, 0},
     Outcome::Reply,
     {18, 1, 0x10, 0x01, 0xFF, 0, 0, 8, 0x34, 0x12, 0xCD, 0xAB}},
    {"NoSerialNumberIndexWithoutSerial",
     [](DeviceSettings *s) { s->serial.reset(); },
     {0x80, 6, 0x0100, 0, 18, 0},
     Outcome::Reply,
     {18, 1, 0x10, 0x01, 0xFF, 0, 0, 8, 0xC0, 0x16, 0xDC, 0x05, 0x00, 0x01, 1, 2, 0, 1}},
    {"ConfigurationHeader",
     asIs,
     {0x80, 6, 0x0200, 0, 9, 0},
     Outcome::Reply,
     Bytes(CONFIGURATION.begin(), CONFIGURATION.begin() + 9)},
    {"WholeConfiguration", asIs, {0x80, 6, 0x0200, 0, 255, 0}, Outcome::Reply, CONFIGURATION},
    {"LanguageList", asIs, {0x80, 6, 0x0300, 0, 255, 0}, Outcome::Reply, {4, 3, 0x09, 0x04}},
    {"Manufacturer",
     asIs,
     {0x80, 6, 0x0301, 0x0409, 255, 0},
     Outcome::Reply,
     utf16("Kestrova USB", 26)},
    {"Product",
     asIs,
     {0x80, 6, 0x0302, 0x0409, 255, 0},
     Outcome::Reply,
     utf16("Kestrova32 DAQ", 30)},
    {"ProductTruncated", asIs, {0x80, 6, 0x0302, 0x0409, 4, 0}, Outcome::Reply, {30, 3, 'K', 0}},
    {"Serial", asIs, {0x80, 6, 0x0303, 0x0409, 255, 0}, Outcome::Reply, utf16("KD-0001", 16)},
    {"OtherProduct",
     [](DeviceSettings *s) { s->product = "Kestrova32 DAQ clone"; },
     {0x80, 6, 0x0302, 0x0409, 255, 0},
     Outcome::Reply,
     utf16("Kestrova32 DAQ clone", 42)},
    {"NoSerialStalls",
     [](DeviceSettings *s) { s->serial.reset(); },
     {0x80, 6, 0x0303, 0x0409, 255, 0},
     Outcome::Stall,
     {}},
    {"UnknownStringStalls", asIs, {0x80, 6, 0x0304, 0x0409, 255, 0}, Outcome::Stall, {}},
    {"NoDeviceQualifier", asIs, {0x80, 6, 0x0600, 0, 10, 0}, Outcome::Stall, {}},
    {"DeviceStatus", asIs, {0x80, 0, 0, 0, 2, 0}, Outcome::Reply, {0, 0}},
    {"SetConfiguration", asIs, {0x00, 9, 1, 0, 0, 0}, Outcome::Reply, {}},
    {"NoConfigurationTwo", asIs, {0x00, 9, 2, 0, 0, 0}, Outcome::Stall, {}},
    {"NoFeatures", asIs, {0x00, 3, 1, 0, 0, 0}, Outcome::Stall, {}},
    {"ClassRequestStalls", asIs, {0xA1, 1, 0, 0, 4, 0}, Outcome::Stall, {}},
    // Vendor requests come from the board model: byte 0, the code, wValue, wIndex.
    {"ReadAnalog", asIs, {0xC0, 6, 5, 0, 4, 0}, Outcome::Reply, {0xB0, 6, 5, 0}},
    {"WriteEeprom", asIs, {0xC0, 12, 200, 5, 4, 0}, Outcome::Reply, {200, 12, 200, 5}},
    {"ReplyCutToWLength", asIs, {0xC0, 6, 5, 0, 1, 0}, Outcome::Reply, {0xB0}},
    {"UnknownVendorRequestStalls", asIs, {0xC0, 14, 0, 0, 4, 0}, Outcome::Stall, {}},
    {"VendorOutStalls", asIs, {0x40, 1, 0, 0, 0, 0}, Outcome::Stall, {}},
    {"StalledRequest",
     [](DeviceSettings *s) { s->stalledRequests = {13}; },
     {0xC0, 13, 5, 0, 4, 0},
     Outcome::Stall,
     {}},
    {"OtherRequestThanStalledOne",
     [](DeviceSettings *s) { s->stalledRequests = {13}; },
     {0xC0, 6, 5, 0, 4, 0},
     Outcome::Reply,
     {0xB0, 6, 5, 0}},
    {"StallVendorFault",
     [](DeviceSettings *s) { s->fault = Fault::StallVendor; },
     {0xC0, 6, 5, 0, 4, 0},
     Outcome::Stall,
     {}},
    {"StallVendorKeepsStrings",
     [](DeviceSettings *s) { s->fault = Fault::StallVendor; },
     {0x80, 6, 0x0302, 0x0409, 255, 0},
     Outcome::Reply,
     utf16("Kestrova32 DAQ", 30)},
    {"NoStringsFault",
     [](DeviceSettings *s) { s->fault = Fault::NoStrings; },
     {0x80, 6, 0x0301, 0x0409, 255, 0},
     Outcome::Stall,
     {}},
    {"StallStringsStallsLanguageList",
     [](DeviceSettings *s) { s->fault = Fault::StallStrings; },
     {0x80, 6, 0x0300, 0, 255, 0},
     Outcome::Stall,
     {}},
    {"StallStringsAnswersString",
     [](DeviceSettings *s) { s->fault = Fault::StallStrings; },
     {0x80, 6, 0x0301, 0x0409, 255, 0},
     Outcome::Reply,
     utf16("Kestrova USB", 26)},
    {"NoAnswerFault",
     [](DeviceSettings *s) { s->fault = Fault::NoAnswer; },
     {0x80, 6, 0x0100, 0, 18, 0},
     Outcome::Silent,
     {}},
    {"UnansweredRequest",
     [](DeviceSettings *s) { s->unansweredRequests = {13}; },
     {0xC0, 13, 5, 0, 4, 0},
     Outcome::Silent,
     {}},
    {"OtherRequestThanUnansweredOne",
     [](DeviceSettings *s) { s->unansweredRequests = {13}; },
     {0xC0, 6, 5, 0, 4, 0},
     Outcome::Reply,
     {0xB0, 6, 5, 0}},
    {"ShortReply",
     [](DeviceSettings *s) {
         // One byte is fewer than the 4 asked for, so the transfer still succeeds and carries the
         // first byte alone.
         s->fault = Fault::ReplyLength;
         s->faultValue = 1;
     },
     {0xC0, 6, 5, 0, 4, 0},
     Outcome::Reply,
     {0xB0}},
    {"ReplyLongerThanAskedFor",
     [](DeviceSettings *s) {
         // Eight bytes are more than the 4 asked for. The transfer fails with -EOVERFLOW and hands
         // over no data, instead of being cut to wLength.
         s->fault = Fault::ReplyLength;
         s->faultValue = 8;
     },
     {0xC0, 6, 5, 0, 4, 0},
     Outcome::Fail,
     {},
     -EOVERFLOW},
    {"ErrnoFault",
     [](DeviceSettings *s) {
         // The fault value is the positive errno and the result is its negative: 5 gives -5.
         s->fault = Fault::Errno;
         s->faultValue = 5;
     },
     {0xC0, 6, 5, 0, 4, 0},
     Outcome::Fail,
     {},
     -5},
    {"AnalogSignal",
     [](DeviceSettings *s) {
         // Index 5 is the channel that wValue names in the setup below. The constant 9 takes the
         // place of 0xB0 in byte 0, and the echoed bytes after it stay the same.
         s->analogSignals[5].kind = SIGNAL_CONST;
         s->analogSignals[5].low = 9;
     },
     {0xC0, 6, 5, 0, 4, 0},
     Outcome::Reply,
     {9, 6, 5, 0}},
};

class Answers : public testing::TestWithParam<AnswerCase> {};

// Every row runs on its own board, so state left by one, such as a configuration that was set,
// can't reach another.
TEST_P(Answers, AnswerTheRequest)
{
    const AnswerCase &c = GetParam();
    DeviceSettings settings = defaultSettings();
    // The settings have to be complete before redirBoardInit, which is where the board receives
    // them.
    c.configure(&settings);
    RedirBoard board;
    redirBoardInit(&board, 1, settings);
    Answer answer = answerSetup(&board, c.setup);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.data, c.data);
    // Works out the transfer result from the outcome: the byte count for a reply (18 for
    // DeviceDescriptor), -EPIPE for a stall, the row's own value for a failure. The last branch
    // serves the Silent rows; a row with Outcome::Unplug would land there too and need a branch of
    // its own.
    int result = c.outcome == Outcome::Reply   ? static_cast<int>(c.data.size())
                 : c.outcome == Outcome::Stall ? -EPIPE
                 : c.outcome == Outcome::Fail  ? c.failure
                                               : -ETIMEDOUT; // what the guest sees
    EXPECT_EQ(answer.result, result);
    EXPECT_EQ(answer.delayMs, 0);
}

INSTANTIATE_TEST_SUITE_P(Board, Answers, testing::ValuesIn(answerCases),
                         [](const testing::TestParamInfo<AnswerCase> &info) {
                             // The row's name becomes part of the test's name, so names must be
                             // unique and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// Board number 1 with the default settings, for tests that send several requests to the same board
// and look at what it remembers.
RedirBoard freshBoard()
{
    RedirBoard board;
    redirBoardInit(&board, 1, defaultSettings());
    return board;
}

TEST(Board, ConfigurationIsWhatWasSet)
{
    RedirBoard board = freshBoard();
    // With braces, Bytes{0} is one byte of value 0; Bytes(0) would be an empty vector and the
    // comparison would fail.
    EXPECT_EQ(answerSetup(&board, {0x80, 8, 0, 0, 1, 0}).data, Bytes{0});
    answerSetup(&board, {0x00, 9, 1, 0, 0, 0});
    EXPECT_EQ(answerSetup(&board, {0x80, 8, 0, 0, 1, 0}).data, Bytes{1});
    // Request 10 asks for the interface's alternate setting. It has to stay 0 although the
    // configuration is now 1, so the two values can't be mixed up.
    EXPECT_EQ(answerSetup(&board, {0x81, 10, 0, 0, 1, 0}).data, Bytes{0});
}

// Request 12 stores the value from wValue at the address in wIndex, while request 13 takes its
// address from wValue. That is why 9 changes places between the calls. After the reset the byte
// reads 0xFF instead of the stored 0x77.
TEST(Board, FirmwareStateLastsUntilReset)
{
    RedirBoard board = freshBoard();
    answerSetup(&board, {0xC0, 12, 0x77, 9, 4, 0});
    EXPECT_EQ(answerSetup(&board, {0xC0, 13, 9, 0, 4, 0}).data[0], 0x77);
    boardReset(&board.model);
    EXPECT_EQ(answerSetup(&board, {0xC0, 13, 9, 0, 4, 0}).data[0], 0xFF);
}

// An armed fault takes the next matching request only; other requests pass it by.
TEST(Board, ArmedFaultsTakeOneMatchingRequestEach)
{
    RedirBoard board = freshBoard();
    // In each entry true stands for a vendor request code and false for a string index. Code 13 is
    // armed twice, with different actions, to show that faults for the same request are used in
    // the order they were armed.
    board.armed = {{true, 13, ArmedAction::Silent},
                   {false, 2, ArmedAction::Unplug},
                   {true, 13, ArmedAction::Stall}};
    const SetupPacket readEeprom = {0xC0, 13, 5, 0, 4, 0};
    const SetupPacket product = {0x80, 6, 0x0302, 0x0409, 255, 0};
    // The order of the steps matters, since each one meets the faults that the earlier ones left.
    // Steps 3, 5 and 6 use up a fault each; the last two repeat the same requests and get normal
    // replies.
    const struct {
        SetupPacket setup;
        Outcome outcome;
    } sequence[] = {
        {{0xC0, 6, 5, 0, 4, 0}, Outcome::Reply}, // another vendor code
        {{0x80, 6, 0x030D, 0x0409, 255, 0}, Outcome::Stall}, // string 13 is no vendor request 13
        {readEeprom, Outcome::Silent},
        {{0x80, 6, 0x0301, 0x0409, 255, 0}, Outcome::Reply}, // another string index
        {product, Outcome::Unplug},
        {readEeprom, Outcome::Stall},
        {readEeprom, Outcome::Reply},
        {product, Outcome::Reply},
    };
    int step = 0;
    for (const auto &s : sequence) {
        // Several steps send the same request, so the step number is what tells them apart in a
        // failure.
        SCOPED_TRACE("step " + std::to_string(++step));
        EXPECT_EQ(answerSetup(&board, s.setup).outcome, s.outcome);
    }
    EXPECT_TRUE(board.armed.empty());
}

// The delay is returned beside the outcome, which remains a normal reply.
TEST(Board, DelayComesFromTheSettings)
{
    DeviceSettings settings = defaultSettings();
    settings.delayMs = 300;
    RedirBoard board;
    redirBoardInit(&board, 1, settings);
    Answer answer = answerSetup(&board, {0xC0, 6, 5, 0, 4, 0});
    EXPECT_EQ(answer.outcome, Outcome::Reply);
    EXPECT_EQ(answer.delayMs, 300);
}

// The line kestrova-sim writes, with the board's number as its device.
TEST(Board, LogLineHasKestrovaSimsFields)
{
    RedirBoard second;
    redirBoardInit(&second, 2, defaultSettings());
    // Request code, wLength, timeout and result are printed in decimal, wValue and wIndex as four
    // hex digits, and reply bytes as two hex digits each, separated by spaces.
    EXPECT_EQ(logLine(second, {0xC0, 8, 3, 0, 4, 0}, 4, {0, 8, 3, 0}),
              "dev=2 bmRequestType=0xc0 bRequest=8 wValue=0x0003 wIndex=0x0000 wLength=4 "
              "timeout=0 result=4 reply=00 08 03 00");
    // A transfer without data keeps its "reply=" key with nothing after it, so the line has the
    // same fields whether it succeeded or failed.
    EXPECT_EQ(logLine(freshBoard(), {0xC0, 13, 0x1234, 0xFFFF, 4, 5003}, -110, {}),
              "dev=1 bmRequestType=0xc0 bRequest=13 wValue=0x1234 wIndex=0xffff wLength=4 "
              "timeout=5003 result=-110 reply=");
}

// For a refused line, kind, board and fault are fillers that the test doesn't read. The fault
// counts only for Arm, and the board for every kind but Log.
struct CommandCase {
    const char *line;
    bool ok;
    ControlCommand::Kind kind;
    int board;
    ArmedFault fault;
};

// The line quoted, so that its spaces (and an empty line) show.
void PrintTo(const CommandCase &c, std::ostream *out) { *out << '"' << c.line << '"'; }

// The parser is told there are 3 boards, so "unplug 3" passes and "plug 4" doesn't. Codes are
// decimal and must fit in a byte: 255 is taken, 256 and 0x0d are refused. Words must match in
// case, and extra arguments are refused like missing ones.
const CommandCase commandCases[] = {
    {"plug 1", true, ControlCommand::Plug, 1, {}},
    {"unplug 3", true, ControlCommand::Unplug, 3, {}},
    {"  unplug   2 ", true, ControlCommand::Unplug, 2, {}},
    {"reset 2", true, ControlCommand::Reset, 2, {}},
    {"log", true, ControlCommand::Log, 0, {}},
    {"on 1 vendor 13 silent", true, ControlCommand::Arm, 1, {true, 13, ArmedAction::Silent}},
    {"on 2 string 2 unplug", true, ControlCommand::Arm, 2, {false, 2, ArmedAction::Unplug}},
    {"on 3 vendor 255 stall", true, ControlCommand::Arm, 3, {true, 255, ArmedAction::Stall}},
    {"", false, {}, 0, {}},
    {"plug", false, {}, 0, {}},
    {"plug 0", false, {}, 0, {}},
    {"plug 4", false, {}, 0, {}},
    {"plug -1", false, {}, 0, {}},
    {"plug 1 2", false, {}, 0, {}},
    {"plug x", false, {}, 0, {}},
    {"log 1", false, {}, 0, {}},
    {"Plug 1", false, {}, 0, {}},
    {"eject 1", false, {}, 0, {}},
    {"on 1 vendor 256 stall", false, {}, 0, {}},
    {"on 1 vendor 13", false, {}, 0, {}},
    {"on 1 vendor 13 reply", false, {}, 0, {}},
    {"on 1 config 2 stall", false, {}, 0, {}},
    {"on 1 vendor 0x0d stall", false, {}, 0, {}},
};

class Commands : public testing::TestWithParam<CommandCase> {};

TEST_P(Commands, ParseOrRefuse)
{
    const CommandCase &c = GetParam();
    ControlCommand command = {};
    std::string error;
    // An ASSERT, because the fields compared below mean nothing if the line was wrongly taken or
    // refused.
    ASSERT_EQ(parseControlCommand(c.line, 3, &command, &error), c.ok) << error;
    if (!c.ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(command.kind, c.kind);
    if (c.kind != ControlCommand::Log) {
        EXPECT_EQ(command.board, c.board);
    }
    if (c.kind == ControlCommand::Arm) {
        EXPECT_EQ(command.fault.vendor, c.fault.vendor);
        EXPECT_EQ(command.fault.code, c.fault.code);
        EXPECT_EQ(command.fault.action, c.fault.action);
    }
}

// No name function is passed here: the lines contain spaces and signs that a test name can't have.
// GoogleTest numbers the rows, and PrintTo shows the line itself.
INSTANTIATE_TEST_SUITE_P(Control, Commands, testing::ValuesIn(commandCases));

} // namespace
