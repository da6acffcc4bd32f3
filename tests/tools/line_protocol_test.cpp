// InfluxDB's line protocol of fixed scans, its tag escaping, and the decisions of the
// influx:// output without a server: its URL, the fate of a batch from the server's answer,
// and the waits between tries. tests/tools/test_influx.py sends the same to a real InfluxDB.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kestrova_board.h"
#include "output/influx.h"
#include "output/line_protocol.h"
#include "record_formats.h"
#include "record_options.h"

namespace {

kestrova_scan_sample scan(long long slot, unsigned flags)
{
    kestrova_scan_sample made = {};
    made.slot = slot;
    made.time_ns = slot * 10000000LL;
    made.end_ns = made.time_ns + 120000;
    made.flags = flags;
    for (int i = 0; i < KESTROVA_SCAN_CHANNELS; i++)
        made.analog[i] = static_cast<unsigned char>(0x10 + 0x20 * i);
    for (int i = 0; i < KESTROVA_SCAN_PORTS; i++)
        made.ports[i] = static_cast<unsigned char>(0xA0 + i);
    return made;
}

const long long UTC = 1799038797007549914LL; // 2027-01-04T05:00Z and a bit

TEST(LineProtocol, FieldsOfEachKindAndTheFlags)
{
    const std::string series = "kestrova,serial=KD-0001,location=001/004";
    const struct {
        const char *label;
        RecordLayout layout;
        unsigned flags;
        const char *fields;
    } cases[] = {
        {"raw counts and a port", recordLayout(0x5, 0x1, 0), 0,
         "a0=16i,a2=80i,port_a=160i,slot=7i,late=false,gap=false"},
        {"volts are floats", recordLayout(0x3, 0, 5.0), KESTROVA_SAMPLE_LATE,
         "a0=0.3125,a1=0.9375,slot=7i,late=true,gap=false"},
        {"ports only, after a gap", recordLayout(0, 0xC, 0), KESTROVA_SAMPLE_AFTER_GAP,
         "port_c=162i,port_d=163i,slot=7i,late=false,gap=true"},
    };
    for (const auto &test : cases) {
        std::string line;
        appendLineProtocol(series, test.layout, scan(7, test.flags), UTC, &line);
        EXPECT_EQ(line, series + " " + test.fields + " 1799038797007549914\n") << test.label;
    }
    RecordLayout bits = recordLayout(0, 0x1, 0);
    bits.portBits = true;
    RecordLayout scaled = recordLayout(0x1, 0, 0);
    setScale(&scaled, 0, 0.5, -1, "mV");
    std::string line;
    appendLineProtocol("kestrova", bits, scan(0, 0), 0, &line);
    appendLineProtocol("kestrova", scaled, scan(1, 0), 1, &line);
    EXPECT_EQ(line, "kestrova port_a0=0i,port_a1=0i,port_a2=0i,port_a3=0i,port_a4=0i,"
                    "port_a5=1i,port_a6=0i,port_a7=1i,slot=0i,late=false,gap=false 0\n"
                    "kestrova a0=7.0000,slot=1i,late=false,gap=false 1\n");
}

struct TagCase {
    const char *label;
    const char *text;
    const char *value;
};

void PrintTo(const TagCase &test, std::ostream *out) { *out << test.label; }

class TagValue : public testing::TestWithParam<TagCase> {};

TEST_P(TagValue, IsOneTokenOfLineProtocol)
{
    EXPECT_EQ(lineProtocolTagValue(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    LineProtocol, TagValue,
    testing::Values(TagCase{"plain", "KD-0001", "KD-0001"},
                    TagCase{"separators", "a b,c=d", "a\\ b\\,c\\=d"},
                    TagCase{"backslash_last", "lab\\", "lab\\x5c"},
                    TagCase{"backslash_before_comma", "a\\,b", "a\\x5c\\,b"},
                    TagCase{"line_break", "KD\n0001", "KD\\x0a0001"},
                    TagCase{"escape_and_high_bytes", "\x1b[2J\x7f\xe9", "\\x1b[2J\\x7f\\xe9"},
                    TagCase{"quotes_kept", "\"KD\" 'x'", "\"KD\"\\ 'x'"}, TagCase{"empty", "", ""}),
    [](const testing::TestParamInfo<TagCase> &info) { return std::string(info.param.label); });

TEST(LineProtocol, SeriesLeavesOutAnEmptyTag)
{
    EXPECT_EQ(lineProtocolSeries("KD-0001", "001/004"), "kestrova,serial=KD-0001,location=001/004");
    EXPECT_EQ(lineProtocolSeries("", "001/004"), "kestrova,location=001/004");
    EXPECT_EQ(lineProtocolSeries("A B", ""), "kestrova,serial=A\\ B");
}

struct UrlCase {
    const char *url;
    bool good;
    const char *writeUrlOrError; // the /write URL, or the reason's end
};

void PrintTo(const UrlCase &test, std::ostream *out) { *out << test.url; }

class InfluxUrlForm : public testing::TestWithParam<UrlCase> {};

TEST_P(InfluxUrlForm, ParsesOrSaysWhy)
{
    const UrlCase &test = GetParam();
    InfluxUrl parsed;
    std::string why;
    ASSERT_EQ(parseInfluxUrl(test.url, &parsed, &why), test.good) << why;
    if (test.good) {
        EXPECT_EQ(parsed.writeUrl, test.writeUrlOrError);
    } else {
        EXPECT_NE(why.find(test.writeUrlOrError), std::string::npos) << why;
        EXPECT_EQ(why.find("secret"), std::string::npos) << "a password shown: " << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Influx, InfluxUrlForm,
    testing::Values(
        UrlCase{"influx://localhost/lab", true, "http://localhost:8086/write?db=lab&precision=ns"},
        UrlCase{"influx://127.0.0.1:18086/lab_1", true,
                "http://127.0.0.1:18086/write?db=lab_1&precision=ns"},
        UrlCase{"influx://[::1]:9999/a-b.c", true, "http://[::1]:9999/write?db=a-b.c&precision=ns"},
        UrlCase{"influx://db.example/x&y=z%", true,
                "http://db.example:8086/write?db=x%26y%3Dz%25&precision=ns"},
        UrlCase{"influx://localhost", false, "needs a database name"},
        UrlCase{"influx://localhost/a/b", false, "needs a database name"},
        UrlCase{"influx://localhost/a?rp=x", false, "needs a database name"},
        UrlCase{"influx://localhost/a b", false, "needs a database name"},
        UrlCase{"influx:///lab", false, "needs a host name or address"},
        UrlCase{"influx://bad host/lab", false, "needs a host name or address"},
        UrlCase{"influx://localhost:0/lab", false, "takes a port from 1 to 65535"},
        UrlCase{"influx://localhost:65536/lab", false, "takes a port from 1 to 65535"},
        UrlCase{"influx://localhost:/lab", false, "takes a port from 1 to 65535"},
        UrlCase{"influx://localhost:80x/lab", false, "takes a port from 1 to 65535"},
        UrlCase{"influx://admin:secret@localhost/lab", false, "no user or password in the URL"},
        UrlCase{"http://localhost/lab", false, "not an influx://"}),
    [](const testing::TestParamInfo<UrlCase> &info) {
        return "case" + std::to_string(info.index);
    });

TEST(Influx, FateOfABatchFromTheAnswer)
{
    const struct {
        long status;
        const char *body;
        BatchFate fate;
        long long lost;
    } cases[] = {
        {204, "", BatchFate::Sent, 0},
        {200, "", BatchFate::Sent, 0},
        {0, "", BatchFate::Retry, 0}, // no connection, or a time-out
        {500, "{\"error\":\"timeout\"}", BatchFate::Retry, 0},
        {503, "", BatchFate::Retry, 0},
        {408, "", BatchFate::Retry, 0},
        {429, "", BatchFate::Retry, 0},
        {404, "{\"error\":\"database not found: \\\"lab\\\"\"}", BatchFate::Refused, 50},
        {401, "{\"error\":\"authorization failed\"}", BatchFate::Refused, 50},
        {400, "{\"error\":\"unable to parse 'x': missing fields\"}", BatchFate::Refused, 50},
        {400,
         "{\"error\":\"partial write: field type conflict: input field \\\"a0\\\" on "
         "measurement \\\"kestrova\\\" is type float, already exists as type integer "
         "dropped=20\"}",
         BatchFate::Refused, 20},
        {400, "{\"error\":\"partial write: x dropped=0\"}", BatchFate::Refused, 50},
        {400, "{\"error\":\"partial write: x dropped=51\"}", BatchFate::Refused, 50},
    };
    for (const auto &test : cases) {
        BatchOutcome outcome = judgeAnswer(HttpAnswer{test.status, test.body, ""}, 50);
        EXPECT_EQ(outcome.fate, test.fate) << test.status << " " << test.body;
        EXPECT_EQ(outcome.lost, test.lost) << test.status << " " << test.body;
    }
}

TEST(Influx, RetriesWaitLongerUpToFiveSeconds)
{
    std::vector<long long> waits;
    for (int failures = 1; failures <= 9; failures++)
        waits.push_back(retryDelay(failures).count());
    EXPECT_EQ(waits, (std::vector<long long>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
    EXPECT_EQ(retryDelay(1000000).count(), 5000);
}

TEST(Influx, UserNeedsThePasswordInTheEnvironment)
{
    const char *kept = getenv(INFLUX_PASSWORD_VARIABLE);
    std::string before = kept != nullptr ? kept : "";
    unsetenv(INFLUX_PASSWORD_VARIABLE);
    const char *url = "influx://localhost/lab";
    std::string error;
    RecordOptions options;
    const char *args[] = {"--rate", "10", "-o", url, "--user", "admin"};
    std::vector<char *> argv;
    for (const char *arg : args)
        argv.push_back(const_cast<char *>(arg));
    EXPECT_FALSE(parseRecordOptions(6, argv.data(), &options, &error));
    EXPECT_EQ(error, "record: --user needs the password in the environment variable "
                     "KESTROVA_INFLUX_PASSWORD");
    setenv(INFLUX_PASSWORD_VARIABLE, "", 1);
    RecordOptions withPassword;
    EXPECT_TRUE(parseRecordOptions(6, argv.data(), &withPassword, &error)) << error;
    EXPECT_STREQ(withPassword.user, "admin");
    if (kept != nullptr)
        setenv(INFLUX_PASSWORD_VARIABLE, before.c_str(), 1);
    else
        unsetenv(INFLUX_PASSWORD_VARIABLE);
}

} // namespace
