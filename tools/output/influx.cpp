#include "influx.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "device_text.h" // escaped
#include "line_protocol.h"
#include "output.h"

bool parseInfluxUrl(const char *url, InfluxUrl *parsed, std::string *why)
{
    const char scheme[] = "influx://";
    const std::string form = "influx://HOST[:PORT]/DATABASE";
    if (strncmp(url, scheme, sizeof scheme - 1) != 0) {
        *why = "record: not an " + form + " URL";
        return false;
    }
    std::string rest = url + sizeof scheme - 1;
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (authority.find('@') != std::string::npos) {
        *why = std::string("record: no user or password in the URL: give --user NAME and the "
                           "password in the environment variable ") +
               INFLUX_PASSWORD_VARIABLE;
        return false;
    }
    std::string shown = escaped(url, '\'');
    std::string host = authority;
    std::string port;
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const char *hostCharacters = bracketed ? "[]0123456789abcdefABCDEF:."
                                           : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789-._";
    if (host.empty() || strspn(host.c_str(), hostCharacters) != host.size()) {
        *why = "record: " + form + " needs a host name or address, not '" + shown + "'";
        return false;
    }
    int portNumber = 8086;
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        char *end = nullptr;
        long value = strtol(port.c_str(), &end, 10);
        if (port.empty() || strspn(port.c_str(), "0123456789") != port.size() || *end != '\0' ||
            value < 1 || value > 65535) {
            *why = "record: " + form + " takes a port from 1 to 65535, not '" + shown + "'";
            return false;
        }
        portNumber = static_cast<int>(value);
    }
    std::string database = slash == std::string::npos ? "" : rest.substr(slash + 1);
    bool printable =
        std::all_of(database.begin(), database.end(), [](char c) { return c > ' ' && c < 0x7F; });
    if (database.empty() || !printable || database.find_first_of("/?#") != std::string::npos) {
        *why = "record: " + form + " needs a database name (printable, without / ? #), not '" +
               shown + "'";
        return false;
    }
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string encoded; // the name as a query value: anything but letters, digits and -._~
    for (unsigned char c : database) {
        if (isalnum(c) || strchr("-._~", c) != nullptr) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hexDigits[c >> 4];
            encoded += hexDigits[c & 0xF];
        }
    }
    *parsed = InfluxUrl{host, portNumber, database,
                        "http://" + host + ":" + std::to_string(portNumber) +
                            "/write?db=" + encoded + "&precision=ns"};
    return true;
}

BatchOutcome judgeAnswer(const HttpAnswer &answer, long long points)
{
    long status = answer.status;
    if (status >= 200 && status < 300)
        return {BatchFate::Sent, 0};
    if (status == 0 || status >= 500 || status == 408 || status == 429)
        return {BatchFate::Retry, 0};
    const char *partial = strstr(answer.body.c_str(), "partial write");
    const char *dropped = partial != nullptr ? strstr(partial, "dropped=") : nullptr;
    if (dropped != nullptr) {
        long long count = strtoll(dropped + strlen("dropped="), nullptr, 10);
        if (count > 0 && count <= points)
            return {BatchFate::Refused, count};
    }
    return {BatchFate::Refused, points};
}

std::chrono::milliseconds retryDelay(int failures)
{
    const std::chrono::milliseconds first(100);
    const std::chrono::milliseconds most(5000);
    std::chrono::milliseconds delay = first;
    for (int i = 1; i < failures && delay < most; i++)
        delay *= 2;
    return std::min(delay, most);
}

namespace {

using Clock = std::chrono::steady_clock;

const long REQUEST_TIMEOUT_MS = 10000;

struct QueuedPoint {
    kestrova_scan_sample sample;
    long long utcNs;
    Clock::time_point queuedAt;
};

// The queue is a ring of points numbered from the first one queued: head is the oldest still
// queued, tail the next to come; tail - head never exceeds the ring's size. A batch in flight
// stays queued until the server has answered, so a point is counted exactly once: sent, or
// lost (refused, left over at the end, or found no room).
struct InfluxOutput {
    InfluxUrl url;
    std::string where; // "InfluxDB at HOST:PORT", for messages
    bool hasUser;
    std::string user;
    std::string password;
    std::string series;
    RecordLayout layout;
    std::function<long long(long long)> utcOf;

    std::mutex lock; // everything below
    std::condition_variable wake; // the sender: a batch may be due, or the end has come
    std::vector<QueuedPoint> ring;
    long long head;
    long long tail;
    bool full; // the queue found no room for a point since it last had some
    bool closing; // the recording has ended: send what is left, until `deadline`
    Clock::time_point deadline;
    OutputStatus status;
    std::thread sender;
};

long long queued(const InfluxOutput &out) { return out.tail - out.head; }

const QueuedPoint &oldest(const InfluxOutput &out)
{
    return out.ring[static_cast<size_t>(out.head % static_cast<long long>(out.ring.size()))];
}

// A line from the sending thread, on a line of its own even under a progress line.
void say(const std::string &line)
{
    fprintf(stderr, "%skestrova: record: %s\n", isatty(STDERR_FILENO) ? "\r\033[K" : "",
            line.c_str());
}

// Waits, the lock held, until a batch is due: BATCH_POINTS queued, or the oldest point has
// waited BATCH_WAIT, or at the end anything queued. False when nothing more will be sent:
// the end has come and the queue is empty or the time is up.
bool waitForBatch(InfluxOutput *out, std::unique_lock<std::mutex> *held)
{
    for (;;) {
        Clock::time_point now = Clock::now();
        if (out->closing && (queued(*out) == 0 || now >= out->deadline))
            return false;
        if (queued(*out) >= INFLUX_BATCH_POINTS || (queued(*out) > 0 && out->closing))
            return true;
        if (queued(*out) == 0) {
            out->wake.wait(*held);
            continue;
        }
        Clock::time_point due = oldest(*out).queuedAt + INFLUX_BATCH_WAIT;
        if (now >= due)
            return true;
        out->wake.wait_until(*held, due);
    }
}

// Waits, the lock held, before the next try: `delay`, or until the end's deadline; the end
// itself cuts the wait short, as what is left then gets its own time.
void waitToRetry(InfluxOutput *out, std::unique_lock<std::mutex> *held,
                 std::chrono::milliseconds delay)
{
    Clock::time_point until = Clock::now() + delay;
    bool wasClosing = out->closing;
    if (wasClosing)
        until = std::min(until, out->deadline);
    out->wake.wait_until(*held, until, [&] { return out->closing != wasClosing; });
}

// The answer's text for a message: its status and the start of its body, escaped.
std::string answerText(const HttpAnswer &answer)
{
    std::string body = answer.body.substr(0, 200);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.pop_back();
    return "HTTP " + std::to_string(answer.status) + (body.empty() ? "" : ": ") +
           escaped(body.c_str(), '\0');
}

// Room for a batch's body: its longest lines, each written once now so that its memory is
// in use from the start, as the queue's is.
void makeRoomForBody(const InfluxOutput &out, std::string *body)
{
    kestrova_scan_sample widest = {};
    widest.slot = 1LL << 40;
    memset(widest.analog, 0xFF, sizeof widest.analog);
    memset(widest.ports, 0xFF, sizeof widest.ports);
    widest.flags = KESTROVA_SAMPLE_LATE | KESTROVA_SAMPLE_AFTER_GAP;
    std::string line;
    appendLineProtocol(out.series, out.layout, widest, 1LL << 62, &line);
    body->assign(line.size() * static_cast<size_t>(INFLUX_BATCH_POINTS), ' ');
    body->clear(); // keeps the room
}

void sendPoints(InfluxOutput *out)
{
    HttpSession *session = httpOpen();
    std::vector<QueuedPoint> batch(static_cast<size_t>(INFLUX_BATCH_POINTS));
    std::string body;
    makeRoomForBody(*out, &body);
    HttpAnswer answer;
    std::string lastRefusal;
    int failures = 0;
    Clock::time_point awaySince;
    std::unique_lock<std::mutex> held(out->lock);
    while (waitForBatch(out, &held)) {
        long long count = std::min(queued(*out), INFLUX_BATCH_POINTS);
        long long size = static_cast<long long>(out->ring.size());
        for (long long k = 0; k < count; k++)
            batch[static_cast<size_t>(k)] = out->ring[static_cast<size_t>((out->head + k) % size)];
        long timeout = REQUEST_TIMEOUT_MS;
        if (out->closing)
            timeout = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(out->deadline - Clock::now())
                    .count());
        held.unlock();
        body.clear();
        for (long long k = 0; k < count; k++) {
            const QueuedPoint &point = batch[static_cast<size_t>(k)];
            appendLineProtocol(out->series, out->layout, point.sample, point.utcNs, &body);
        }
        if (session != nullptr)
            httpPost(session, out->url.writeUrl, body, out->hasUser ? out->user.c_str() : nullptr,
                     out->password.c_str(), timeout, &answer);
        else
            answer = HttpAnswer{0, "", "libcurl gave no session"};
        BatchOutcome outcome = judgeAnswer(answer, count);
        held.lock();
        if (outcome.fate == BatchFate::Retry) {
            if (failures++ == 0) {
                awaySince = Clock::now();
                say(out->where + ": cannot send (" +
                    (answer.status != 0 ? answerText(answer)
                                        : escaped(answer.error.c_str(), '\0')) +
                    "): keeping up to " + std::to_string(out->ring.size()) +
                    " points until it takes them");
            }
            waitToRetry(out, &held, retryDelay(failures));
            continue;
        }
        if (failures > 0) {
            double away = std::chrono::duration<double>(Clock::now() - awaySince).count();
            char seconds[32];
            snprintf(seconds, sizeof seconds, "%.1f", away);
            say(out->where + " takes points again after " + seconds + " s");
        }
        failures = 0;
        out->head += count;
        out->full = false;
        out->status.delivery.sent += count - outcome.lost;
        out->status.delivery.lost += outcome.lost;
        out->status.bytes += body.size();
        if (outcome.fate == BatchFate::Refused) {
            std::string refusal = answerText(answer);
            if (refusal != lastRefusal)
                say(out->where + " refused " + std::to_string(outcome.lost) + " points (" +
                    refusal + ")");
            lastRefusal = refusal;
        }
    }
    if (queued(*out) > 0) {
        say(out->where + " did not take the last " + std::to_string(queued(*out)) +
            " points within " + std::to_string(INFLUX_LAST_SEND.count()) + " s: they are lost");
        out->status.delivery.lost += queued(*out);
        out->head = out->tail;
    }
    held.unlock();
    httpClose(session);
}

std::string refuseInflux(const char *url, const char *user, const char *format)
{
    if (format != nullptr && strcmp(format, "lp") != 0)
        return std::string("record: influx:// sends line protocol: leave out --format ") + format +
               ", or give --format lp";
    InfluxUrl parsed;
    std::string why;
    if (!parseInfluxUrl(url, &parsed, &why))
        return why;
    if (user != nullptr) {
        bool plain = *user != '\0' && std::all_of(user, user + strlen(user), [](char c) {
            return c >= ' ' && c < 0x7F && c != ':';
        });
        if (!plain)
            return "record: --user takes a name of printable characters without ':', not '" +
                   escaped(user, '\'') + "'";
        if (getenv(INFLUX_PASSWORD_VARIABLE) == nullptr)
            return std::string("record: --user needs the password in the environment variable ") +
                   INFLUX_PASSWORD_VARIABLE;
    }
    if (!httpAvailable(&why))
        return "record: influx:// needs libcurl: " + why;
    return "";
}

void *openInflux(const OutputTarget &target, int *error)
{
    InfluxUrl url;
    std::string why;
    if (!parseInfluxUrl(target.path, &url, &why) || !httpAvailable(&why)) {
        *error = EINVAL; // refused by refuseInflux before it came to this
        return nullptr;
    }
    InfluxOutput *out = new InfluxOutput{};
    out->url = url;
    out->where = "InfluxDB at " + url.host + ":" + std::to_string(url.port);
    out->hasUser = target.user != nullptr;
    if (target.user != nullptr) {
        out->user = target.user;
        const char *password = getenv(INFLUX_PASSWORD_VARIABLE);
        out->password = password != nullptr ? password : "";
    }
    out->series = lineProtocolSeries(target.board->serial, target.board->location);
    out->layout = *target.layout;
    out->utcOf = target.utcOf;
    long long points = target.queuePoints > 0 ? target.queuePoints : INFLUX_DEFAULT_QUEUE;
    // Every page of the queue is written now, so the memory it takes stays as it is at the
    // start, however full it gets later.
    out->ring.assign(static_cast<size_t>(points), QueuedPoint{});
    // The sender takes no signal: SIGINT and SIGTERM reach the record loop, which ends the
    // recording, and no transfer of the sender is cut short by them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    out->sender = std::thread(sendPoints, out);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return out;
}

Written writeInflux(void *state, const kestrova_scan_sample *samples, int count)
{
    InfluxOutput *out = static_cast<InfluxOutput *>(state);
    Clock::time_point now = Clock::now();
    long long size = static_cast<long long>(out->ring.size());
    bool wasEmpty;
    bool overflowed = false;
    {
        std::lock_guard<std::mutex> held(out->lock);
        wasEmpty = queued(*out) == 0;
        for (int i = 0; i < count; i++) {
            if ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
                out->status.gapsKept++;
            if (queued(*out) == size) {
                out->status.delivery.lost++;
                overflowed = overflowed || !out->full;
                out->full = true;
                continue;
            }
            out->ring[static_cast<size_t>(out->tail % size)] =
                QueuedPoint{samples[i], out->utcOf(samples[i].time_ns), now};
            out->tail++;
        }
        out->status.scansKept += count;
        out->status.delivery.mostQueued = std::max(out->status.delivery.mostQueued, queued(*out));
        if (wasEmpty || queued(*out) >= INFLUX_BATCH_POINTS)
            out->wake.notify_one();
    }
    if (overflowed)
        say("the queue of " + std::to_string(size) + " points for " + out->where +
            " is full: points are lost until it takes them (--queue POINTS keeps more)");
    return Written::Ok;
}

OutputStatus influxStatus(const void *state)
{
    InfluxOutput *out = const_cast<InfluxOutput *>(static_cast<const InfluxOutput *>(state));
    std::lock_guard<std::mutex> held(out->lock);
    OutputStatus status = out->status;
    status.delivery.queued = queued(*out);
    return status;
}

OutputStatus closeInflux(void *state, const nlohmann::json &, std::string *)
{
    InfluxOutput *out = static_cast<InfluxOutput *>(state);
    {
        std::lock_guard<std::mutex> held(out->lock);
        out->closing = true;
        out->deadline = Clock::now() + INFLUX_LAST_SEND;
    }
    out->wake.notify_one();
    out->sender.join();
    OutputStatus status = out->status;
    delete out;
    return status;
}

} // namespace

extern const OutputModule influxOutput = {
    "influx",    nullptr,      "InfluxDB 1.x", OUTPUT_URL, openInflux, writeInflux,
    closeInflux, influxStatus, nullptr,        refuseInflux, nullptr,
};
