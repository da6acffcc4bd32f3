// The simulators' shared parts without a bus: the option syntax (sim_options) and what a
// simulated device answers, faults and delays included (device_answer).
#include <errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_answer.h"
#include "parse_sim_options.h"
#include "sim_options.h"

namespace {

// Checks the option parser and the simulated device's answers by calling them directly. The option
// tests feed argument lists or single lines to the parsers and compare the settings, the error
// text or the escaped output with fixed expectations. The device tests build a DeviceSettings,
// reset a BoardModel and hand both to answerControl with a SetupPacket, then check what comes
// back. A result of zero or more is a byte count and a negative one a negated errno value. The
// table tests start each row from fresh options or a freshly reset board, so rows can be added or
// reordered freely.
struct FaultCase {
    std::vector<std::string> args;
    Fault fault;
    int value;
    const char *name; // faultName of board 1
};

// Each row must parse without error and leave its kind and number in boards[0], which is board 1
// on the command line. faultName must then turn that pair back into the option's own text, so
// "errno=EIO" is stored as the platform's EIO number but printed by its symbol.
TEST(SimOptions, FaultKindsAndTheirValues)
{
    // The rows mix the three spellings: value as the next word, value after '=', and a --board
    // override. 64 and 255 are the highest accepted lengths, since 65 and 256 are refused in the
    // next test. In the last row the override replaces the general fault, so both kind and value
    // go back to none and 0.
    const FaultCase cases[] = {
        {{"--fault", "stall-vendor"}, Fault::StallVendor, 0, "stall-vendor"},
        {{"--fault=no-open"}, Fault::NoOpen, 0, "no-open"},
        {{"--board", "1:fault=read-only"}, Fault::ReadOnly, 0, "read-only"},
        {{"--fault", "reply-length=0"}, Fault::ReplyLength, 0, "reply-length=0"},
        {{"--fault", "reply-length=64"}, Fault::ReplyLength, 64, "reply-length=64"},
        {{"--fault", "string-blength=255"}, Fault::StringBLength, 255, "string-blength=255"},
        {{"--fault", "string-type=2"}, Fault::StringType, 2, "string-type=2"},
        {{"--fault", "errno=EIO"}, Fault::Errno, EIO, "errno=EIO"},
        {{"--fault", "errno=ENODEV"}, Fault::Errno, ENODEV, "errno=ENODEV"},
        {{"--fault", "errno=EOVERFLOW"}, Fault::Errno, EOVERFLOW, "errno=EOVERFLOW"},
        {{"--fault", "errno=EPROTO"}, Fault::Errno, EPROTO, "errno=EPROTO"},
        {{"--fault", "errno=EINTR"}, Fault::Errno, EINTR, "errno=EINTR"},
        // The board's value is split at its first '=' only.
        {{"--board", "1:fault=reply-length=3"}, Fault::ReplyLength, 3, "reply-length=3"},
        {{"--fault", "errno=EIO", "--board", "1:fault=none"}, Fault::None, 0, "none"},
    };
    for (const FaultCase &test : cases) {
        SimOptions options;
        std::string joined;
        for (const std::string &arg : test.args)
            joined += arg + " ";
        // The rows have no label, so the whole command line goes into the trace to tell a failing
        // one apart.
        SCOPED_TRACE(joined);
        // ASSERT_EQ leaves the test function, so a row that does not parse also ends the rows
        // after it. The EXPECT checks below let the loop go on.
        ASSERT_EQ(parse(test.args, &options), "");
        EXPECT_EQ(options.boards[0].fault, test.fault);
        EXPECT_EQ(options.boards[0].faultValue, test.value);
        EXPECT_EQ(faultName(options.boards[0]), test.name);
    }
}

// Only the presence of an error text is checked here, not its wording. parse() itself checks that
// the returned flag agrees with that text.
TEST(SimOptions, RefusesBadCommandLines)
{
    // Some rows lie one past a limit: 65 after 64, 256 after 255, and "--vid 10000", which is read
    // as hex and is 65536, one more than 16 bits hold. Others lack a value, give one to a fault
    // that takes none, or use an errno name in the wrong case. In "1:fault=reply-length=4=5" the
    // length left after splitting is "4=5", which is not a number.
    const std::vector<std::string> refused[] = {
        {"--fault", "reply-length=65"},
        {"--fault", "reply-length"},
        {"--fault", "reply-length="},
        {"--fault", "reply-length=-1"},
        {"--fault", "string-blength=256"},
        {"--fault", "string-type=x"},
        {"--fault", "errno=EAGAIN"},
        {"--fault", "errno=eio"},
        {"--fault", "errno"},
        {"--fault", "no-open=1"},
        {"--fault", "read-only=1"},
        {"--fault", "stall-vendor="},
        {"--board", "1:fault=reply-length=4=5"},
        {"--delay", "60001"},
        {"--delay", "-5"},
        {"--delay", ""},
        {"--board", "1:delay=1.5"},
        {"--log", ""},
        {"--counts="},
        {"--control", ""},
        {"--vid", "0x"},
        {"--vid", "10000"},
        {"--pid", "0X1_"},
    };
    for (const std::vector<std::string> &args : refused) {
        SimOptions options;
        // The "--counts=" row has a single word, so args[1] may be read only after the size check.
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        EXPECT_NE(parse(args, &options), "");
    }
}

// General options reach both boards, and a --board override changes only the fields it names.
// Board 2 gets its own delay and vid but still takes the general pid, although --pid comes after
// the override on the line.
TEST(SimOptions, DelayIdsAndControlPipe)
{
    SimOptions options;
    ASSERT_EQ(parse({"--boards", "2", "--delay", "250", "--board", "2:delay=0,vid=0X1d6b", "--pid",
                     "000005dd", "--control", "ctl"},
                    &options),
              "");
    EXPECT_EQ(options.boards[0].delayMs, 250);
    EXPECT_EQ(options.boards[1].delayMs, 0);
    // No --vid is given, so board 1 shows the default. Board 2's value shows that a capital "0X"
    // prefix is accepted, and the pid below that leading zeros are too: "000005dd" is 0x05DD.
    EXPECT_EQ(options.boards[0].vid, 0x16C0u);
    EXPECT_EQ(options.boards[1].vid, 0x1D6Bu);
    EXPECT_EQ(options.boards[1].pid, 0x05DDu);
    EXPECT_EQ(options.controlPath, "ctl");
}

// Text is stored raw and escaped only when a message repeats it, so a control character in an
// argument cannot act on the terminal through the error text. The doubled backslashes in the
// expected strings stand for one printed backslash.
TEST(SimOptions, DiagnosticsEscapeWhatTheyEcho)
{
    SimOptions options;
    EXPECT_EQ(parse({"--board", "1:product=\x1b[31m\nA\"\\"}, &options), "");
    EXPECT_EQ(options.boards[0].product, "\x1b[31m\nA\"\\"); // kept as given
    EXPECT_EQ(parse({"--vid", "\x1b]0;x\a"}, &options), "bad value '\\x1b]0;x\\x07' for vid");
    EXPECT_EQ(parse({"--\n"}, &options), "unknown option '--\\x0a'");
}

// Control characters, DEL and bytes from 0x80 up become \x with two lowercase hex digits; a double
// quote or a backslash gets a backslash in front. Escaping the backslash too keeps a typed "\x0a"
// distinct from an escaped newline.
TEST(SimOptions, EscapeText)
{
    // Where plain char is signed, 0x80 and 0xff are negative numbers. Their row would catch a
    // sign-extended result such as ffffff80 in place of two digits.
    const struct {
        const char *text;
        const char *escaped;
    } cases[] = {
        {"Kestrova USB", "Kestrova USB"},
        {"A\x1b[31m\nVID", "A\\x1b[31m\\x0aVID"},
        {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
        {"\x7f\x80\xff\t", "\\x7f\\x80\\xff\\x09"},
        {"", ""},
    };
    for (const auto &test : cases)
        EXPECT_EQ(escapeText(test.text), test.escaped) << test.text;
}

// A line is the lowercase word, exactly one space and a board number from 1 up, with nothing after
// it. A trailing space or a doubled one is enough to refuse it.
TEST(SimOptions, ControlLines)
{
    // In refused rows the plug and board columns are not compared; only a non-empty error is
    // required. The parser is given no board count, so "plug 12" passes here and a check that the
    // board exists has to happen elsewhere.
    const struct {
        const char *line;
        bool ok;
        bool plug;
        int board;
    } cases[] = {
        {"unplug 1", true, false, 1}, {"plug 12", true, true, 12},  {"plug", false, false, 0},
        {"plug 0", false, false, 0},  {"plug 1 ", false, false, 0}, {"plug -1", false, false, 0},
        {"Plug 1", false, false, 0},  {"", false, false, 0},        {"unplug  1", false, false, 0},
    };
    for (const auto &test : cases) {
        HotPlugCommand command = {false, 0};
        std::string error;
        EXPECT_EQ(parseHotPlugLine(test.line, &command, &error), test.ok) << test.line;
        if (test.ok) {
            EXPECT_EQ(command.plug, test.plug) << test.line;
            EXPECT_EQ(command.board, test.board) << test.line;
        } else {
            EXPECT_NE(error, "") << test.line;
        }
    }
}

// Request type bytes for the device as recipient: bit 7 means device to host, and 0x40 added to it
// marks a vendor request, which makes 0xC0.
const int VENDOR_IN = 0xC0;
const int STANDARD_IN = 0x80;
// The values are request type, request, value, index, length asked and the host's time limit in
// milliseconds. This one reads analog channel 5 and asks for 4 bytes.
const SetupPacket READ_ANALOG_5 = {VENDOR_IN, 6, 5, 0, 4, 5000};
// The high byte of 0x0302 is the string descriptor type 3 and the low byte is string index 2;
// 0x0409 is the language, US English.
const SetupPacket PRODUCT_STRING = {STANDARD_IN, 6, 0x0302, 0x0409, 255, 1000};
// String index 0 is special in USB: it returns the list of supported languages instead of a text,
// so it needs no language in the index field.
const SetupPacket LANGUAGE_LIST = {STANDARD_IN, 6, 0x0300, 0, 255, 1000};

// Everything not passed keeps its DeviceSettings default. Fault::None with a delay therefore gives
// a healthy but slow device.
DeviceSettings withFault(Fault fault, int value = 0, int delayMs = 0)
{
    DeviceSettings settings;
    settings.fault = fault;
    settings.faultValue = value;
    settings.delayMs = delayMs;
    return settings;
}

// "Kestrova32 DAQ" as a string descriptor: 14 characters in UTF-16LE after the header.
std::vector<unsigned char> productDescriptor(unsigned char bLength, unsigned char type)
{
    // The two header bytes come from the caller so that a test can expect a false one. The real
    // size does not follow them: it stays 2 + 14 * 2 = 30 bytes even when bLength says 7.
    std::vector<unsigned char> descriptor = {bLength, type};
    for (char c : std::string("Kestrova32 DAQ")) {
        descriptor.push_back(static_cast<unsigned char>(c));
        descriptor.push_back(0);
    }
    return descriptor;
}

// On a failure, result is negative and data is empty. delayMs is expected even when the request
// times out, because the caller still has to let that time pass.
struct AnswerCase {
    const char *label;
    DeviceSettings settings;
    SetupPacket setup;
    int result;
    std::vector<unsigned char> data;
    int delayMs;
};

// Covers three outcomes: a reply that is altered but delivered, a transfer that fails with an
// errno value, and a delay weighed against the host's limit.
TEST(DeviceAnswer, FaultsAndDelays)
{
    // After a reset, channel K reads 0x10 + 0x20 * K, so channel 5 gives 0x10 + 0xA0 = 0xB0. The
    // next two bytes match the request number 6 and the channel 5.
    const std::vector<unsigned char> analog5 = {0xB0, 6, 5, 0};
    // A forced reply length is measured against the length asked: 6 of 8 is padded with zeros, but
    // 5 of 4 is an overflow with no data. A delay equal to the limit already counts as late, as
    // with 1000 against 1000, while a limit of 0 means no timeout here, so 9000 ms still succeeds.
    // Cutting a string to 4 bytes leaves its header at 30, which is how a host learns the full
    // size.
    const AnswerCase cases[] = {
        {"healthy", DeviceSettings(), READ_ANALOG_5, 4, analog5, 0},
        {"short reply", withFault(Fault::ReplyLength, 1), READ_ANALOG_5, 1, {0xB0}, 0},
        {"empty reply", withFault(Fault::ReplyLength, 0), READ_ANALOG_5, 0, {}, 0},
        {"reply padded to the length asked",
         withFault(Fault::ReplyLength, 6),
         {VENDOR_IN, 6, 5, 0, 8, 5000},
         6,
         {0xB0, 6, 5, 0, 0, 0},
         0},
        {"reply longer than asked",
         withFault(Fault::ReplyLength, 5),
         READ_ANALOG_5,
         -EOVERFLOW,
         {},
         0},
        {"errno", withFault(Fault::Errno, EPROTO), READ_ANALOG_5, -EPROTO, {}, 0},
        {"errno spares strings", withFault(Fault::Errno, EIO), PRODUCT_STRING, 30,
         productDescriptor(30, 3), 0},
        {"stall", withFault(Fault::StallVendor), READ_ANALOG_5, -EPIPE, {}, 0},
        {"no answer", withFault(Fault::NoAnswer), READ_ANALOG_5, -ETIMEDOUT, {}, 0},
        {"bLength lies", withFault(Fault::StringBLength, 7), PRODUCT_STRING, 30,
         productDescriptor(7, 3), 0},
        {"bDescriptorType lies", withFault(Fault::StringType, 2), PRODUCT_STRING, 30,
         productDescriptor(30, 2), 0},
        {"the language list tells the truth",
         withFault(Fault::StringType, 2),
         LANGUAGE_LIST,
         4,
         {4, 3, 0x09, 0x04},
         0},
        {"string cut to wLength",
         DeviceSettings(),
         {STANDARD_IN, 6, 0x0302, 0x0409, 4, 1000},
         4,
         {30, 3, 'K', 0},
         0},
        {"delay", withFault(Fault::None, 0, 40), READ_ANALOG_5, 4, analog5, 40},
        {"delay up to the host's limit times out",
         withFault(Fault::None, 0, 1000),
         PRODUCT_STRING,
         -ETIMEDOUT,
         {},
         1000},
        {"delay on a URB (the host keeps time)",
         withFault(Fault::None, 0, 9000),
         {VENDOR_IN, 6, 5, 0, 4, 0},
         4,
         analog5,
         9000},
        {"unknown vendor request", DeviceSettings(), {VENDOR_IN, 14, 0, 0, 4, 5000}, -EPIPE, {}, 0},
        {"vendor OUT request", DeviceSettings(), {0x40, 6, 5, 0, 0, 5000}, -EPIPE, {}, 0},
        {"device descriptor",
         DeviceSettings(),
         {STANDARD_IN, 6, 0x0100, 0, 8, 5000},
         8,
         {18, 1, 0x10, 0x01, 0xFF, 0, 0, 8},
         0},
    };
    for (const AnswerCase &test : cases) {
        SCOPED_TRACE(test.label);
        BoardModel board;
        // Requests can change the board, so without a reset one row's write could show up in the
        // next row's reading.
        boardReset(&board);
        ControlAnswer answer = answerControl(test.settings, &board, test.setup);
        EXPECT_EQ(answer.result, test.result);
        EXPECT_EQ(answer.data, test.data);
        EXPECT_EQ(answer.delayMs, test.delayMs);
    }
}

// --no-answer-request: that vendor request alone goes unanswered, for good where the host
// keeps time itself.
TEST(DeviceAnswer, UnansweredRequest)
{
    DeviceSettings settings;
    settings.unansweredRequests = {13};
    BoardModel board;
    boardReset(&board);
    // The limit of 0 leaves timekeeping to the host, so the answer must also say that it will
    // never come; result alone could not tell that from an ordinary timeout.
    ControlAnswer answer = answerControl(settings, &board, {VENDOR_IN, 13, 5, 0, 4, 0});
    EXPECT_TRUE(answer.never);
    EXPECT_EQ(answer.result, -ETIMEDOUT);
    answer = answerControl(settings, &board, READ_ANALOG_5);
    EXPECT_FALSE(answer.never);
    EXPECT_EQ(answer.result, 4);
    // The low byte of 0x030D is 13, the same number as the unanswered request, but here it is a
    // string index. The device has no such string, so it stalls.
    answer = answerControl(settings, &board, {STANDARD_IN, 6, 0x030D, 0x0409, 255, 1000});
    EXPECT_FALSE(answer.never); // string 13, not request 13
    EXPECT_EQ(answer.result, -EPIPE);
}

// A request that times out for lateness has still reached the board, as on a real device.
TEST(DeviceAnswer, LateRequestStillActs)
{
    BoardModel board;
    boardReset(&board);
    // Request 1 writes the byte in the index field, 0x5A, to the port in the value field, 2. The
    // delay of 5000 equals the limit of 5000, so the host sees a timeout.
    ControlAnswer answer =
        answerControl(withFault(Fault::None, 0, 5000), &board, {VENDOR_IN, 1, 2, 0x5A, 4, 5000});
    EXPECT_EQ(answer.result, -ETIMEDOUT);
    // The write has happened although the host was told of a failure, so a timeout does not prove
    // that a request had no effect.
    EXPECT_EQ(board.ports[2], 0x5A);
}

} // namespace

namespace {

// The standard requests of chapter 9, on the board as a full-speed vendor-class device: one
// configuration, interface 0 with one alternate setting, endpoint 0 only, bus-powered, no
// remote wakeup. Each case starts in configuration `before` and ends in `after`.
struct StandardCase {
    const char *label;
    // 0 is the not configured state and 1 the only real configuration.
    int before;
    SetupPacket setup;
    int result;
    std::vector<unsigned char> data;
    // Equal to `before` in all refused rows: a stalled request must leave the configuration alone.
    int after;
};

// Uses the answerControl form that also takes a UsbDeviceState, because the configuration is kept
// there and not in the BoardModel.
TEST(DeviceAnswer, StandardRequests)
{
    // The direction is combined with the recipient by OR, so IN | INTERFACE is 0x81 and OUT |
    // ENDPOINT is 0x02. The standard type adds no bits.
    const int OUT = 0x00, IN = 0x80, INTERFACE = 0x01, ENDPOINT = 0x02;
    // Refusals are stalls, reported as -EPIPE. Interface requests need configuration 1, while
    // device and endpoint 0 status are answered in both states. Index 0x80 is still endpoint 0,
    // only in the IN direction, whereas 0x81 is endpoint 1 and is refused. Extra fields must be
    // zero where the request gives them no meaning, so a status request with value 1 stalls.
    const StandardCase cases[] = {
        {"device status", 1, {IN, 0, 0, 0, 2, 1000}, 2, {0, 0}, 1},
        {"device status while not configured", 0, {IN, 0, 0, 0, 2, 1000}, 2, {0, 0}, 0},
        {"device status cut to wLength", 1, {IN, 0, 0, 0, 1, 1000}, 1, {0}, 1},
        {"device status with a wValue", 1, {IN, 0, 1, 0, 2, 1000}, -EPIPE, {}, 1},
        {"device status as an OUT request", 1, {OUT, 0, 0, 0, 0, 1000}, -EPIPE, {}, 1},
        {"interface 0 status", 1, {IN | INTERFACE, 0, 0, 0, 2, 1000}, 2, {0, 0}, 1},
        {"interface 0 status while not configured",
         0,
         {IN | INTERFACE, 0, 0, 0, 2, 1000},
         -EPIPE,
         {},
         0},
        {"interface 1 status", 1, {IN | INTERFACE, 0, 0, 1, 2, 1000}, -EPIPE, {}, 1},
        {"endpoint 0 status", 1, {IN | ENDPOINT, 0, 0, 0x00, 2, 1000}, 2, {0, 0}, 1},
        {"endpoint 0 IN status", 0, {IN | ENDPOINT, 0, 0, 0x80, 2, 1000}, 2, {0, 0}, 0},
        {"endpoint 1 status", 1, {IN | ENDPOINT, 0, 0, 0x81, 2, 1000}, -EPIPE, {}, 1},
        {"other recipient's status", 1, {IN | 0x03, 0, 0, 0, 2, 1000}, -EPIPE, {}, 1},
        {"clear endpoint 0 halt", 1, {OUT | ENDPOINT, 1, 0, 0x80, 0, 1000}, 0, {}, 1},
        {"clear endpoint 1 halt", 1, {OUT | ENDPOINT, 1, 0, 0x01, 0, 1000}, -EPIPE, {}, 1},
        {"clear remote wakeup", 1, {OUT, 1, 1, 0, 0, 1000}, -EPIPE, {}, 1},
        {"set remote wakeup", 1, {OUT, 3, 1, 0, 0, 1000}, -EPIPE, {}, 1},
        {"set test mode", 1, {OUT, 3, 2, 0x0100, 0, 1000}, -EPIPE, {}, 1},
        {"halt endpoint 0", 1, {OUT | ENDPOINT, 3, 0, 0, 0, 1000}, -EPIPE, {}, 1},
        {"interface feature", 1, {OUT | INTERFACE, 3, 0, 0, 0, 1000}, -EPIPE, {}, 1},
        {"get configuration", 1, {IN, 8, 0, 0, 1, 1000}, 1, {1}, 1},
        {"get configuration while not configured", 0, {IN, 8, 0, 0, 1, 1000}, 1, {0}, 0},
        {"set configuration 1", 0, {OUT, 9, 1, 0, 0, 1000}, 0, {}, 1},
        {"set configuration 0", 1, {OUT, 9, 0, 0, 0, 1000}, 0, {}, 0},
        {"set configuration 2", 1, {OUT, 9, 2, 0, 0, 1000}, -EPIPE, {}, 1},
        {"set configuration with data", 0, {OUT, 9, 1, 0, 1, 1000}, -EPIPE, {}, 0},
        {"get interface", 1, {IN | INTERFACE, 10, 0, 0, 1, 1000}, 1, {0}, 1},
        {"get interface while not configured",
         0,
         {IN | INTERFACE, 10, 0, 0, 1, 1000},
         -EPIPE,
         {},
         0},
        {"get interface 1", 1, {IN | INTERFACE, 10, 0, 1, 1, 1000}, -EPIPE, {}, 1},
        {"set alternate setting 0", 1, {OUT | INTERFACE, 11, 0, 0, 0, 1000}, 0, {}, 1},
        {"set alternate setting 1", 1, {OUT | INTERFACE, 11, 1, 0, 0, 1000}, -EPIPE, {}, 1},
        {"set interface while not configured",
         0,
         {OUT | INTERFACE, 11, 0, 0, 0, 1000},
         -EPIPE,
         {},
         0},
        {"set address", 1, {OUT, 5, 7, 0, 0, 1000}, -EPIPE, {}, 1},
        {"set descriptor", 1, {OUT, 7, 0x0100, 0, 0, 1000}, -EPIPE, {}, 1},
        {"synch frame", 1, {IN | ENDPOINT, 12, 0, 0x81, 2, 1000}, -EPIPE, {}, 1},
        {"no device qualifier (full speed only)", 1, {IN, 6, 0x0600, 0, 10, 1000}, -EPIPE, {}, 1},
    };
    for (const StandardCase &test : cases) {
        SCOPED_TRACE(test.label);
        BoardModel board;
        boardReset(&board);
        UsbDeviceState usb;
        // Must be set before the call, since the answer depends on it; the same object is read
        // again below to see whether the request changed it.
        usb.configuration = test.before;
        ControlAnswer answer = answerControl(DeviceSettings(), &board, &usb, test.setup);
        EXPECT_EQ(answer.result, test.result);
        EXPECT_EQ(answer.data, test.data);
        EXPECT_EQ(usb.configuration, test.after);
    }
}

// The faults of vendor requests leave the standard requests alone; a device that answers
// nothing answers none of them, and a late one is late with them too.
TEST(DeviceAnswer, StandardRequestsUnderFaults)
{
    const SetupPacket status = {0x80, 0, 0, 0, 2, 1000};
    // The 30 ms delay is below the 1000 ms limit, so both status bytes still arrive. No-answer
    // times out with a delay of 0: the timeout does not come from a delay setting.
    const struct {
        const char *label;
        DeviceSettings settings;
        int result;
        int delayMs;
    } cases[] = {
        {"stall-vendor", withFault(Fault::StallVendor), 2, 0},
        {"errno", withFault(Fault::Errno, EIO), 2, 0},
        {"no-strings", withFault(Fault::NoStrings), 2, 0},
        {"no-answer", withFault(Fault::NoAnswer), -ETIMEDOUT, 0},
        {"delay", withFault(Fault::None, 0, 30), 2, 30},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.label);
        BoardModel board;
        boardReset(&board);
        // Left at its default configuration, which does not matter here because device status is
        // answered whether or not the device is configured.
        UsbDeviceState usb;
        ControlAnswer answer = answerControl(test.settings, &board, &usb, status);
        EXPECT_EQ(answer.result, test.result);
        EXPECT_EQ(answer.delayMs, test.delayMs);
    }
}

} // namespace
