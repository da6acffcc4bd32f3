// The panel's request handling that needs no board: HTTP parsing, the call body, JSON
// strings, and the checks a request passes before it may reach the board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http.h"
#include "json.h"
#include "request_checks.h"

namespace {

struct RequestCase {
    const char *name;
    std::string data;
    ParseState state;
    int status; // for Refused
    const char *method;
    const char *path;
    const char *query;
    const char *body;
};

const std::string HOST = "Host: 127.0.0.1:8732\r\n";

void PrintTo(const RequestCase &c, std::ostream *out) { *out << c.name; }

const RequestCase requestCases[] = {
    {"get", "GET /api/status HTTP/1.1\r\n" + HOST + "\r\n", ParseState::Complete, 0, "GET",
     "/api/status", "", ""},
    {"query", "GET /api/analog?channels=0,1 HTTP/1.1\r\n" + HOST + "\r\n", ParseState::Complete, 0,
     "GET", "/api/analog", "channels=0,1", ""},
    {"post_body", "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: 4\r\n\r\nabcd",
     ParseState::Complete, 0, "POST", "/api/call", "", "abcd"},
    {"bytes_after_body_ignored",
     "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: 2\r\n\r\nabcd", ParseState::Complete,
     0, "POST", "/api/call", "", "ab"},
    {"http_1_0_without_host", "GET / HTTP/1.0\r\n\r\n", ParseState::Complete, 0, "GET", "/", "",
     ""},
    {"head_unfinished", "GET / HTTP/1.1\r\n" + HOST, ParseState::Incomplete, 0, "", "", "", ""},
    {"body_unfinished", "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: 5\r\n\r\nab",
     ParseState::Incomplete, 0, "", "", "", ""},
    {"host_missing", "GET / HTTP/1.1\r\n\r\n", ParseState::Refused, 400, "", "", "", ""},
    {"host_twice", "GET / HTTP/1.1\r\n" + HOST + HOST + "\r\n", ParseState::Refused, 400, "", "",
     "", ""},
    {"token_twice",
     "GET / HTTP/1.1\r\n" + HOST + "X-Kestrova-Token: a\r\nX-Kestrova-Token: b\r\n\r\n",
     ParseState::Refused, 400, "", "", "", ""},
    {"request_line_extra_part", "GET / x HTTP/1.1\r\n" + HOST + "\r\n", ParseState::Refused, 400,
     "", "", "", ""},
    {"request_line_short", "GET /\r\n" + HOST + "\r\n", ParseState::Refused, 400, "", "", "", ""},
    {"target_not_a_path", "GET api HTTP/1.1\r\n" + HOST + "\r\n", ParseState::Refused, 400, "", "",
     "", ""},
    {"control_byte_in_target", "GET /a\x01 HTTP/1.1\r\n" + HOST + "\r\n", ParseState::Refused, 400,
     "", "", "", ""},
    {"version_2", "GET / HTTP/2.0\r\n" + HOST + "\r\n", ParseState::Refused, 505, "", "", "", ""},
    {"header_without_colon", "GET / HTTP/1.1\r\n" + HOST + "Broken\r\n\r\n", ParseState::Refused,
     400, "", "", "", ""},
    {"folded_header", "GET / HTTP/1.1\r\n" + HOST + "X-A: 1\r\n continued\r\n\r\n",
     ParseState::Refused, 400, "", "", "", ""},
    {"space_before_colon", "GET / HTTP/1.1\r\n" + HOST + "X-A : 1\r\n\r\n", ParseState::Refused,
     400, "", "", "", ""},
    {"length_not_a_number", "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: 1x\r\n\r\n",
     ParseState::Refused, 400, "", "", "", ""},
    {"length_negative", "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: -1\r\n\r\n",
     ParseState::Refused, 400, "", "", "", ""},
    {"length_twice",
     "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
     ParseState::Refused, 400, "", "", "", ""},
    {"body_too_large", "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: 4097\r\n\r\n",
     ParseState::Refused, 413, "", "", "", ""},
    {"body_length_huge",
     "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: 99999999999999999999999\r\n\r\n",
     ParseState::Refused, 413, "", "", "", ""},
    {"chunked", "POST /api/call HTTP/1.1\r\n" + HOST + "Transfer-Encoding: chunked\r\n\r\n",
     ParseState::Refused, 501, "", "", "", ""},
    {"head_too_large_unfinished", "GET / HTTP/1.1\r\nX-A: " + std::string(HTTP_HEAD_MAX, 'a'),
     ParseState::Refused, 431, "", "", "", ""},
    {"head_too_large_finished",
     "GET / HTTP/1.1\r\n" + HOST + "X-A: " + std::string(HTTP_HEAD_MAX, 'a') + "\r\n\r\n",
     ParseState::Refused, 431, "", "", "", ""},
};

class RequestParsing : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestParsing, GivesTheStateAndParts)
{
    const RequestCase &c = GetParam();
    HttpRequest request;
    ParseOutcome outcome = parseHttpRequest(c.data, &request);
    ASSERT_EQ(outcome.state, c.state) << outcome.error;
    if (c.state == ParseState::Refused) {
        EXPECT_EQ(outcome.status, c.status) << outcome.error;
        EXPECT_FALSE(outcome.error.empty());
    }
    if (c.state == ParseState::Complete) {
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.body, c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestParsing, testing::ValuesIn(requestCases),
                         [](const testing::TestParamInfo<RequestCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(RequestParsing, HeaderNamesAreCaseInsensitiveAndValuesTrimmed)
{
    HttpRequest request;
    ParseOutcome outcome = parseHttpRequest(
        "GET / HTTP/1.1\r\nhOsT:   127.0.0.1:1 \t\r\nX-KESTROVA-TOKEN:abc\r\n\r\n", &request);
    ASSERT_EQ(outcome.state, ParseState::Complete) << outcome.error;
    ASSERT_NE(findHeader(request, "host"), nullptr);
    EXPECT_EQ(*findHeader(request, "host"), "127.0.0.1:1");
    ASSERT_NE(findHeader(request, "x-kestrova-token"), nullptr);
    EXPECT_EQ(*findHeader(request, "x-kestrova-token"), "abc");
    EXPECT_EQ(findHeader(request, "origin"), nullptr);
}

TEST(RequestParsing, EveryPrefixOfAGoodRequestIsIncomplete)
{
    const std::string data = "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: 3\r\n\r\nabc";
    for (size_t length = 0; length < data.size(); length++) {
        HttpRequest request;
        EXPECT_EQ(parseHttpRequest(data.substr(0, length), &request).state, ParseState::Incomplete)
            << "after " << length << " bytes";
    }
}

TEST(RequestParsing, RequestsFollowingEachOtherParseInTurn)
{
    const std::string first = "POST /api/call HTTP/1.1\r\n" + HOST + "Content-Length: 2\r\n\r\nab";
    const std::string second = "GET /api/status HTTP/1.1\r\n" + HOST + "\r\n";
    std::string pending = first + second + "GET /";
    const char *paths[] = {"/api/call", "/api/status"};
    for (const char *path : paths) {
        HttpRequest request;
        ParseOutcome outcome = parseHttpRequest(pending, &request);
        ASSERT_EQ(outcome.state, ParseState::Complete) << outcome.error;
        EXPECT_EQ(request.path, path);
        pending.erase(0, outcome.consumed);
    }
    EXPECT_EQ(pending, "GET /");
}

TEST(RequestParsing, KeepAliveAsTheClientAsks)
{
    const std::pair<std::string, bool> cases[] = {
        {"GET / HTTP/1.1\r\n" + HOST + "\r\n", true},
        {"GET / HTTP/1.1\r\n" + HOST + "Connection: keep-alive\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n" + HOST + "Connection: close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n" + HOST + "Connection: Upgrade, Close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n" + HOST + "Connection: closed\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
    };
    for (const auto &c : cases) {
        HttpRequest request;
        ASSERT_EQ(parseHttpRequest(c.first, &request).state, ParseState::Complete) << c.first;
        EXPECT_EQ(wantsKeepAlive(request), c.second) << c.first;
    }
}

TEST(Response, CarriesLengthAndTheConnectionsFate)
{
    HttpResponse response;
    response.status = 503;
    response.body = "{\"error\": \"x\"}";
    response.headers.emplace_back("Allow", "GET");
    const std::string head =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Content-Length: 14\r\nCache-Control: no-store\r\n";
    const std::string tail = "Allow: GET\r\n\r\n{\"error\": \"x\"}";
    EXPECT_EQ(formatHttpResponse(response, false), head + "Connection: close\r\n" + tail);
    EXPECT_EQ(formatHttpResponse(response, true), head + "Connection: keep-alive\r\n" + tail);
}

struct QueryCase {
    const char *query;
    QueryValue found;
    const char *value;
};

const QueryCase queryCases[] = {
    {"channels=0,1", QueryValue::Found, "0,1"},
    {"a=1&channels=0%2C7&b", QueryValue::Found, "0,7"},
    {"channels=", QueryValue::Found, ""},
    {"channels", QueryValue::Found, ""},
    {"channels=a+b", QueryValue::Found, "a b"},
    {"ch%61nnels=5", QueryValue::Found, "5"},
    {"channels=1&channels=2", QueryValue::Found, "1"},
    {"", QueryValue::Absent, ""},
    {"channel=1", QueryValue::Absent, ""},
    {"xchannels=1", QueryValue::Absent, ""},
    {"channels=%2", QueryValue::Malformed, ""},
    {"channels=%zz", QueryValue::Malformed, ""},
};

TEST(Query, FindsTheDecodedValue)
{
    for (const QueryCase &c : queryCases) {
        std::string value;
        QueryValue found = findQueryValue(c.query, "channels", &value);
        EXPECT_EQ(found, c.found) << c.query;
        if (c.found == QueryValue::Found) {
            EXPECT_EQ(value, c.value) << c.query;
        }
    }
}

TEST(JsonString, EscapesWhatJsonAndHtmlCannotTakeLiterally)
{
    const std::pair<std::string, std::string> cases[] = {
        {"KD-0001", "\"KD-0001\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"<script>alert(1)</script>", "\"<script>alert(1)</script>\""},
        {"tab\tline\n", "\"tab\\u0009line\\u000a\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {"\x7f", "\"\\u007f\""},
        {"caf\xe9", "\"caf\\u00e9\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jsonString(c.first), c.second);
    EXPECT_EQ(jsonStringArray({}), "[]");
    EXPECT_EQ(jsonStringArray({"a", "\""}), "[\"a\", \"\\\"\"]");
}

// Text from a request is UTF-8: each valid sequence is one code point; any other byte is
// taken alone, as jsonString takes it.
TEST(JsonUtf8String, WritesEachValidSequenceAsItsCodePoint)
{
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xc3\xa9", "\"caf\\u00e9\""},
        {"\xe2\x82\xac 5", "\"\\u20ac 5\""},
        {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""}, // above U+FFFF: a surrogate pair
        {"\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""}, // U+10FFFF, the last
        {"caf\xe9", "\"caf\\u00e9\""}, // a lone Latin-1 byte
        {"\xc3", "\"\\u00c3\""}, // cut short
        {"\xc3\xa9\xa9", "\"\\u00e9\\u00a9\""}, // a stray continuation
        {"\xc0\xaf", "\"\\u00c0\\u00af\""}, // overlong
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""}, // a surrogate
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""}, // above U+10FFFF
        {"q\"\\\n", "\"q\\\"\\\\\\u000a\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jsonUtf8String(c.first), c.second) << c.first;
    // A quotation keeps the valid sequences and escapes the rest visibly.
    EXPECT_EQ(quotedUtf8("caf\xc3\xa9 \xe9\x01\"\\"), "\"caf\xc3\xa9 \\u00e9\\u0001\\\"\\\\\"");
}

// Every ASCII text written by jsonString reads back the same as a call's op.
TEST(JsonString, ReadsBackAsTheSameText)
{
    std::string every;
    for (int c = 1; c < 0x80; c++)
        every += static_cast<char>(c);
    CallRequest call;
    std::string error;
    ASSERT_TRUE(
        parseCallRequest("{\"op\": " + jsonString(every) + ", \"args\": []}", &call, &error))
        << error;
    EXPECT_EQ(call.op, every);
}

struct GoodCallCase {
    const char *body;
    const char *op;
    std::vector<int> args;
};

const GoodCallCase goodCalls[] = {
    {"{\"op\": \"read_analog\", \"args\": [3]}", "read_analog", {3}},
    {"{\"args\":[5,200],\"op\":\"write_eeprom\"}", "write_eeprom", {5, 200}},
    {" \n{ \"op\" : \"avr\" , \"args\" : [ 0 ] }\t", "avr", {0}},
    {"{\"op\": \"avr\", \"args\": [65535]}", "avr", {65535}},
    {"{\"op\": \"avr\", \"args\": []}", "avr", {}},
    {"{\"op\": \"\\u0061vr\\/x\", \"args\": [1]}", "avr/x", {1}},
    {"{\"op\": \"\\u00e9\", \"args\": [1]}", "\xc3\xa9", {1}},
    {"{\"op\": \"caf\xc3\xa9\", \"args\": []}", "caf\xc3\xa9", {}}, // UTF-8 as it is
    // Above U+FFFF: a surrogate pair is one code point; a lone surrogate is U+FFFD.
    {"{\"op\": \"\\ud83d\\ude00\", \"args\": []}", "\xf0\x9f\x98\x80", {}},
    {"{\"op\": \"\\ud83d\", \"args\": []}", "\xef\xbf\xbd", {}},
    {"{\"op\": \"\\ude00\\ud83d\", \"args\": []}", "\xef\xbf\xbd\xef\xbf\xbd", {}},
    {"{\"op\": \"\\ud83d\\u0041\", \"args\": []}",
     "\xef\xbf\xbd"
     "A",
     {}},
};

TEST(CallBody, ReadsOpAndArguments)
{
    for (const GoodCallCase &c : goodCalls) {
        CallRequest call;
        std::string error;
        ASSERT_TRUE(parseCallRequest(c.body, &call, &error)) << c.body << ": " << error;
        EXPECT_EQ(call.op, c.op) << c.body;
        EXPECT_EQ(call.args, c.args) << c.body;
    }
}

struct BadCallCase {
    const char *body;
    const char *error; // a part of the reason
};

const BadCallCase badCalls[] = {
    {"", "must be a JSON object"},
    {"[]", "must be a JSON object"},
    {"{}", "missing \"op\""},
    {"{\"op\": \"avr\"}", "missing \"args\""},
    {"{\"args\": [1]}", "missing \"op\""},
    {"{\"op\": 5, \"args\": [1]}", "expected a string"},
    {"{\"op\": \"avr\", \"args\": 1}", "must be an array"},
    {"{\"op\": \"avr\", \"args\": [65536]}", "not 65536"},
    {"{\"op\": \"avr\", \"args\": [-1]}", "not -1"},
    {"{\"op\": \"avr\", \"args\": [1.5]}", "not 1.5"},
    {"{\"op\": \"avr\", \"args\": [1e2]}", "not 1e2"},
    {"{\"op\": \"avr\", \"args\": [01]}", "not 01"},
    {"{\"op\": \"avr\", \"args\": [99999999999999999999]}", "not 99999999999999999999"},
    {"{\"op\": \"avr\", \"args\": [\"1\"]}", "expected a number"},
    {"{\"op\": \"avr\", \"args\": [true]}", "expected a number"},
    {"{\"op\": \"avr\", \"args\": [1, 2, 3]}", "more than 2 arguments"},
    {"{\"op\": \"avr\", \"args\": [1,]}", "expected a number"},
    {"{\"op\": \"avr\", \"args\": [1}", "expected , or ]"},
    {"{\"op\": \"avr\", \"op\": \"avr\", \"args\": [1]}", "given twice"},
    {"{\"op\": \"avr\", \"args\": [1], \"extra\": 1}", "unknown member \"extra\""},
    {"{\"op\": \"avr\", \"args\": [1]} x", "text after the object"},
    {"{\"op\": \"avr\", \"args\": [1]", "expected , or }"},
    {"{\"op\": \"av", "unterminated string"},
    {"{\"op\": \"a\nb\", \"args\": [1]}", "control character"},
    {"{\"op\": \"a\\qb\", \"args\": [1]}", "unknown escape"},
    {"{\"op\": \"a\\u12g4\", \"args\": [1]}", "malformed \\u escape"},
    {"{\"op\": \"caf\xe9\", \"args\": [1]}", "not UTF-8 in a string at offset 13"},
    {"{\"op\": \"a\\", "unterminated string at offset 10"},
    {"{op: \"avr\", \"args\": [1]}", "expected a string"},
};

TEST(CallBody, RefusesAnythingElseWithAReason)
{
    for (const BadCallCase &c : badCalls) {
        CallRequest call;
        std::string error;
        EXPECT_FALSE(parseCallRequest(c.body, &call, &error)) << c.body;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.body << ": got '" << error << "'";
    }
}

HttpRequest requestWith(const std::vector<std::pair<std::string, std::string>> &headers)
{
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/call";
    request.headers = headers;
    return request;
}

TEST(Origin, OnlyTheAddressServedMayAsk)
{
    const std::string served = "127.0.0.1:8732";
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool allowed;
    } cases[] = {
        {{{"host", "127.0.0.1:8732"}}, true},
        {{{"host", "127.0.0.1:8732"}, {"origin", "http://127.0.0.1:8732"}}, true},
        {{}, false},
        {{{"host", "localhost:8732"}}, false},
        {{{"host", "127.0.0.1"}}, false},
        {{{"host", "127.0.0.1:8733"}}, false},
        {{{"host", "evil.example:8732"}}, false},
        {{{"host", "127.0.0.1:87320"}}, false},
        {{{"host", "127.0.0.1:8732"}, {"origin", "http://evil.example"}}, false},
        {{{"host", "127.0.0.1:8732"}, {"origin", "https://127.0.0.1:8732"}}, false},
        {{{"host", "127.0.0.1:8732"}, {"origin", "http://127.0.0.1:8733"}}, false},
        {{{"host", "127.0.0.1:8732"}, {"origin", "null"}}, false},
        {{{"host", "127.0.0.1:8732"}, {"origin", ""}}, false},
    };
    for (const Case &c : cases) {
        std::string refusal = checkRequestOrigin(requestWith(c.headers), served);
        std::string described;
        for (const auto &header : c.headers)
            described += header.first + "=" + header.second + " ";
        EXPECT_EQ(refusal.empty(), c.allowed) << described << refusal;
    }
}

TEST(Token, MustMatchExactly)
{
    const std::string token = "00112233445566778899aabbccddeeff";
    const std::string right = token;
    const std::string shorter = token.substr(0, 31);
    const std::string longer = token + "0";
    const std::string lastDiffers = token.substr(0, 31) + "0";
    const std::string upper = "00112233445566778899AABBCCDDEEFF";
    const std::string empty;
    EXPECT_TRUE(tokenMatches(&right, token));
    for (const std::string *wrong : {&shorter, &longer, &lastDiffers, &upper, &empty})
        EXPECT_FALSE(tokenMatches(wrong, token)) << *wrong;
    EXPECT_FALSE(tokenMatches(nullptr, token));
}

TEST(Channels, AcceptsEachChannelOnceAndAllByDefault)
{
    const std::pair<const char *, std::vector<int>> good[] = {
        {"", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"other=1", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"channels=0", {0}},
        {"channels=7,0,3", {7, 0, 3}},
        {"channels=0%2C1", {0, 1}},
    };
    for (const auto &c : good) {
        std::vector<int> channels;
        std::string error;
        EXPECT_TRUE(parseChannels(c.first, &channels, &error)) << c.first << ": " << error;
        EXPECT_EQ(channels, c.second) << c.first;
    }
    const char *bad[] = {"channels=",    "channels=8",   "channels=0,,1", "channels=0,",
                         "channels=-1",  "channels=01",  "channels=a",    "channels=1,1",
                         "channels=0 1", "channels=%zz", "channels=10"};
    for (const char *query : bad) {
        std::vector<int> channels;
        std::string error;
        EXPECT_FALSE(parseChannels(query, &channels, &error)) << query;
        EXPECT_FALSE(error.empty()) << query;
    }
}

} // namespace
