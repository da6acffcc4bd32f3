// kestrova record without a board: its command line, its summary and progress lines, the CSV
// and JSON Lines text of fixed samples, and the sigrok session archive read back member by
// member.
#include <string.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_board.h"
#include "record_formats.h"
#include "record_options.h"
#include "srzip.h"

namespace {

struct Parsed {
    std::vector<std::string> args; // what the options' texts point into
    bool ok;
    std::string error;
    RecordOptions options;
};

Parsed parse(std::vector<std::string> args)
{
    Parsed parsed;
    parsed.args = std::move(args);
    std::vector<char *> argv;
    for (std::string &arg : parsed.args)
        argv.push_back(&arg[0]);
    parsed.ok = parseRecordOptions(static_cast<int>(argv.size()), argv.data(), &parsed.options,
                                   &parsed.error);
    return parsed;
}

struct OptionCase {
    const char *label;
    std::vector<std::string> args;
    unsigned analogMask;
    unsigned portMask;
    double rate;
    const char *format;
};

void PrintTo(const OptionCase &test, std::ostream *out) { *out << test.label; }

class GoodRecordLine : public testing::TestWithParam<OptionCase> {};

TEST_P(GoodRecordLine, Parses)
{
    const OptionCase &test = GetParam();
    Parsed parsed = parse(test.args);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.analogMask, test.analogMask);
    EXPECT_EQ(parsed.options.portMask, test.portMask);
    EXPECT_DOUBLE_EQ(parsed.options.rate, test.rate);
    EXPECT_STREQ(parsed.options.format->name, test.format);
}

INSTANTIATE_TEST_SUITE_P(
    Record, GoodRecordLine,
    testing::Values(
        OptionCase{"defaults", {"--rate", "100"}, 0xFF, 0, 100, "csv"},
        OptionCase{"list_and_range", {"--rate", "1", "--analog", "0,2-4,7"}, 0x9D, 0, 1, "csv"},
        OptionCase{"one_channel", {"--analog", "5", "--rate", "10000"}, 0x20, 0, 10000, "csv"},
        OptionCase{"range_of_one", {"--analog", "3-3", "--rate", "10"}, 0x08, 0, 10, "csv"},
        OptionCase{"ports_only",
                   {"--analog", "none", "--ports", "db", "--rate", "0.1"},
                   0,
                   0xA,
                   0.1,
                   "csv"},
        OptionCase{"ports_with_commas", {"--ports", "A,B", "--rate", "1"}, 0xFF, 0x3, 1, "csv"},
        OptionCase{"ports_with_commas_either_case",
                   {"--ports", "d,a,C", "--rate", "1"},
                   0xFF,
                   0xD,
                   1,
                   "csv"},
        OptionCase{
            "ports_with_some_commas", {"--ports", "AB,D", "--rate", "1"}, 0xFF, 0xB, 1, "csv"},
        OptionCase{"leading_zeros", {"--rate", "00000000000010.50"}, 0xFF, 0, 10.5, "csv"},
        OptionCase{
            "jsonl_by_name", {"--rate", "2.5", "-o", "out/run.jsonl"}, 0xFF, 0, 2.5, "jsonl"},
        OptionCase{"sr_by_name", {"--rate", "100", "--output", "run.sr"}, 0xFF, 0, 100, "sr"},
        OptionCase{"format_wins",
                   {"--rate", "100", "--format", "jsonl", "-o", "run.sr"},
                   0xFF,
                   0,
                   100,
                   "jsonl"},
        OptionCase{"sr_to_stdout", {"--rate", "20.0", "--format", "sr"}, 0xFF, 0, 20, "sr"},
        OptionCase{"lp_by_name", {"--rate", "10", "-o", "run.lp"}, 0xFF, 0, 10, "lp"},
        OptionCase{"lp_to_stdout", {"--rate", "10", "--format", "lp"}, 0xFF, 0, 10, "lp"},
        OptionCase{"influx_by_scheme",
                   {"--rate", "10", "-o", "influx://localhost/lab"},
                   0xFF,
                   0,
                   10,
                   "influx"},
        OptionCase{"influx_with_lp",
                   {"--format", "lp", "--rate", "10", "-o", "influx://127.0.0.1:8086/lab",
                    "--queue", "10000000"},
                   0xFF,
                   0,
                   10,
                   "influx"},
        OptionCase{
            "mqtt_by_scheme", {"--rate", "10", "-o", "mqtt://broker/lab/kd1"}, 0xFF, 0, 10, "mqtt"},
        OptionCase{"mqtts_with_jsonl",
                   {"--rate", "10", "--format", "jsonl", "-o", "mqtts://[::1]:8884/lab"},
                   0xFF,
                   0,
                   10,
                   "mqtts"},
        OptionCase{"everything",
                   {"--serial", "KD-0002", "--analog", "0-7", "--ports", "ABCD", "--rate", "50",
                    "--scans", "7", "--vref", "5.0", "--reconnect", "--quiet", "-o", "a.csv"},
                   0xFF,
                   0xF,
                   50,
                   "csv"}),
    [](const testing::TestParamInfo<OptionCase> &info) { return std::string(info.param.label); });

TEST(RecordOptions, TheRestOfTheFields)
{
    Parsed parsed = parse({"--serial", "KD-0002", "--rate", "50", "--scans", "7", "--vref", "5.0",
                           "--reconnect", "--quiet", "-o", "a.csv"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_STREQ(parsed.options.serial, "KD-0002");
    EXPECT_EQ(parsed.options.scans, 7);
    EXPECT_DOUBLE_EQ(parsed.options.vref, 5.0);
    EXPECT_TRUE(parsed.options.reconnect);
    EXPECT_TRUE(parsed.options.quiet);
    EXPECT_STREQ(parsed.options.output, "a.csv");
    EXPECT_FALSE(parsed.options.timing);
    parsed = parse({"--rate", "50", "--duration", "1000000000", "--timing"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_TRUE(parsed.options.timing);
    parsed = parse({"--rate", "50", "--duration", "0.5"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_DOUBLE_EQ(parsed.options.duration, 0.5);
    EXPECT_STREQ(parsed.options.output, "-");
    EXPECT_FALSE(parsed.options.reconnect);
}

struct MetricsCase {
    const char *value;
    const char *address;
    int port;
};

void PrintTo(const MetricsCase &test, std::ostream *out) { *out << test.value; }

class MetricsOption : public testing::TestWithParam<MetricsCase> {};

// A port alone is served on loopback only; another address only when it is given.
TEST_P(MetricsOption, ListensWhereItSays)
{
    Parsed parsed = parse({"--rate", "10", "--metrics", GetParam().value});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_TRUE(parsed.options.metrics);
    EXPECT_STREQ(parsed.options.metricsAddress, GetParam().address);
    EXPECT_EQ(parsed.options.metricsPort, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Record, MetricsOption,
                         testing::Values(MetricsCase{"9464", "127.0.0.1", 9464},
                                         MetricsCase{"0", "127.0.0.1", 0},
                                         MetricsCase{"0.0.0.0:9464", "0.0.0.0", 9464},
                                         MetricsCase{"192.168.10.5:65535", "192.168.10.5", 65535},
                                         MetricsCase{"127.0.0.2:1", "127.0.0.2", 1}));

TEST(RecordOptions, NoMetricsUnlessAsked)
{
    Parsed parsed = parse({"--rate", "10"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_FALSE(parsed.options.metrics);
}

// The HDF5 format, by name or by extension, to a file only. A build without libhdf5 names the
// package instead (record_without_hdf5_test.cpp).
TEST(RecordOptions, Hdf5ToAFileOnly)
{
    if (outputByName("h5")->missingPackage != nullptr)
        GTEST_SKIP() << "built without libhdf5";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--rate", "10", "-o", "run.h5"},
          std::vector<std::string>{"--rate", "10", "--format", "h5", "-o", "run.dat"},
          std::vector<std::string>{"--rate", "2.5", "-o", "run.h5", "--rotate", "1h"}}) {
        Parsed parsed = parse(args);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_STREQ(parsed.options.format->name, "h5");
    }
    Parsed toStandardOutput = parse({"--rate", "10", "--format", "h5"});
    EXPECT_FALSE(toStandardOutput.ok);
    EXPECT_EQ(toStandardOutput.error, "record: --format h5 needs -o FILE, not standard output");
}

struct RefusedCase {
    std::vector<std::string> args;
    std::string error;
};

void PrintTo(const RefusedCase &test, std::ostream *out)
{
    for (const std::string &arg : test.args)
        *out << arg << ' ';
}

class RefusedRecordLine : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRecordLine, NamesTheProblem)
{
    Parsed parsed = parse(GetParam().args);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, GetParam().error);
}

const std::string RATE = "record: --rate takes scans per second from 0.1 to 10000, not ";
const std::string ANALOG = "record: --analog takes channels 0 to 7 like 0-7, 0,2,5 or none, not ";
const std::string PORTS = "record: --ports takes letters A to D, each once, like AB, or none, not ";
const std::string SCALE =
    "record: --scale takes CH=GAIN[,OFFSET[,UNIT]] like 0=0.0195,0,V (channel 0 to 7, gain not 0), "
    "not ";
const std::string METRICS = "record: --metrics takes PORT or ADDRESS:PORT, an IPv4 address and a "
                            "port 0 to 65535, like 9464 or 0.0.0.0:9464, not ";

INSTANTIATE_TEST_SUITE_P(
    Record, RefusedRecordLine,
    testing::Values(
        RefusedCase{{}, "record: missing --rate HZ"},
        RefusedCase{{"--rate", "0.09"}, RATE + "'0.09'"},
        RefusedCase{{"--rate", "10000.5"}, RATE + "'10000.5'"},
        RefusedCase{{"--rate", "0"}, RATE + "'0'"}, RefusedCase{{"--rate", "-5"}, RATE + "'-5'"},
        RefusedCase{{"--rate", "1e3"}, RATE + "'1e3'"},
        RefusedCase{{"--rate", "100."}, RATE + "'100.'"}, RefusedCase{{"--rate", ""}, RATE + "''"},
        RefusedCase{{"--rate"}, "record: --rate needs a value"},
        RefusedCase{{"--rate", "10", "--analog", "8"}, ANALOG + "'8'"},
        RefusedCase{{"--rate", "10", "--analog", "3-1"}, ANALOG + "'3-1'"},
        RefusedCase{{"--rate", "10", "--analog", "0,"}, ANALOG + "'0,'"},
        RefusedCase{{"--rate", "10", "--analog", ""}, ANALOG + "''"},
        RefusedCase{{"--rate", "10", "--ports", "E"}, PORTS + "'E'"},
        RefusedCase{{"--rate", "10", "--ports", "AA"}, PORTS + "'AA'"},
        RefusedCase{{"--rate", "10", "--ports", ""}, PORTS + "''"},
        RefusedCase{{"--rate", "10", "--ports", "A,A"}, PORTS + "'A,A'"},
        RefusedCase{{"--rate", "10", "--ports", "a,A"}, PORTS + "'a,A'"},
        RefusedCase{{"--rate", "10", "--ports", "A,"}, PORTS + "'A,'"},
        RefusedCase{{"--rate", "10", "--ports", ",A"}, PORTS + "',A'"},
        RefusedCase{{"--rate", "10", "--ports", "A,,B"}, PORTS + "'A,,B'"},
        RefusedCase{{"--rate", "10", "--ports", "A, B"}, PORTS + "'A, B'"},
        RefusedCase{{"--rate", "10", "--ports", ","}, PORTS + "','"},
        RefusedCase{{"--rate", "10", "--analog", "none"},
                    "record: nothing to record: --analog none and no --ports"},
        RefusedCase{{"--rate", "2.5", "-o", "run.sr"},
                    "record: a sigrok session takes a whole number of scans per second, not "
                    "--rate 2.5"},
        RefusedCase{{"--rate", "10", "-o", "run.txt"},
                    "record: cannot tell the format from the name 'run.txt': end it in .csv, "
                    ".jsonl, .lp, .sr or .h5, or give --format"},
        RefusedCase{{"--rate", "10", "-o", "dir.csv/run"},
                    "record: cannot tell the format from the name 'dir.csv/run': end it in "
                    ".csv, .jsonl, .lp, .sr or .h5, or give --format"},
        RefusedCase{{"--rate", "10", "--format", "xml"},
                    "record: --format takes csv, jsonl, lp, sr or h5, not 'xml'"},
        RefusedCase{{"--rate", "10", "--duration", "1", "--scans", "5"},
                    "record: --duration and --scans exclude each other"},
        RefusedCase{{"--rate", "10", "--duration", "0"},
                    "record: --duration takes seconds above 0 (at most 1000000000), not '0'"},
        RefusedCase{{"--rate", "10", "--scans", "0"},
                    "record: --scans takes a count from 1 to 2147483647, not '0'"},
        RefusedCase{{"--rate", "10", "--scans", "2147483648"},
                    "record: --scans takes a count from 1 to 2147483647, not '2147483648'"},
        RefusedCase{{"--rate", "10", "--vref", "0"},
                    "record: --vref takes volts above 0 (at most 1000), not '0'"},
        RefusedCase{{"--rate", "10", "-o", ""}, "record: -o needs a file name"},
        RefusedCase{{"--rate", "10", "--hex"}, "record: unknown argument '--hex'"},
        RefusedCase{{"--rate", "10", "--analog", "\x1b[2J"}, ANALOG + "'\\x1b[2J'"},
        RefusedCase{{"--rate", "10", "--scale", "0=1000000000000"}, SCALE + "'0=1000000000000'"},
        RefusedCase{{"--rate", "10", "--scale", "0=1,-1000000000000"},
                    SCALE + "'0=1,-1000000000000'"},
        RefusedCase{{"--rate", "10", "-o", "amqp://broker/queue"},
                    "record: cannot send to 'amqp://broker/queue': the URLs taken are "
                    "influx://HOST[:PORT]/DATABASE, mqtt://HOST[:PORT]/TOPIC or "
                    "mqtts://HOST[:PORT]/TOPIC"},
        RefusedCase{{"--rate", "10", "-o", "influx://localhost/lab", "--format", "csv"},
                    "record: influx:// sends line protocol: leave out --format csv, or give "
                    "--format lp"},
        RefusedCase{{"--rate", "10", "-o", "influx://localhost/"},
                    "record: influx://HOST[:PORT]/DATABASE needs a database name (printable, "
                    "without / ? #), not 'influx://localhost/'"},
        RefusedCase{{"--rate", "10", "-o", "influx://admin:secret@localhost/lab"},
                    "record: no user or password in the URL: give --user NAME and the password "
                    "in the environment variable KESTROVA_INFLUX_PASSWORD"},
        RefusedCase{{"--rate", "10", "-o", "influx://localhost/lab", "--rotate", "1h"},
                    "record: --rotate needs -o FILE, not a URL"},
        RefusedCase{{"--rate", "10", "-o", "influx://localhost/lab", "--queue", "0"},
                    "record: --queue takes a number of points from 1 to 10000000, not '0'"},
        RefusedCase{{"--rate", "10", "-o", "influx://localhost/lab", "--queue", "10000001"},
                    "record: --queue takes a number of points from 1 to 10000000, not "
                    "'10000001'"},
        RefusedCase{{"--rate", "10", "-o", "run.lp", "--queue", "100"},
                    "record: --queue is for an output to a server: -o "
                    "influx://HOST[:PORT]/DATABASE, mqtt://HOST[:PORT]/TOPIC or "
                    "mqtts://HOST[:PORT]/TOPIC"},
        RefusedCase{{"--rate", "10", "--user", "admin"},
                    "record: --user is for an output to a server: -o "
                    "influx://HOST[:PORT]/DATABASE, mqtt://HOST[:PORT]/TOPIC or "
                    "mqtts://HOST[:PORT]/TOPIC"},
        RefusedCase{{"--rate", "10", "--tls-ca", "ca.pem"},
                    "record: --tls-ca is for an output to a server: -o "
                    "influx://HOST[:PORT]/DATABASE, mqtt://HOST[:PORT]/TOPIC or "
                    "mqtts://HOST[:PORT]/TOPIC"},
        RefusedCase{{"--rate", "10", "-o", "influx://localhost/lab", "--tls-ca", "ca.pem"},
                    "record: --tls-ca is for mqtts://HOST[:PORT]/TOPIC"},
        RefusedCase{{"--rate", "10", "-o", "mqtt://localhost/lab", "--tls-ca", "ca.pem"},
                    "record: --tls-ca is for mqtts://HOST[:PORT]/TOPIC"},
        RefusedCase{{"--rate", "10", "-o", "mqtts://localhost/lab", "--tls-ca", "/none/ca.pem"},
                    "record: --tls-ca: cannot read '/none/ca.pem': No such file or directory"},
        RefusedCase{{"--rate", "10", "-o", "mqtt://localhost/lab", "--format", "csv"},
                    "record: mqtt:// sends line protocol or JSON Lines: leave out --format csv, "
                    "or give --format lp or jsonl"},
        RefusedCase{{"--rate", "10", "-o", "mqtts://localhost/lab", "--format", "sr"},
                    "record: mqtts:// sends line protocol or JSON Lines: leave out --format sr, "
                    "or give --format lp or jsonl"},
        RefusedCase{{"--rate", "10", "-o", "mqtt://localhost/lab/#"},
                    "record: mqtt://HOST[:PORT]/TOPIC needs a topic (printable, without + or #, "
                    "not starting with $), not 'mqtt://localhost/lab/#'"},
        RefusedCase{{"--rate", "10", "-o", "mqtt://admin:secret@localhost/lab"},
                    "record: no user or password in the URL: give --user NAME and the password "
                    "in the environment variable KESTROVA_MQTT_PASSWORD"},
        RefusedCase{{"--rate", "10", "-o", "mqtt://localhost/lab", "--user", "a\tb"},
                    "record: --user takes a name of printable characters, not 'a\\x09b'"},
        RefusedCase{{"--rate", "10", "-o", "influx://localhost/lab", "--user", "a:b"},
                    "record: --user takes a name of printable characters without ':', not "
                    "'a:b'"},
        RefusedCase{{"--rate", "10", "--metrics", ""}, METRICS + "''"},
        RefusedCase{{"--rate", "10", "--metrics", "65536"}, METRICS + "'65536'"},
        RefusedCase{{"--rate", "10", "--metrics", "-1"}, METRICS + "'-1'"},
        RefusedCase{{"--rate", "10", "--metrics", "localhost:9464"}, METRICS + "'localhost:9464'"},
        RefusedCase{{"--rate", "10", "--metrics", "1.2.3:80"}, METRICS + "'1.2.3:80'"},
        RefusedCase{{"--rate", "10", "--metrics", "1.2.3.4.5:80"}, METRICS + "'1.2.3.4.5:80'"},
        RefusedCase{{"--rate", "10", "--metrics", "256.0.0.1:80"}, METRICS + "'256.0.0.1:80'"},
        RefusedCase{{"--rate", "10", "--metrics", "1..2.3:80"}, METRICS + "'1..2.3:80'"},
        RefusedCase{{"--rate", "10", "--metrics", "1.2.3.4:"}, METRICS + "'1.2.3.4:'"},
        RefusedCase{{"--rate", "10", "--metrics", ":9464"}, METRICS + "':9464'"},
        RefusedCase{{"--rate", "10", "--metrics", "[::1]:9464"}, METRICS + "'[::1]:9464'"},
        RefusedCase{{"--rate", "10", "--metrics"}, "record: --metrics needs a value"}),
    [](const testing::TestParamInfo<RefusedCase> &info) {
        return "case" + std::to_string(info.index);
    });

TEST(RecordLines, TimingLine)
{
    kestrova_scan_report report;
    KESTROVA_SIZED_INIT(report);
    report.late_p50_ns = 61400;
    report.late_p99_ns = 152499;
    report.late_p999_ns = 152500;
    report.late_max_ns = 4000000;
    report.scan_p50_ns = 118000;
    report.scan_p99_ns = 240000;
    report.rate_error_ppm = -3.25;
    // 2027-01-04T10:00:00.000123Z, plus 999 ns that do not make a microsecond
    long long started = 1799056800LL * 1000000000LL + 123999;
    EXPECT_EQ(timingLine(report, started),
              "timing: lateness p50 61 us, p99 152 us, p99.9 153 us, max 4000 us; scan p50 118 "
              "us, p99 240 us; rate error -3.2 ppm; started 2027-01-04T10:00:00.000123Z");
}

TEST(RecordLines, SummaryProgressAndWarning)
{
    RecordCounts counts = {299, 3.004, 99.6, 1, 2, 1};
    EXPECT_EQ(summaryLine(counts, 100),
              "recorded 299 scans in 3.00 s at 99.6 Hz (asked 100 Hz): 1 skipped, 2 dropped, "
              "1 gaps");
    EXPECT_EQ(summaryLine({0, 0, 0, 0, 0, 0}, 0.1),
              "recorded 0 scans in 0.00 s at 0.0 Hz (asked 0.1 Hz): 0 skipped, 0 dropped, 0 gaps");
    EXPECT_EQ(progressLine(counts, -1),
              "     3.0 s        299 scans      99.6 Hz        1 skipped        2 dropped");
    EXPECT_EQ(progressLine(counts, 0.5),
              "     3.0 s        299 scans      99.6 Hz        1 skipped        2 dropped"
              "  [##########----------]  50%");
    EXPECT_NE(progressLine(counts, 1.2).find("[####################] 100%"), std::string::npos);
    EXPECT_EQ(deliveryText({2990, 120, 10, 0}), "sent 2990 points, queued 120, lost 10");
    EXPECT_EQ(rateWarning(counts, 100), ""); // within 1 %
    EXPECT_EQ(rateWarning({100, 2, 50, 0, 0, 0}, 100), ""); // nothing skipped: nothing lost
    EXPECT_EQ(rateWarning({1000, 2, 500, 1000, 0, 1}, 1000),
              "kestrova: record: warning: the board kept up with 500.0 scans per second, not the "
              "1000 asked (1000 slots skipped)");
}

kestrova_sample sample(long long slot, long long ns, unsigned flags, unsigned char base)
{
    kestrova_sample made = {};
    made.slot = slot;
    made.time_ns = ns;
    made.flags = flags;
    for (int i = 0; i < KESTROVA_SCAN_CHANNELS; i++)
        made.analog[i] = static_cast<unsigned char>(base + i);
    for (int i = 0; i < KESTROVA_SCAN_PORTS; i++)
        made.ports[i] = static_cast<unsigned char>(0xA0 + base + i);
    return made;
}

// A scan as the formats get it: its transfers took 120 us.
kestrova_scan_sample scanSample(long long slot, long long ns, unsigned flags, unsigned char base)
{
    kestrova_sample plain = sample(slot, ns, flags, base);
    kestrova_scan_sample made = {};
    made.slot = plain.slot;
    made.time_ns = plain.time_ns;
    made.end_ns = plain.time_ns + 120000;
    made.flags = plain.flags;
    memcpy(made.analog, plain.analog, sizeof made.analog);
    memcpy(made.ports, plain.ports, sizeof made.ports);
    return made;
}

TEST(RecordFormats, CsvColumnsAndValues)
{
    RecordLayout layout = recordLayout(0x25, 0x5, 0); // a0 a2 a5, ports A C
    std::string text;
    appendCsvHeader(layout, &text);
    appendCsvLine(layout, scanSample(0, 0, 0, 0), &text);
    appendCsvLine(layout, scanSample(7, 1999999999, KESTROVA_SAMPLE_LATE, 250), &text);
    EXPECT_EQ(text, "time_s,scan,a0,a2,a5,port_a,port_c\n"
                    "0.000000,0,0,2,5,160,162\n"
                    "1.999999,7,250,252,255,154,156\n");
    RecordLayout volts = recordLayout(0x3, 0, 5.0);
    text.clear();
    appendCsvHeader(volts, &text);
    kestrova_scan_sample full = scanSample(3, 12345678, 0, 0);
    full.analog[0] = 255;
    full.analog[1] = 1;
    appendCsvLine(volts, full, &text);
    EXPECT_EQ(text, "time_s,scan,a0,a1\n0.012345,3,4.9805,0.0195\n");
}

TEST(RecordFormats, CsvWithTimingEndsInEndTime)
{
    RecordLayout layout = recordLayout(0x1, 0x1, 0, true);
    std::string text;
    appendCsvHeader(layout, &text);
    appendCsvLine(layout, scanSample(2, 20000000, 0, 7), &text);
    EXPECT_EQ(text, "time_s,scan,a0,port_a,end_s\n0.020000,2,7,167,0.020120\n");
}

TEST(RecordFormats, VoltsKeepOneCountApartAtEveryReference)
{
    const struct {
        double vref;
        const char *oneCount; // raw 1
    } cases[] = {{5.0, "0.0195"}, {2.56, "0.0100"}, {0.0256, "0.00010"}, {0.0001, "0.00000039"}};
    for (const auto &test : cases) {
        RecordLayout layout = recordLayout(0x1, 0, test.vref);
        kestrova_scan_sample one = scanSample(0, 0, 0, 1);
        std::string text;
        appendCsvLine(layout, one, &text);
        EXPECT_EQ(text, std::string("0.000000,0,") + test.oneCount + "\n") << test.vref;
    }
}

TEST(RecordFormats, JsonLinesWithFlags)
{
    RecordLayout layout = recordLayout(0x3, 0x2, 0);
    const struct {
        unsigned flags;
        const char *tail;
    } cases[] = {
        {0, ""},
        {KESTROVA_SAMPLE_LATE, ", \"late\": true"},
        {KESTROVA_SAMPLE_AFTER_GAP, ", \"gap\": true"},
        {KESTROVA_SAMPLE_AFTER_GAP | KESTROVA_SAMPLE_LATE, ", \"late\": true, \"gap\": true"}};
    for (const auto &test : cases) {
        std::string text;
        appendJsonLine(layout, scanSample(5, 50002000, test.flags, 1), &text);
        EXPECT_EQ(text, std::string("{\"time_s\": 0.050002, \"end_s\": 0.050122, \"scan\": 5, "
                                    "\"analog\": [1, 2], \"ports\": [162]") +
                            test.tail + "}\n")
            << test.flags;
    }
    RecordLayout portsOnly = recordLayout(0, 0x1, 3.3);
    std::string text;
    appendJsonLine(portsOnly, scanSample(0, 0, 0, 0), &text);
    EXPECT_EQ(text, "{\"time_s\": 0.000000, \"end_s\": 0.000120, \"scan\": 0, \"analog\": [], "
                    "\"ports\": [160]}\n");
}

// A stored zip archive read back through its central directory, each member checked against
// its local header and its CRC-32.
struct Member {
    std::string name;
    std::string data;
    unsigned time; // DOS time and date, as the directory gives them
    unsigned date;
};

unsigned get16(const std::string &bytes, size_t at)
{
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

uint32_t get32(const std::string &bytes, size_t at)
{
    return get16(bytes, at) | static_cast<uint32_t>(get16(bytes, at + 2)) << 16;
}

// The fields that a member's directory entry repeats from its local header, at their offsets
// in each.
const struct {
    const char *name;
    size_t local;
    size_t central;
    size_t width;
} REPEATED_FIELDS[] = {
    {"version needed", 4, 6, 2},
    {"flags", 6, 8, 2},
    {"method", 8, 10, 2},
    {"time", 10, 12, 2},
    {"date", 12, 14, 2},
    {"crc-32", 14, 16, 4},
    {"compressed size", 18, 20, 4},
    {"size", 22, 24, 4},
    {"name length", 26, 28, 2},
};

std::vector<Member> readZip(const std::string &zip)
{
    std::vector<Member> members;
    EXPECT_GE(zip.size(), 22u);
    if (zip.size() < 22)
        return members;
    size_t end = zip.size() - 22;
    EXPECT_EQ(get32(zip, end), 0x06054b50u);
    unsigned count = get16(zip, end + 10);
    size_t at = get32(zip, end + 16);
    EXPECT_EQ(at + get32(zip, end + 12), end);
    for (unsigned i = 0; i < count; i++) {
        EXPECT_EQ(get32(zip, at), 0x02014b50u);
        uint32_t crc = get32(zip, at + 16);
        uint32_t size = get32(zip, at + 24);
        unsigned nameLength = get16(zip, at + 28);
        size_t local = get32(zip, at + 42);
        std::string name = zip.substr(at + 46, nameLength);
        EXPECT_EQ(get32(zip, local), 0x04034b50u) << name;
        EXPECT_EQ(get16(zip, local + 8), 0u) << name; // stored
        for (const auto &field : REPEATED_FIELDS) {
            uint32_t inLocal = field.width == 2 ? get16(zip, local + field.local)
                                                : get32(zip, local + field.local);
            uint32_t inDirectory =
                field.width == 2 ? get16(zip, at + field.central) : get32(zip, at + field.central);
            EXPECT_EQ(inLocal, inDirectory) << name << ": " << field.name;
        }
        EXPECT_EQ(zip.substr(local + 30, get16(zip, local + 26)), name);
        std::string data = zip.substr(local + 30 + nameLength + get16(zip, local + 28), size);
        EXPECT_EQ(crc32Update(0, data.data(), data.size()), crc) << name;
        members.push_back({name, data, get16(zip, at + 12), get16(zip, at + 14)});
        at += 46 + nameLength + get16(zip, at + 30) + get16(zip, at + 32);
    }
    return members;
}

std::string memberNamed(const std::vector<Member> &members, const std::string &name)
{
    for (const Member &member : members)
        if (member.name == name)
            return member.data;
    ADD_FAILURE() << "no member " << name;
    return "";
}

std::vector<float> floats(const std::string &data)
{
    std::vector<float> values(data.size() / 4);
    for (size_t i = 0; i < values.size(); i++) {
        uint32_t bits = get32(data, 4 * i);
        memcpy(&values[i], &bits, 4);
    }
    return values;
}

TEST(Srzip, Crc32CheckValue)
{
    EXPECT_EQ(crc32Update(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32Update(crc32Update(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(crc32Update(0, "", 0), 0u);
}

// Ports B and D, channels 1 and 6, slots 0, 1 and 4: slots 2 and 3 are filled with slot 1.
TEST(Srzip, MetadataChunksAndFilledSlots)
{
    static SrzipWriter writer;
    std::string zip;
    srzipBegin(&writer, recordLayout(0x42, 0xA, 5.0), 100, 1766660000, &zip);
    EXPECT_TRUE(srzipAdd(&writer, sample(0, 0, 0, 10), &zip));
    EXPECT_TRUE(srzipAdd(&writer, sample(1, 10000000, 0, 20), &zip));
    EXPECT_TRUE(srzipAdd(&writer, sample(4, 40000000, KESTROVA_SAMPLE_AFTER_GAP, 30), &zip));
    srzipFinish(&writer, &zip);
    EXPECT_EQ(writer.filled, 2);
    EXPECT_EQ(writer.offset, zip.size());

    std::vector<Member> members = readZip(zip);
    std::vector<std::string> names;
    for (const Member &member : members)
        names.push_back(member.name);
    EXPECT_EQ(names, (std::vector<std::string>{"version", "metadata", "logic-1-1", "analog-1-17-1",
                                               "analog-1-18-1"}));
    EXPECT_EQ(memberNamed(members, "version"), "2");
    // 1766660000 is 2025-12-25 10:53:20 UTC: DOS time and date of every member.
    EXPECT_EQ(get16(zip, 10), 10u << 11 | 53u << 5 | 20u / 2);
    EXPECT_EQ(get16(zip, 12), (2025u - 1980) << 9 | 12u << 5 | 25u);
    // 2000-02-29 23:59:59, a leap day; before 1980 it is 1980-01-01.
    srzipBegin(&writer, recordLayout(1, 0, 0), 1, 951782400 + 86399, &zip);
    EXPECT_EQ(writer.dosTime, 23u << 11 | 59u << 5 | 59u / 2);
    EXPECT_EQ(writer.dosDate, (2000u - 1980) << 9 | 2u << 5 | 29u);
    srzipBegin(&writer, recordLayout(1, 0, 0), 1, 0, &zip);
    EXPECT_EQ(writer.dosDate, 0u << 9 | 1u << 5 | 1u);
    std::string metadata = memberNamed(members, "metadata");
    for (const char *line :
         {"[device 1]\n", "capturefile=logic-1\n", "total probes=16\n", "samplerate=100 Hz\n",
          "total analog=2\n", "probe1=PB0\n", "probe8=PB7\n", "probe9=PD0\n", "probe16=PD7\n",
          "analog17=AIN1\n", "analog18=AIN6\n", "unitsize=2\n"})
        EXPECT_NE(metadata.find(line), std::string::npos) << line << " in\n" << metadata;
    // Ports B and D of slots 0, 1, 1, 1, 4.
    EXPECT_EQ(memberNamed(members, "logic-1-1"),
              std::string("\xab\xad\xb5\xb7\xb5\xb7\xb5\xb7\xbf\xc1", 10));
    std::vector<float> ain1 = floats(memberNamed(members, "analog-1-17-1"));
    std::vector<float> expected = {11 * 5 / 256.0f, 21 * 5 / 256.0f, 21 * 5 / 256.0f,
                                   21 * 5 / 256.0f, 31 * 5 / 256.0f};
    EXPECT_EQ(ain1, expected);
    EXPECT_EQ(floats(memberNamed(members, "analog-1-18-1")).size(), 5u);
}

// Every member carries the recording's start as its date and time, in its local header and in
// the directory alike (readZip compares the two): a reader of the directory and one that
// walks the local headers see the same archive.
TEST(Srzip, EveryMemberDatedAlikeInHeaderAndDirectory)
{
    static SrzipWriter writer;
    std::string zip;
    srzipBegin(&writer, recordLayout(0x81, 0x3, 0), 10, 1766660000, &zip);
    writer.chunkSamples = 3;
    for (int slot = 0; slot < 8; slot++)
        ASSERT_TRUE(srzipAdd(&writer, sample(slot, slot * 100000000LL, 0, 1), &zip));
    srzipFinish(&writer, &zip);
    std::vector<Member> members = readZip(zip);
    ASSERT_EQ(members.size(), 2u + 3 * 3); // version, metadata, three chunks of three members
    for (const Member &member : members) {
        EXPECT_EQ(member.time, 10u << 11 | 53u << 5 | 20u / 2) << member.name;
        EXPECT_EQ(member.date, (2025u - 1980) << 9 | 12u << 5 | 25u) << member.name;
    }
}

// Chunks of four samples, and a gap of six slots filled across two chunk boundaries: every
// chunk after it is there, four samples long.
TEST(Srzip, AFillAcrossChunkBoundariesKeepsTheLaterChunks)
{
    static SrzipWriter writer;
    std::string zip;
    srzipBegin(&writer, recordLayout(0, 0x1, 0), 100, 0, &zip);
    writer.chunkSamples = 4;
    std::vector<long long> slots = {0, 1, 2, 9};
    for (long long slot = 10; slot < 18; slot++)
        slots.push_back(slot);
    for (long long slot : slots)
        ASSERT_TRUE(srzipAdd(
            &writer, sample(slot, slot * 10000000LL, 0, static_cast<unsigned char>(slot)), &zip));
    srzipFinish(&writer, &zip);
    EXPECT_EQ(writer.filled, 6);
    std::vector<std::string> chunks;
    for (const Member &member : readZip(zip))
        if (member.name.compare(0, 8, "logic-1-") == 0)
            chunks.push_back(member.name + " " + member.data);
    // Port A of slot k reads 0xA0 + k; slots 3 to 8 hold slot 2's.
    EXPECT_EQ(chunks,
              (std::vector<std::string>{"logic-1-1 \xa0\xa1\xa2\xa2", "logic-1-2 \xa2\xa2\xa2\xa2",
                                        "logic-1-3 \xa2\xa9\xaa\xab", "logic-1-4 \xac\xad\xae\xaf",
                                        "logic-1-5 \xb0\xb1"}));
}

TEST(Srzip, AnalogOnlyHasNoCaptureFile)
{
    static SrzipWriter writer;
    std::string zip;
    srzipBegin(&writer, recordLayout(0x1, 0, 0), 10, 0, &zip);
    EXPECT_TRUE(srzipAdd(&writer, sample(0, 0, 0, 200), &zip));
    srzipFinish(&writer, &zip);
    std::vector<Member> members = readZip(zip);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[2].name, "analog-1-1-1");
    EXPECT_EQ(floats(members[2].data), std::vector<float>{200});
    EXPECT_EQ(members[1].data.find("capturefile"), std::string::npos);
}

// Chunks of two samples: members logic-1-K and analog-1-9-K for K = 1, 2, 3; a limit on the
// size refuses the sample that would outgrow it and keeps the archive whole.
TEST(Srzip, ChunksAndTheSizeLimit)
{
    static SrzipWriter writer;
    std::string zip;
    srzipBegin(&writer, recordLayout(0x1, 0x1, 0), 1000, 0, &zip);
    writer.chunkSamples = 2;
    for (int slot = 0; slot < 5; slot++)
        ASSERT_TRUE(srzipAdd(
            &writer, sample(slot, slot * 1000000LL, 0, static_cast<unsigned char>(slot)), &zip));
    writer.maxBytes = writer.offset + 2000;
    int added = 5;
    while (srzipAdd(&writer, sample(added, added * 1000000LL, 0, 9), &zip)) {
        added++;
    }
    srzipFinish(&writer, &zip);
    EXPECT_LE(zip.size(), writer.maxBytes);
    EXPECT_GT(zip.size(), writer.maxBytes - 400); // the limit, not something else, stopped it
    EXPECT_GT(added, 5);
    std::vector<Member> members = readZip(zip);
    std::string logic;
    size_t analogValues = 0;
    for (const Member &member : members) {
        if (member.name.compare(0, 8, "logic-1-") == 0)
            logic += member.data;
        if (member.name.compare(0, 10, "analog-1-9") == 0)
            analogValues += member.data.size() / 4;
    }
    EXPECT_EQ(logic.size(), static_cast<size_t>(added));
    EXPECT_EQ(analogValues, static_cast<size_t>(added));
    EXPECT_EQ(logic.substr(0, 5), std::string("\xa0\xa1\xa2\xa3\xa4", 5));
    EXPECT_EQ(memberNamed(members, "logic-1-2"), std::string("\xa2\xa3", 2));
}

// After a write that failed part-way, only whole chunks that reached the file are kept, and
// the directory appended to them makes a complete archive.
TEST(Srzip, KeepsTheWholeChunksWritten)
{
    static SrzipWriter writer;
    std::string zip;
    srzipBegin(&writer, recordLayout(0x3, 0x1, 0), 10, 0, &zip);
    writer.chunkSamples = 1;
    ASSERT_TRUE(srzipAdd(&writer, sample(0, 0, 0, 1), &zip)); // chunk 1
    size_t chunkOneEnds = zip.size();
    ASSERT_TRUE(srzipAdd(&writer, sample(1, 100000000, 0, 2), &zip)); // chunk 2
    // The disk took chunk 2's logic member and half of its first analog member.
    uint64_t kept = writer.members[writer.members.size() - 2].offset + 20;
    uint64_t cut = srzipKeepWritten(&writer, kept);
    EXPECT_EQ(cut, chunkOneEnds);
    zip.resize(static_cast<size_t>(cut));
    srzipFinish(&writer, &zip);
    std::vector<Member> members = readZip(zip);
    std::vector<std::string> names;
    for (const Member &member : members)
        names.push_back(member.name);
    EXPECT_EQ(names, (std::vector<std::string>{"version", "metadata", "logic-1-1", "analog-1-9-1",
                                               "analog-1-10-1"}));
    EXPECT_EQ(memberNamed(members, "logic-1-1"), "\xa1");
    EXPECT_EQ(srzipScansKept(&writer, nullptr), 1);
}

// A .sr file written as `kestrova record` writes it: each block where what was written for
// good ends, the block's tail then written over by the next block. The file never shrinks.
struct SrFile {
    std::string bytes;
    size_t written = 0;

    void put(const std::string &block)
    {
        if (bytes.size() < written + block.size())
            bytes.resize(written + block.size());
        bytes.replace(written, block.size(), block);
        written += block.size();
    }

    // Writes a block with its tail, if one is due; returns whether one was.
    bool putBlock(SrzipWriter *writer, std::string *block)
    {
        size_t tail = srzipAppendTail(writer, block);
        put(*block);
        written -= tail;
        block->clear();
        return tail > 0;
    }
};

// Port A's samples in an archive, chunk after chunk.
std::string logicSamples(const std::string &zip)
{
    std::string logic;
    for (const Member &member : readZip(zip))
        if (member.name.compare(0, 8, "logic-1-") == 0)
            logic += member.data;
    return logic;
}

// Port A of slots from..to-1, as sample(slot, ..., slot) reads.
std::string portA(int from, int to)
{
    std::string values;
    for (int slot = from; slot < to; slot++)
        values += static_cast<char>(0xA0 + slot);
    return values;
}

// At 10 Hz, chunks of 25 samples and blocks of 3: after every block the file is a whole
// archive of the samples of the last tail, and a tail comes after each second's samples
// (within a block) and after each whole chunk. Finished, the file is the very archive that a
// pipe gets.
TEST(Srzip, TailsKeepTheFileWholeAfterEveryBlock)
{
    static SrzipWriter writer;
    static SrzipWriter streamed;
    SrFile file;
    std::string block;
    std::string stream;
    srzipBegin(&writer, recordLayout(0, 0x1, 0), 10, 1766660000, &block);
    srzipBegin(&streamed, recordLayout(0, 0x1, 0), 10, 1766660000, &stream);
    writer.chunkSamples = streamed.chunkSamples = 25;
    ASSERT_TRUE(file.putBlock(&writer, &block));
    EXPECT_EQ(logicSamples(file.bytes), "");
    int inTail = 0;
    for (int slot = 0; slot < 61; slot++) {
        ASSERT_TRUE(srzipAdd(&writer,
                             sample(slot, slot * 100000000LL, 0, static_cast<unsigned char>(slot)),
                             &block));
        ASSERT_TRUE(srzipAdd(&streamed,
                             sample(slot, slot * 100000000LL, 0, static_cast<unsigned char>(slot)),
                             &stream));
        if (slot % 3 != 2)
            continue;
        bool wholeChunk = !block.empty();
        if (file.putBlock(&writer, &block))
            inTail = slot + 1;
        else
            EXPECT_FALSE(wholeChunk) << slot;
        EXPECT_LT(slot + 1 - inTail, 10 + 2) << slot;
        EXPECT_EQ(logicSamples(file.bytes), portA(0, inTail)) << slot;
    }
    EXPECT_EQ(inTail, 51); // the last whole chunk's block; nine samples since
    srzipFinish(&writer, &block);
    file.put(block);
    srzipFinish(&streamed, &stream);
    EXPECT_EQ(file.bytes, stream);
    EXPECT_EQ(logicSamples(file.bytes), portA(0, 61));
}

struct FailedBlockCase {
    const char *label;
    int slots; // slots added before the block that fails, in blocks of 4 (a tail
        // at each 12th)
    int failedSlots; // and in it, the last of them after a gap of two
    bool finish; // the block that fails is the archive's end
    int kept; // slots that the file keeps: those of the tail before
};

void PrintTo(const FailedBlockCase &test, std::ostream *out) { *out << test.label; }

class SrzipFailedBlock : public testing::TestWithParam<FailedBlockCase> {};

// At 10 Hz with chunks of 25: a block that fails to be written is cut off, and the archive
// that the tail before left is written again, the chunk it was gathering included; the scans
// kept are those it holds.
TEST_P(SrzipFailedBlock, KeepsTheArchiveOfTheTailBefore)
{
    const FailedBlockCase &test = GetParam();
    static SrzipWriter writer;
    SrFile file;
    std::string block;
    srzipBegin(&writer, recordLayout(0, 0x1, 0), 10, 0, &block);
    writer.chunkSamples = 25;
    file.putBlock(&writer, &block);
    for (int slot = 0; slot < test.slots; slot++) {
        ASSERT_TRUE(
            srzipAdd(&writer, sample(slot, 0, 0, static_cast<unsigned char>(slot)), &block));
        if (slot % 4 == 3 || slot + 1 == test.slots)
            file.putBlock(&writer, &block);
    }
    for (int i = 0; i < test.failedSlots; i++) {
        int slot = test.slots + i + (i + 1 == test.failedSlots ? 2 : 0);
        ASSERT_TRUE(
            srzipAdd(&writer,
                     sample(slot, 0, i + 1 == test.failedSlots ? KESTROVA_SAMPLE_AFTER_GAP : 0,
                            static_cast<unsigned char>(slot)),
                     &block));
    }
    if (test.finish)
        srzipFinish(&writer, &block);
    else
        ASSERT_GT(srzipAppendTail(&writer, &block), 0u) << "the block holds no tail";
    // The write fails; record cuts the file where the block started.
    file.bytes.resize(file.written);
    EXPECT_EQ(srzipKeepWritten(&writer, file.written), file.written);
    block.clear();
    srzipFinish(&writer, &block);
    file.put(block);
    EXPECT_EQ(logicSamples(file.bytes), portA(0, test.kept));
    // The gap and the slots filled before it went with the block that failed.
    long long gaps = -1;
    EXPECT_EQ(srzipScansKept(&writer, &gaps), test.kept);
    EXPECT_EQ(gaps, 0);
    EXPECT_EQ(writer.filled, 0);
}

INSTANTIATE_TEST_SUITE_P(Srzip, SrzipFailedBlock,
                         testing::Values(FailedBlockCase{"gathering", 16, 9, false, 12},
                                         FailedBlockCase{"a_whole_chunk", 24, 10, false, 24},
                                         FailedBlockCase{"after_a_whole_chunk", 28, 10, false, 28},
                                         FailedBlockCase{"the_end", 20, 3, true, 12},
                                         FailedBlockCase{"the_first_block", 0, 10, false, 0}),
                         [](const testing::TestParamInfo<FailedBlockCase> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
