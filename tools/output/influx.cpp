/*
 * Sends the scans of a recording to an InfluxDB 1.x server over HTTP while the recording goes on.
 * refuseInflux checks the options and the URL, openInflux builds the state and starts a thread on
 * sendPoints, and writeInflux hands samples to the SendQueue that both sides share. The thread
 * copies a batch from the queue's head under the lock, formats and posts it unlocked, then lets
 * judgeAnswer decide whether the points leave the queue or stay for another try. closeInflux
 * finishes the sending before it deletes the state the thread works on.
 */
#include "influx.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "device_text.h" // escaped
#include "line_protocol.h"
#include "output.h"
#include "server_url.h"

bool parseInfluxUrl(const char *url, InfluxUrl *parsed, std::string *why)
{
    const std::string form = "influx://HOST[:PORT]/DATABASE";
    ServerUrl server;
    if (!parseServerUrl(url, "influx://", form, 8086, INFLUX_PASSWORD_VARIABLE, &server, why))
        return false;
    const std::string &database = server.path;
    // all_of is true for an empty name, hence the separate empty test below. Bytes from 0x80 up
    // fail whether char is signed (then below ' ') or unsigned (then above 0x7F).
    bool printable =
        std::all_of(database.begin(), database.end(), [](char c) { return c > ' ' && c < 0x7F; });
    if (database.empty() || !printable || database.find_first_of("/?#") != std::string::npos) {
        *why = form + " needs a database name (printable, without / ? #), not '" +
               escaped(url, '\'') + "'";
        return false;
    }
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string encoded; // the name as a query value: anything but letters, digits and -._~
    for (unsigned char c : database) {
        // Only bytes 0x21 to 0x7E get here, so c is never 0, which strchr would find as the end of
        // its string. "my+db" becomes "my%2Bdb", '+' being 0x2B.
        if (isalnum(c) || strchr("-._~", c) != nullptr) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hexDigits[c >> 4];
            encoded += hexDigits[c & 0xF];
        }
    }
    *parsed = InfluxUrl{server.host, server.port, database,
                        "http://" + server.host + ":" + std::to_string(server.port) +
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
    // Of 5000 points, "partial write: ... dropped=3" loses 3. strtoll gives 0 where no digits
    // follow, and a count outside 1 to points is not used: then, as without this text, the whole
    // batch counts as lost.
    const char *partial = strstr(answer.body.c_str(), "partial write");
    const char *dropped = partial != nullptr ? strstr(partial, "dropped=") : nullptr;
    if (dropped != nullptr) {
        long long count = strtoll(dropped + strlen("dropped="), nullptr, 10);
        if (count > 0 && count <= points)
            return {BatchFate::Refused, count};
    }
    return {BatchFate::Refused, points};
}

namespace {

const long REQUEST_TIMEOUT_MS = 10000;

// What openInflux makes and closeInflux deletes. All but the queue is set before the thread starts
// and only read after that, so it needs no lock; the queue is shared under queue.lock.
struct InfluxOutput {
    InfluxUrl url;
    bool hasUser;
    std::string user;
    std::string password;
    std::string series;
    RecordLayout layout;
    SendQueue queue; // queue.where: "InfluxDB at HOST:PORT"
};

// Waits, the lock held, until a batch is due: BATCH_POINTS queued, or the oldest point has
// waited BATCH_WAIT, or at the end anything queued. False when nothing more will be sent.
bool waitForBatch(SendQueue *queue, std::unique_lock<std::mutex> *held)
{
    for (;;) {
        if (sendingEnded(*queue))
            return false;
        if (queued(*queue) >= INFLUX_BATCH_POINTS || (queued(*queue) > 0 && queue->closing))
            return true;
        if (queued(*queue) == 0) {
            queue->wake.wait(*held);
            continue;
        }
        // Reached only with a point queued, as an empty queue has no oldest one to count from. A
        // point queued at 10.0 s makes its batch due at 10.5 s, however many follow it.
        SendClock::time_point due = queuedPoint(*queue, queue->head).queuedAt + INFLUX_BATCH_WAIT;
        if (SendClock::now() >= due)
            return true;
        queue->wake.wait_until(*held, due);
    }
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
    SendQueue *queue = &out->queue;
    HttpSession *session = httpOpen();
    std::vector<QueuedPoint> batch(static_cast<size_t>(INFLUX_BATCH_POINTS));
    std::string body;
    makeRoomForBody(*out, &body);
    HttpAnswer answer;
    std::string lastRefusal;
    int failures = 0;
    SendClock::time_point awaySince;
    std::unique_lock<std::mutex> held(queue->lock);
    while (waitForBatch(queue, &held)) {
        long long count = std::min(queued(*queue), INFLUX_BATCH_POINTS);
        // Copied while the lock is held, so that the slow part, formatting and posting, can run
        // without it and the record loop can go on queueing. The points themselves stay in the
        // queue until the answer is judged.
        for (long long k = 0; k < count; k++)
            batch[static_cast<size_t>(k)] = queuedPoint(*queue, queue->head + k);
        long timeout = REQUEST_TIMEOUT_MS;
        if (queue->closing)
            timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            queue->deadline - SendClock::now())
                                            .count());
        held.unlock();
        body.clear();
        for (long long k = 0; k < count; k++) {
            const QueuedPoint &point = batch[static_cast<size_t>(k)];
            appendLineProtocol(out->series, out->layout, point.sample, point.utcNs, &body);
        }
        // Without a session the answer is made up with status 0, which judgeAnswer turns into
        // Retry: the points stay queued and the reason gets into the message below.
        if (session != nullptr)
            httpPost(session, out->url.writeUrl, body, out->hasUser ? out->user.c_str() : nullptr,
                     out->password.c_str(), timeout, &answer);
        else
            answer = HttpAnswer{0, "", "libcurl gave no session"};
        BatchOutcome outcome = judgeAnswer(answer, count);
        held.lock();
        if (outcome.fate == BatchFate::Retry) {
            if (failures++ == 0) {
                awaySince = SendClock::now();
                say(queue->where + ": cannot send (" +
                    (answer.status != 0 ? answerText(answer)
                                        : escaped(answer.error.c_str(), '\0')) +
                    "): keeping up to " + std::to_string(queue->ring.size()) +
                    " points until it takes them");
            }
            // Nothing was taken from the queue, so the next round builds a new batch from its
            // head, which may also hold points that came in the meantime.
            waitToRetry(queue, &held, retryDelay(failures));
            continue;
        }
        // A refusal ends the outage too, since the server did answer. awaySince was set at the
        // first failure of the row, so the time covers all the tries.
        if (failures > 0)
            say(queue->where + " takes points again after " + secondsSince(awaySince) + " s");
        failures = 0;
        // A refused batch leaves the queue as a sent one does, only with its loss counted; left at
        // the head, it would be posted again and hold up the points behind it.
        takeFromQueue(queue, count, outcome.lost, body.size());
        if (outcome.fate == BatchFate::Refused) {
            // The same refusal is said once, not for each batch. A different status or body start,
            // such as another dropped= count, is said anew.
            std::string refusal = answerText(answer);
            if (refusal != lastRefusal)
                say(queue->where + " refused " + std::to_string(outcome.lost) + " points (" +
                    refusal + ")");
            lastRefusal = refusal;
        }
    }
    loseLeftover(queue);
    held.unlock();
    httpClose(session);
}

std::string refuseInflux(const char *url, const UrlOptions &given)
{
    if (given.format != nullptr && strcmp(given.format, "lp") != 0)
        return std::string("influx:// sends line protocol: leave out --format ") + given.format +
               ", or give --format lp";
    if (given.tlsCa != nullptr)
        return "--tls-ca is for mqtts://HOST[:PORT]/TOPIC";
    InfluxUrl parsed;
    std::string why;
    if (!parseInfluxUrl(url, &parsed, &why))
        return why;
    const char *user = given.user;
    if (user != nullptr) {
        // The empty name needs its own test, as all_of accepts an empty range. Basic
        // authentication joins name and password with ':', so a colon in the name would move the
        // split.
        bool plain = *user != '\0' && std::all_of(user, user + strlen(user), [](char c) {
            return c >= ' ' && c < 0x7F && c != ':';
        });
        if (!plain)
            return "--user takes a name of printable characters without ':', not '" +
                   escaped(user, '\'') + "'";
        if (getenv(INFLUX_PASSWORD_VARIABLE) == nullptr)
            return std::string("--user needs the password in the environment variable ") +
                   INFLUX_PASSWORD_VARIABLE;
    }
    if (!httpAvailable(&why))
        return "influx:// needs libcurl: " + why;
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
    out->hasUser = target.user != nullptr;
    if (target.user != nullptr) {
        out->user = target.user;
        const char *password = getenv(INFLUX_PASSWORD_VARIABLE);
        out->password = password != nullptr ? password : "";
    }
    out->series = lineProtocolSeries(target.board->serial, target.board->location);
    out->layout = *target.layout;
    out->queue.where = "InfluxDB at " + url.host + ":" + std::to_string(url.port);
    out->queue.wakeAt = INFLUX_BATCH_POINTS;
    // Started last, because the thread reads the URL, the user, the series and the layout without
    // a lock.
    startSending(&out->queue, target, INFLUX_DEFAULT_QUEUE, [out] { sendPoints(out); });
    return out;
}

Written writeInflux(void *state, const kestrova_scan_sample *samples, int count)
{
    return queueBlock(&static_cast<InfluxOutput *>(state)->queue, samples, count);
}

OutputStatus influxStatus(const void *state)
{
    return queueStatus(&static_cast<InfluxOutput *>(const_cast<void *>(state))->queue);
}

OutputStatus closeInflux(void *state, const nlohmann::json &, std::string *)
{
    InfluxOutput *out = static_cast<InfluxOutput *>(state);
    // Must come before the delete: the thread holds this very pointer, and the status is read from
    // the queue inside it.
    OutputStatus status = finishSending(&out->queue);
    delete out;
    return status;
}

} // namespace

extern const OutputModule influxOutput = {
    "influx",    nullptr,      "InfluxDB 1.x", OUTPUT_URL,   openInflux, writeInflux,
    closeInflux, influxStatus, nullptr,        refuseInflux, nullptr,
};
