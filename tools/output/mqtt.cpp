#include "mqtt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "device_text.h" // escaped
#include "line_protocol.h"
#include "mosquitto_library.h"
#include "output.h"
#include "server_url.h"

bool parseMqttUrl(const char *url, MqttUrl *parsed, std::string *why)
{
    bool tls = strncmp(url, "mqtts://", strlen("mqtts://")) == 0;
    const std::string form = tls ? "mqtts://HOST[:PORT]/TOPIC" : "mqtt://HOST[:PORT]/TOPIC";
    ServerUrl server;
    if (!parseServerUrl(url, tls ? "mqtts://" : "mqtt://", form, tls ? MQTTS_PORT : MQTT_PORT,
                        MQTT_PASSWORD_VARIABLE, &server, why))
        return false;
    const std::string &topic = server.path;
    // A topic to publish to names no wildcard; those under $ are the broker's own ($SYS).
    bool printable =
        std::all_of(topic.begin(), topic.end(), [](char c) { return c > ' ' && c < 0x7F; });
    if (topic.empty() || !printable || topic.find_first_of("+#") != std::string::npos ||
        topic[0] == '$') {
        *why = form + " needs a topic (printable, without + or #, not starting " +
               "with $), not '" + escaped(url, '\'') + "'";
        return false;
    }
    *parsed = MqttUrl{tls, server.host, server.port, topic};
    return true;
}

ConnectFate judgeConnack(int code)
{
    if (code == mosqabi::CONNACK_ACCEPTED)
        return ConnectFate::Connected;
    if (code == mosqabi::CONNACK_SERVER_UNAVAILABLE)
        return ConnectFate::Retry;
    return ConnectFate::Refused;
}

long long messageLength(const SendQueue &queue, long long first)
{
    long long count = 1;
    while (first + count < queue.tail && count < MQTT_MESSAGE_POINTS &&
           !queuedPoint(queue, first + count).startsBlock)
        count++;
    return count;
}

void appendPayload(Payload payload, const std::string &series, const RecordLayout &layout,
                   const QueuedPoint *points, long long count, std::string *out)
{
    for (long long k = 0; k < count; k++) {
        if (payload == Payload::JsonLines)
            appendJsonLine(layout, points[k].sample, out);
        else
            appendLineProtocol(series, layout, points[k].sample, points[k].utcNs, out);
    }
}

void restartPublication(Publication *publication, long long head)
{
    publication->messages.clear();
    publication->next = head;
}

void notePublished(Publication *publication, int mid, long long points, uint64_t bytes)
{
    publication->messages.push_back(InFlight{mid, points, bytes, false});
    publication->next += points;
}

Acknowledged acknowledge(Publication *publication, int mid)
{
    for (InFlight &message : publication->messages)
        if (message.mid == mid)
            message.acknowledged = true;
    Acknowledged freed = {0, 0};
    while (!publication->messages.empty() && publication->messages.front().acknowledged) {
        freed.points += publication->messages.front().points;
        freed.bytes += publication->messages.front().bytes;
        publication->messages.pop_front();
    }
    return freed;
}

namespace {

const int KEEPALIVE_S = 30;
const std::chrono::seconds CONNECT_TIMEOUT(10);
// How long the sender waits for the network at a time: the longest a new block waits to be
// published, and the end to be seen.
const int LOOP_MS = 50;

struct MqttOutput {
    const MosquittoLibrary *library;
    MqttUrl url;
    std::string host; // to connect to: an IPv6 address without its brackets
    bool hasUser;
    std::string user;
    std::string password;
    std::string tlsCa; // empty: the system's trusted certificates
    Payload payload;
    std::string series;
    RecordLayout layout;
    SendQueue queue; // queue.where: "MQTT broker at HOST:PORT"

    // The sender's own, the callbacks' included (libmosquitto calls them from inside
    // mosquitto_loop, on the sender's thread).
    struct mosquitto *client;
    int connack; // the broker's answer to the connection; -1 before it came
    std::string libraryError; // libmosquitto's first error line of the connection
    bool acknowledgedAny; // of the connection
    Publication publication;
    std::vector<QueuedPoint> points; // a message's, copied out of the queue
    std::string message;
};

void onConnect(struct mosquitto *, void *context, int code)
{
    static_cast<MqttOutput *>(context)->connack = code;
}

void onPublish(struct mosquitto *, void *context, int mid)
{
    MqttOutput *out = static_cast<MqttOutput *>(context);
    Acknowledged freed = acknowledge(&out->publication, mid);
    out->acknowledgedAny = true;
    if (freed.points == 0)
        return;
    std::lock_guard<std::mutex> held(out->queue.lock);
    takeFromQueue(&out->queue, freed.points, 0, freed.bytes);
}

void onLog(struct mosquitto *, void *context, int level, const char *text)
{
    MqttOutput *out = static_cast<MqttOutput *>(context);
    if ((level & mosqabi::LOG_ERR) != 0 && out->libraryError.empty() && text != nullptr)
        out->libraryError = text;
}

// Why a call of libmosquitto failed: its own error line when it logged one (OpenSSL's reason
// for a certificate), else its code's text.
std::string failureText(const MqttOutput &out, int code, int error)
{
    std::string text = !out.libraryError.empty()    ? out.libraryError
                       : code == mosqabi::ERR_ERRNO ? strerror(error)
                                                    : out.library->errorString(code);
    return escaped(text.c_str(), '\0');
}

bool timeIsUp(SendQueue *queue)
{
    std::lock_guard<std::mutex> held(queue->lock);
    return sendingEnded(*queue);
}

// The certificate of an mqtts:// broker is checked against --tls-ca or the system's trusted
// certificates, and its name against the URL's host.
int setTls(const MqttOutput &out)
{
    const MosquittoLibrary &m = *out.library;
    int code = out.tlsCa.empty()
                   ? m.intOption(out.client, mosqabi::OPT_TLS_USE_OS_CERTS, 1)
                   : m.tlsSet(out.client, out.tlsCa.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (code == mosqabi::ERR_SUCCESS)
        code = m.tlsOptsSet(out.client, mosqabi::VERIFY_PEER, nullptr, nullptr);
    if (code == mosqabi::ERR_SUCCESS)
        code = m.tlsInsecureSet(out.client, false);
    return code;
}

// Makes a client and connects it, waiting for the broker's answer. libmosquitto makes the TCP
// connection before it returns, so that a refused one is an error at once (its connection
// without waiting would start TLS on a socket whose connection failed, and wait on it for
// ever); the TLS handshake and the broker's answer then come through its loop.
ConnectFate connectClient(MqttOutput *out, std::string *why)
{
    const MosquittoLibrary &m = *out->library;
    out->connack = -1;
    out->libraryError.clear();
    out->acknowledgedAny = false;
    out->client = m.create(nullptr, true, out);
    if (out->client == nullptr) {
        *why = "libmosquitto made no client";
        return ConnectFate::Retry;
    }
    m.connectCallbackSet(out->client, onConnect);
    m.publishCallbackSet(out->client, onPublish);
    m.logCallbackSet(out->client, onLog);
    int code = mosqabi::ERR_SUCCESS;
    int error = 0; // errno after the last call, for MOSQ_ERR_ERRNO
    if (out->hasUser)
        code = m.usernamePasswordSet(out->client, out->user.c_str(), out->password.c_str());
    if (code == mosqabi::ERR_SUCCESS && out->url.tls)
        code = setTls(*out);
    SendClock::time_point giveUp = SendClock::now() + CONNECT_TIMEOUT;
    if (code == mosqabi::ERR_SUCCESS) {
        code = m.connect(out->client, out->host.c_str(), out->url.port, KEEPALIVE_S);
        error = errno;
    }
    while (code == mosqabi::ERR_SUCCESS && out->connack < 0 && SendClock::now() < giveUp &&
           !timeIsUp(&out->queue)) {
        code = m.loop(out->client, LOOP_MS, 1);
        error = errno;
    }
    // A refusal comes as the broker's answer, and the loop's error after it.
    if (out->connack > mosqabi::CONNACK_ACCEPTED) {
        *why = escaped(m.connackString(out->connack), '\0');
        return judgeConnack(out->connack);
    }
    if (code != mosqabi::ERR_SUCCESS) {
        *why = failureText(*out, code, error);
        return ConnectFate::Retry;
    }
    if (out->connack < 0) {
        *why =
            "no answer to the connection within " + std::to_string(CONNECT_TIMEOUT.count()) + " s";
        return ConnectFate::Retry;
    }
    return ConnectFate::Connected;
}

// Publishes the queued blocks that are not yet, as far as the messages in flight allow.
int publishDue(MqttOutput *out)
{
    const MosquittoLibrary &m = *out->library;
    Publication &publication = out->publication;
    while (publication.messages.size() < static_cast<size_t>(MQTT_IN_FLIGHT)) {
        long long count;
        {
            std::lock_guard<std::mutex> held(out->queue.lock);
            if (publication.next >= out->queue.tail)
                return mosqabi::ERR_SUCCESS;
            count = messageLength(out->queue, publication.next);
            for (long long k = 0; k < count; k++)
                out->points[static_cast<size_t>(k)] = queuedPoint(out->queue, publication.next + k);
        }
        out->message.clear();
        appendPayload(out->payload, out->series, out->layout, out->points.data(), count,
                      &out->message);
        int mid = 0;
        int code = m.publish(out->client, &mid, out->url.topic.c_str(),
                             static_cast<int>(out->message.size()), out->message.data(), 1, false);
        if (code != mosqabi::ERR_SUCCESS)
            return code;
        notePublished(&publication, mid, count, out->message.size());
    }
    return mosqabi::ERR_SUCCESS;
}

// Publishes on a connected client until nothing more is to be sent (true) or the connection
// is lost (false, with why).
bool serveConnection(MqttOutput *out, std::string *why)
{
    {
        std::lock_guard<std::mutex> held(out->queue.lock);
        restartPublication(&out->publication, out->queue.head);
    }
    while (!timeIsUp(&out->queue)) {
        int code = publishDue(out);
        if (code == mosqabi::ERR_SUCCESS)
            code = out->library->loop(out->client, LOOP_MS, 1);
        if (code != mosqabi::ERR_SUCCESS) {
            *why = failureText(*out, code, errno); // errno of the call that failed
            return false;
        }
    }
    out->library->disconnect(out->client);
    return true;
}

void dropClient(MqttOutput *out)
{
    if (out->client != nullptr)
        out->library->destroy(out->client);
    out->client = nullptr;
}

void sendMessages(MqttOutput *out)
{
    SendQueue *queue = &out->queue;
    int failures = 0;
    SendClock::time_point awaySince;
    std::unique_lock<std::mutex> held(queue->lock);
    while (!sendingEnded(*queue)) {
        held.unlock();
        std::string why;
        ConnectFate fate = connectClient(out, &why);
        bool ended = fate == ConnectFate::Connected && serveConnection(out, &why);
        bool acknowledged = out->acknowledgedAny;
        dropClient(out);
        held.lock();
        if (acknowledged && failures > 0) {
            say(queue->where + " takes points again after " + secondsSince(awaySince) + " s");
            failures = 0;
        }
        if (ended || sendingEnded(*queue))
            break;
        if (fate == ConnectFate::Refused) {
            // Nothing will ever be sent: the recording ends, its points lost.
            queue->status.error = EACCES;
            loseQueued(queue);
            say(queue->where + " refused the connection (" + why + "): " +
                (out->hasUser ? "check --user and " + std::string(MQTT_PASSWORD_VARIABLE)
                              : "it may want --user NAME, the password in " +
                                    std::string(MQTT_PASSWORD_VARIABLE)));
            break;
        }
        if (failures++ == 0) {
            awaySince = SendClock::now();
            say(queue->where + ": cannot send (" + why + "): keeping up to " +
                std::to_string(queue->ring.size()) + " points until it takes them");
        }
        waitToRetry(queue, &held, retryDelay(failures));
    }
    loseLeftover(queue);
}

std::string refuseMqtt(const char *url, const UrlOptions &given)
{
    MqttUrl parsed;
    std::string why;
    if (!parseMqttUrl(url, &parsed, &why))
        return why;
    const char *scheme = parsed.tls ? "mqtts://" : "mqtt://";
    if (given.format != nullptr && strcmp(given.format, "lp") != 0 &&
        strcmp(given.format, "jsonl") != 0)
        return std::string(scheme) + " sends line protocol or JSON Lines: leave out --format " +
               given.format + ", or give --format lp or jsonl";
    if (given.tlsCa != nullptr && !parsed.tls)
        return "--tls-ca is for mqtts://HOST[:PORT]/TOPIC";
    if (given.tlsCa != nullptr && access(given.tlsCa, R_OK) != 0)
        return "--tls-ca: cannot read '" + escaped(given.tlsCa, '\'') + "': " + strerror(errno);
    const char *user = given.user;
    if (user != nullptr) {
        bool plain = *user != '\0' && std::all_of(user, user + strlen(user),
                                                  [](char c) { return c >= ' ' && c < 0x7F; });
        if (!plain)
            return "--user takes a name of printable characters, not '" + escaped(user, '\'') + "'";
        if (getenv(MQTT_PASSWORD_VARIABLE) == nullptr)
            return std::string("--user needs the password in the environment variable ") +
                   MQTT_PASSWORD_VARIABLE;
    }
    if (loadMosquitto(&why) == nullptr)
        return std::string(scheme) + " needs libmosquitto: " + why;
    return "";
}

void *openMqtt(const OutputTarget &target, int *error)
{
    MqttUrl url;
    std::string why;
    const MosquittoLibrary *library = loadMosquitto(&why);
    if (!parseMqttUrl(target.path, &url, &why) || library == nullptr) {
        *error = EINVAL; // refused by refuseMqtt before it came to this
        return nullptr;
    }
    MqttOutput *out = new MqttOutput{};
    out->library = library;
    out->url = url;
    out->host = url.host;
    if (out->host.size() > 2 && out->host.front() == '[')
        out->host = out->host.substr(1, out->host.size() - 2);
    out->hasUser = target.user != nullptr;
    if (target.user != nullptr) {
        out->user = target.user;
        const char *password = getenv(MQTT_PASSWORD_VARIABLE);
        out->password = password != nullptr ? password : "";
    }
    out->tlsCa = target.tlsCa != nullptr ? target.tlsCa : "";
    out->payload = target.payload != nullptr && strcmp(target.payload, "jsonl") == 0
                       ? Payload::JsonLines
                       : Payload::LineProtocol;
    out->series = lineProtocolSeries(target.board->serial, target.board->location);
    out->layout = *target.layout;
    out->points.assign(static_cast<size_t>(MQTT_MESSAGE_POINTS), QueuedPoint{});
    out->queue.where = "MQTT broker at " + url.host + ":" + std::to_string(url.port);
    out->queue.wakeAt = 1;
    startSending(&out->queue, target, MQTT_DEFAULT_QUEUE, [out] { sendMessages(out); });
    return out;
}

Written writeMqtt(void *state, const kestrova_scan_sample *samples, int count)
{
    return queueBlock(&static_cast<MqttOutput *>(state)->queue, samples, count);
}

OutputStatus mqttStatus(const void *state)
{
    return queueStatus(&static_cast<MqttOutput *>(const_cast<void *>(state))->queue);
}

OutputStatus closeMqtt(void *state, const nlohmann::json &, std::string *)
{
    MqttOutput *out = static_cast<MqttOutput *>(state);
    OutputStatus status = finishSending(&out->queue);
    delete out;
    return status;
}

} // namespace

extern const OutputModule mqttOutput = {
    "mqtt",    nullptr,    "MQTT broker", OUTPUT_URL, openMqtt, writeMqtt,
    closeMqtt, mqttStatus, nullptr,       refuseMqtt, nullptr,
};

extern const OutputModule mqttsOutput = {
    "mqtts",    nullptr,    "MQTT broker over TLS",
    OUTPUT_URL, openMqtt,   writeMqtt,
    closeMqtt,  mqttStatus, nullptr,
    refuseMqtt, nullptr,
};
