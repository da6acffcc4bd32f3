// Inputs driven from outside: the --analog and --input syntax, the value of each signal at
// known times, and the readings a vendor request gets from them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "device_answer.h"
#include "parse_sim_options.h"
#include "sim_options.h"

namespace {

// Checks driven inputs in three stages: the option text becomes a BoardSignal, boardSignalValue
// turns that signal and a time in seconds into a byte, and answerControl returns such bytes in its
// replies. The first two stages use parameterized tests, where each table row is a test of its
// own, so one bad row does not hide the others. Times are passed in explicitly, which keeps the
// expected values exact; only the tests that go through answerControl depend on when a request is
// made.
struct ShapeCase {
    const char *text;
    BoardSignal signal; // kind, period, rate, low, high, seed
};

// GoogleTest finds PrintTo through the argument's namespace, so it must stay beside its type.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const ShapeCase &test, std::ostream *out) { *out << test.text; }

class GoodShape : public testing::TestWithParam<ShapeCase> {};

// The signal starts zeroed, so a field that the parser leaves alone compares as 0. The rate is not
// compared, as these shapes do not use it.
TEST_P(GoodShape, Parses)
{
    const ShapeCase &test = GetParam();
    BoardSignal signal = {};
    std::string error;
    ASSERT_TRUE(parseSignalShape(test.text, &signal, &error)) << error;
    EXPECT_EQ(signal.kind, test.signal.kind);
    EXPECT_DOUBLE_EQ(signal.period, test.signal.period);
    EXPECT_EQ(signal.low, test.signal.low);
    EXPECT_EQ(signal.high, test.signal.high);
    EXPECT_EQ(signal.seed, test.signal.seed);
}

// A constant is stored with low and high both set to its value. LOW equal to HIGH is allowed,
// 86400 is the longest period accepted, and a noise shape without a seed gets seed 0.
INSTANTIATE_TEST_SUITE_P(
    Signals, GoodShape,
    testing::Values(ShapeCase{"const:0", {SIGNAL_CONST, 0, 0, 0, 0, 0}},
                    ShapeCase{"const:255", {SIGNAL_CONST, 0, 0, 255, 255, 0}},
                    ShapeCase{"sine:2:0:255", {SIGNAL_SINE, 2, 0, 0, 255, 0}},
                    ShapeCase{"sine:0.25:10:20", {SIGNAL_SINE, 0.25, 0, 10, 20, 0}},
                    ShapeCase{"square:1.5:7:7", {SIGNAL_SQUARE, 1.5, 0, 7, 7, 0}},
                    ShapeCase{"ramp:86400:0:255", {SIGNAL_RAMP, 86400, 0, 0, 255, 0}},
                    ShapeCase{"noise:5:9", {SIGNAL_NOISE, 0, 0, 5, 9, 0}},
                    ShapeCase{"noise:0:255:123456789", {SIGNAL_NOISE, 0, 0, 0, 255, 123456789}}),
    [](const testing::TestParamInfo<ShapeCase> &info) {
        // Test names may hold only letters, digits and underscores, so the index is used instead
        // of the shape text with its colons and dots.
        return "case" + std::to_string(info.index);
    });

struct RefusedCase {
    std::vector<std::string> args;
    std::string error; // kestrova-sim's message, without its prefix
};

void PrintTo(const RefusedCase &test, std::ostream *out)
{
    for (const std::string &arg : test.args)
        *out << arg << ' ';
}

class RefusedSignal : public testing::TestWithParam<RefusedCase> {};

// The whole message is compared, so a change of wording in the parser has to be repeated in this
// table.
TEST_P(RefusedSignal, NamesTheProblem)
{
    SimOptions options;
    EXPECT_EQ(parse(GetParam().args, &options), GetParam().error);
}

// The end of the message shared by all badly formed analog shapes. It must match the parser's text
// character for character.
const char SHAPES[] = "(want const:V, sine:PERIOD:LOW:HIGH, square:PERIOD:LOW:HIGH, "
                      "ramp:PERIOD:LOW:HIGH or noise:LOW:HIGH[:SEED]; values 0-255)";

// Several rows sit just past a limit: channel 8, value 256, port E and period 86401. Periods must
// be plain decimals above 0, so 0, -2 and 1e3 are all refused. A well-formed shape with LOW above
// HIGH gets its own message. In the last row parse() adds "--" right after --analog, and that word
// must not be taken as the missing value.
INSTANTIATE_TEST_SUITE_P(
    Signals, RefusedSignal,
    testing::Values(
        RefusedCase{{"--analog", "8=const:1"},
                    "analog wants K=SHAPE with K a channel from 0 to 7, not '8=const:1'"},
        RefusedCase{{"--analog", "const:1"},
                    "analog wants K=SHAPE with K a channel from 0 to 7, not 'const:1'"},
        RefusedCase{{"--analog", "0=const:256"},
                    std::string("analog 0: bad signal 'const:256' ").append(SHAPES)},
        RefusedCase{{"--analog", "0=sine:0:0:255"},
                    std::string("analog 0: bad signal 'sine:0:0:255' ").append(SHAPES)},
        RefusedCase{{"--analog", "1=sine:2:0"},
                    std::string("analog 1: bad signal 'sine:2:0' ").append(SHAPES)},
        RefusedCase{{"--analog", "1=sine:-2:0:9"},
                    std::string("analog 1: bad signal 'sine:-2:0:9' ").append(SHAPES)},
        RefusedCase{{"--analog", "1=ramp:1e3:0:9"},
                    std::string("analog 1: bad signal 'ramp:1e3:0:9' ").append(SHAPES)},
        RefusedCase{{"--analog", "1=square:86401:0:9"},
                    std::string("analog 1: bad signal 'square:86401:0:9' ").append(SHAPES)},
        RefusedCase{{"--analog", "2=noise:1:2:3:4"},
                    std::string("analog 2: bad signal 'noise:1:2:3:4' ").append(SHAPES)},
        RefusedCase{{"--analog", "2=triangle:1:0:9"},
                    std::string("analog 2: bad signal 'triangle:1:0:9' ").append(SHAPES)},
        RefusedCase{{"--analog", "3=ramp:1:200:100"},
                    "analog 3: LOW above HIGH in 'ramp:1:200:100'"},
        RefusedCase{{"--board", "1:analog=9=const:1"},
                    "analog wants K=SHAPE with K a channel from 0 to 7, not '9=const:1'"},
        RefusedCase{{"--input", "E=counter:10"},
                    "input wants P=counter:HZ with P a port from A to D, not 'E=counter:10'"},
        RefusedCase{{"--input", "A=counter:0"},
                    "input A: bad signal 'counter:0' (want counter:HZ, HZ above 0 and at most "
                    "1000000)"},
        RefusedCase{{"--input", "A=sine:1:0:9"},
                    "input A: bad signal 'sine:1:0:9' (want counter:HZ, HZ above 0 and at most "
                    "1000000)"},
        RefusedCase{{"--analog", "0=const:\x1b"},
                    std::string("analog 0: bad signal 'const:\\x1b' ").append(SHAPES)},
        RefusedCase{{"--analog"}, "--analog needs a value"}),
    [](const testing::TestParamInfo<RefusedCase> &info) {
        return "case" + std::to_string(info.index);
    });

// Signals are overridden channel by channel: board 2 replaces channel 0 but keeps channel 3 from
// the general options. Port letters may be lowercase and map A to D onto 0 to 3, so "a" lands in
// portSignals[0] and "D" in portSignals[3].
TEST(SimSignals, OptionsReachTheBoardsTheyName)
{
    SimOptions options;
    ASSERT_EQ(parse({"--boards", "2", "--analog", "0=sine:2:0:255", "--analog=3=const:9", "--input",
                     "a=counter:50", "--board", "2:analog=0=const:1,input=D=counter:2"},
                    &options),
              "");
    EXPECT_EQ(options.boards[0].analogSignals[0].kind, SIGNAL_SINE);
    EXPECT_EQ(options.boards[0].analogSignals[3].kind, SIGNAL_CONST);
    EXPECT_EQ(options.boards[0].analogSignals[1].kind, SIGNAL_NONE);
    EXPECT_EQ(options.boards[0].portSignals[0].kind, SIGNAL_COUNTER);
    EXPECT_DOUBLE_EQ(options.boards[0].portSignals[0].rate, 50);
    EXPECT_EQ(options.boards[0].portSignals[3].kind, SIGNAL_NONE);
    EXPECT_EQ(options.boards[1].analogSignals[0].kind, SIGNAL_CONST); // the override wins
    EXPECT_EQ(options.boards[1].analogSignals[3].kind, SIGNAL_CONST);
    EXPECT_EQ(options.boards[1].portSignals[3].kind, SIGNAL_COUNTER);
}

struct ValueCase {
    // Also used as the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *label;
    const char *shape; // an analog shape, or counter:HZ
    double seconds;
    int value;
};

void PrintTo(const ValueCase &test, std::ostream *out)
{
    *out << test.shape << " at " << test.seconds << " s";
}

// A counter belongs to the port option and is not among the analog shapes, so it is built by hand
// here and the other shapes go through the real parser.
BoardSignal signalOf(const char *shape)
{
    BoardSignal signal = {};
    std::string text = shape;
    // "counter:" is 8 characters long, and the same 8 is where the rate starts below.
    if (text.compare(0, 8, "counter:") == 0) {
        signal.kind = SIGNAL_COUNTER;
        signal.rate = std::stod(text.substr(8));
        return signal;
    }
    std::string error;
    // EXPECT is needed because ASSERT works only in functions that return void. After a failure
    // the signal is still returned.
    EXPECT_TRUE(parseSignalShape(shape, &signal, &error)) << error;
    return signal;
}

class SignalValue : public testing::TestWithParam<ValueCase> {};

TEST_P(SignalValue, AtAKnownTime)
{
    BoardSignal signal = signalOf(GetParam().shape);
    EXPECT_EQ(boardSignalValue(&signal, GetParam().seconds), GetParam().value);
}

// A ramp divides its period into HIGH - LOW + 1 equal steps: for 100 to 103 at 7.6 s of 10, 0.76 *
// 4 = 3.04 gives step 3, so 103. A square is HIGH in the first half and already LOW at exactly
// 0.5. A counter drops the fraction, so 50 Hz at 1.01 s is 50.5 and reads 50, and 0.5 Hz at 9.9 s
// reads 4.
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalValue,
    testing::Values(ValueCase{"const", "const:77", 12345.6, 77},
                    ValueCase{"sine_start", "sine:2:0:255", 0, 128}, // 127.5 rounds up
                    ValueCase{"sine_top", "sine:2:0:255", 0.5, 255},
                    ValueCase{"sine_middle_falling", "sine:2:0:255", 1.0, 128},
                    ValueCase{"sine_bottom", "sine:2:0:255", 1.5, 0},
                    ValueCase{"sine_next_period", "sine:2:0:255", 1000000.5, 255},
                    ValueCase{"sine_eighth", "sine:2:0:100", 0.25,
                              85}, // 50 + 50 * sin(pi / 4) = 85.36
                    ValueCase{"sine_narrow", "sine:4:10:20", 3, 10},
                    ValueCase{"square_first_half", "square:1:3:9", 0.1, 9},
                    ValueCase{"square_second_half", "square:1:3:9", 0.5, 3},
                    ValueCase{"square_next_period", "square:1:3:9", 7.25, 9},
                    ValueCase{"ramp_start", "ramp:1:0:255", 0, 0},
                    ValueCase{"ramp_middle", "ramp:1:0:255", 0.5, 128},
                    ValueCase{"ramp_end", "ramp:1:0:255", 0.9999, 255},
                    ValueCase{"ramp_wraps", "ramp:1:0:255", 3.0, 0},
                    ValueCase{"ramp_few_steps", "ramp:10:100:103", 7.6, 103},
                    ValueCase{"noise_one_value", "noise:42:42", 5.5, 42},
                    ValueCase{"counter_start", "counter:50", 0, 0},
                    ValueCase{"counter_counts", "counter:50", 1.01, 50},
                    ValueCase{"counter_wraps", "counter:50", 5.2, 4}, // 260 mod 256
                    ValueCase{"counter_slow", "counter:0.5", 9.9, 4}),
    [](const testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.label); });

// Noise stays in its range, changes from one microsecond to the next, and gives the same
// value for the same time and seed, another series for another seed.
TEST(SimSignals, NoiseIsUniformAndRepeatable)
{
    BoardSignal noise = signalOf("noise:10:13:7");
    BoardSignal other = signalOf("noise:10:13:8");
    int counts[4] = {0, 0, 0, 0};
    int differences = 0;
    // Four possible values over 4000 samples give about 1000 of each. The seeds and times are
    // fixed, so the counts are the same on each run.
    const int samples = 4000;
    for (int i = 0; i < samples; i++) {
        double seconds = 100 + i * 1e-6;
        int value = boardSignalValue(&noise, seconds);
        // These two must be ASSERTs: the value is used as an array index below, and only 10 to 13
        // fits counts[4].
        ASSERT_GE(value, 10);
        ASSERT_LE(value, 13);
        counts[value - 10]++;
        EXPECT_EQ(boardSignalValue(&noise, seconds), value);
        // The comparison adds 1 when the two seeds disagree.
        differences += boardSignalValue(&other, seconds) != value;
    }
    for (int count : counts) {
        // The bounds are 1000 - 400 and 1000 + 400, wide enough for a uniform series but not for
        // one that favours a single value.
        EXPECT_GT(count, samples / 4 - samples / 10);
        EXPECT_LT(count, samples / 4 + samples / 10);
    }
    // Two independent series over four values differ about three times in four, near 3000 here, so
    // more than 2000 is a loose check.
    EXPECT_GT(differences, samples / 2);
}

// What a request reads: the signal's value at the time of the request where a signal drives
// the input, the model's own reading everywhere else; a driven port reads back its counter
// whatever was written to it.
TEST(SimSignals, RequestsReadTheDrivenInputs)
{
    SimOptions options;
    ASSERT_EQ(parse({"--analog", "2=const:200", "--input", "B=counter:1000000"}, &options), "");
    // Refers into options, which therefore has to outlive each use of settings.
    const DeviceSettings &settings = options.boards[0];
    BoardModel board;
    boardReset(&board);
    const int VENDOR_IN = 0xC0;
    // Sends one vendor read and returns the first reply byte, which holds the reading. An empty
    // reply gives -1, so data[0] is not read when the EXPECT above it has already failed.
    auto result = [&](int request, int value, int index) {
        ControlAnswer answer =
            answerControl(settings, &board, {VENDOR_IN, request, value, index, 4, 5000});
        EXPECT_EQ(answer.result, 4);
        return answer.data.empty() ? -1 : answer.data[0];
    };
    EXPECT_EQ(result(6, 2, 0), 200);
    EXPECT_EQ(result(6, 3, 0), 0x10 + 0x20 * 3); // no signal: the power-on reading
    EXPECT_EQ(result(11, 0, 0), 0); // port A is not driven
    // A counter at 1 MHz moves between two reads made at different microseconds.
    std::vector<int> readings;
    // At 1 MHz the counter steps once per microsecond, so one pair of reads may fall on the same
    // value. Fifty reads, with a single difference required, avoid relying on the speed of the
    // machine.
    for (int i = 0; i < 50; i++)
        readings.push_back(result(11, 1, 0));
    bool moved = false;
    for (int reading : readings)
        moved = moved || reading != readings[0];
    EXPECT_TRUE(moved);
    // Request 1 takes the port in the value field and the byte in the index field, so this writes
    // 0x5A to port 0, which is port A.
    result(1, 0, 0x5A); // set port A: port A is not driven and keeps it
    EXPECT_EQ(result(11, 0, 0), 0x5A);
}

// Without the options nothing changes: the readings stay the model's.
TEST(SimSignals, NoSignalKeepsTheModel)
{
    BoardModel board;
    boardReset(&board);
    // A value that differs from the power-on reading 0x10 + 0x20 * 4 = 0x90, so both overwriting
    // and resetting the channel would show.
    board.analog[4] = 99;
    DeviceSettings settings;
    boardDriveInputs(&board, settings.analogSignals, settings.portSignals, 12.5);
    EXPECT_EQ(board.analog[4], 99);
    EXPECT_EQ(board.analog[0], 0x10);
    BoardSignal none = {};
    // -1 lies outside the 0 to 255 of a real value, so a caller can tell "no signal" from a signal
    // that is at 0.
    EXPECT_EQ(boardSignalValue(&none, 1.0), -1);
}

} // namespace
