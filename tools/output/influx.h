// influx://HOST[:PORT]/DATABASE: the scans as line protocol (line_protocol.h) straight into
// InfluxDB 1.x through its HTTP /write (precision ns). The record loop only queues them: a
// thread of the output sends them in batches, keeps them in a bounded queue while the server
// is away and sends them when it is back. The parts below are the output's decisions, kept
// apart from the thread so that they are tested on their own.
#ifndef KESTROVA_OUTPUT_INFLUX_H
#define KESTROVA_OUTPUT_INFLUX_H

#include <chrono>
#include <string>

#include "http_post.h"
#include "send_queue.h" // retryDelay

// A batch holds at most this many points, or those that came within BATCH_WAIT of its first.
const long long INFLUX_BATCH_POINTS = 5000;
const std::chrono::milliseconds INFLUX_BATCH_WAIT(500);
const long long INFLUX_DEFAULT_QUEUE = 100000; // points, about 5.6 MB
const char INFLUX_PASSWORD_VARIABLE[] = "KESTROVA_INFLUX_PASSWORD";

struct InfluxUrl {
    std::string host; // as the URL gives it, an IPv6 address in its brackets
    int port; // 8086 unless given
    std::string database;
    std::string writeUrl; // http://HOST:PORT/write?db=DATABASE&precision=ns
};

// Parses influx://HOST[:PORT]/DATABASE. False with the reason, a line for "kestrova: ...".
// A URL with a user or password in it is refused without being shown.
bool parseInfluxUrl(const char *url, InfluxUrl *parsed, std::string *why);

// What becomes of a batch after its POST.
enum class BatchFate {
    Sent, // the server took it (2xx)
    Refused, // the server refused it (4xx but 408 and 429): sending it again cannot help
    Retry // no answer, 5xx, 408 or 429: sent again after a while
};

struct BatchOutcome {
    BatchFate fate;
    long long lost; // of a refused batch: all its points, or those a partial write dropped
};

// The fate of a batch of `points` points from the server's answer. A partial write (400,
// "partial write: ... dropped=N") took all but N of them.
BatchOutcome judgeAnswer(const HttpAnswer &answer, long long points);

#endif // KESTROVA_OUTPUT_INFLUX_H
