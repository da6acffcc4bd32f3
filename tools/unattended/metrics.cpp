#include "metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http.h"
#include "listener.h"
#include "stop_signals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connections served at once. A scraper asks once every few seconds; more places only
// serve clients that hold them. When all are taken, a new connection takes the place of
// the one accepted longest ago.
const int CLIENTS_MAX = 8;
// From its accept, a connection has this long to send its request and take the answer.
const std::chrono::seconds EXCHANGE_TIME(10);

enum class Stage {
    Free, // no connection in this place
    Reading, // the request is arriving
    Answering, // the answer is being sent
    Closing // answered: what the client still sends is read and left, until it closes
};

struct Client {
    Stage stage;
    int fd;
    Clock::time_point deadline;
    std::string received; // bounded by the parser: a head or body too long is refused
    std::string answer;
    size_t sent;
};

long long nanosecondsNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

} // namespace

struct MetricsServer {
    int listener;
    int port;
    int wake[2]; // a byte written to wake[1] ends the thread
    std::thread thread;
    Client clients[CLIENTS_MAX];
    // Written by the record loop, read by the thread: each on its own, so that neither waits.
    std::atomic<long long> scans{0};
    std::atomic<long long> skipped{0};
    std::atomic<long long> dropped{0};
    std::atomic<long long> gaps{0};
    std::atomic<long long> lateP99Ns{0};
    std::atomic<long long> queued{0};
    std::atomic<long long> lost{0};
    std::atomic<long long> lastBlockNs{0}; // on the steady clock; the start before a block
};

namespace {

void appendMetric(std::string *text, const char *name, const char *type, const char *help,
                  const char *value)
{
    *text += std::string("# HELP ") + name + " " + help + "\n";
    *text += std::string("# TYPE ") + name + " " + type + "\n";
    *text += std::string(name) + " " + value + "\n";
}

void appendCount(std::string *text, const char *name, const char *type, const char *help,
                 long long value)
{
    char number[24];
    snprintf(number, sizeof number, "%lld", value);
    appendMetric(text, name, type, help, number);
}

void appendSeconds(std::string *text, const char *name, const char *help, double value)
{
    char number[32];
    snprintf(number, sizeof number, "%.9g", value);
    appendMetric(text, name, "gauge", help, number);
}

MetricsValues valuesOf(const MetricsServer &server)
{
    return {server.scans.load(std::memory_order_relaxed),
            server.skipped.load(std::memory_order_relaxed),
            server.dropped.load(std::memory_order_relaxed),
            server.gaps.load(std::memory_order_relaxed),
            server.lateP99Ns.load(std::memory_order_relaxed),
            server.queued.load(std::memory_order_relaxed),
            server.lost.load(std::memory_order_relaxed)};
}

HttpResponse plainResponse(int status, const std::string &body)
{
    HttpResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = body;
    return response;
}

HttpResponse answerOf(const HttpRequest &request, const MetricsServer &server)
{
    if (request.path != "/metrics")
        return plainResponse(404, "not found: the counts are on /metrics\n");
    if (request.method != "GET") {
        HttpResponse response = plainResponse(405, "/metrics takes GET\n");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    double age =
        static_cast<double>(nanosecondsNow() - server.lastBlockNs.load(std::memory_order_relaxed)) /
        1e9;
    HttpResponse response = plainResponse(200, metricsText(valuesOf(server), age));
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    return response;
}

void closeClient(Client *client)
{
    close(client->fd);
    *client = Client{Stage::Free, -1, {}, {}, {}, 0};
}

// The answer is ready: from now on the client is written to.
void answer(Client *client, const HttpResponse &response)
{
    client->answer = formatHttpResponse(response, false);
    client->sent = 0;
    client->stage = Stage::Answering;
}

// Reads what the client sent; answers once its request is whole or refused. When answered,
// what still comes is read and left, so that closing the connection does not reset it
// while the client still reads the answer.
void readFrom(Client *client, const MetricsServer &server)
{
    char buffer[4096];
    while (client->stage == Stage::Reading || client->stage == Stage::Closing) {
        ssize_t count = recv(client->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (count <= 0) { // the client hung up, or the connection failed
            closeClient(client);
            return;
        }
        if (client->stage == Stage::Closing)
            continue;
        client->received.append(buffer, static_cast<size_t>(count));
        HttpRequest request;
        ParseOutcome outcome = parseHttpRequest(client->received, &request);
        if (outcome.state == ParseState::Complete)
            answer(client, answerOf(request, server));
        else if (outcome.state == ParseState::Refused)
            answer(client, plainResponse(outcome.status, outcome.error + "\n"));
    }
}

void writeTo(Client *client)
{
    while (client->sent < client->answer.size()) {
        ssize_t count = send(client->fd, client->answer.data() + client->sent,
                             client->answer.size() - client->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            client->sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        closeClient(client);
        return;
    }
    shutdown(client->fd, SHUT_WR);
    client->stage = Stage::Closing;
}

// A free place, or the place of the connection accepted longest ago, closed for it.
Client *placeFor(MetricsServer *server)
{
    Client *oldest = &server->clients[0];
    for (Client &client : server->clients) {
        if (client.stage == Stage::Free)
            return &client;
        if (client.deadline < oldest->deadline)
            oldest = &client;
    }
    closeClient(oldest);
    return oldest;
}

void acceptClients(MetricsServer *server)
{
    for (;;) {
        int fd = accept4(server->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0)
            return; // none waits any more (or no descriptor is left: the next poll retries)
        Client *client = placeFor(server);
        *client = Client{Stage::Reading, fd, Clock::now() + EXCHANGE_TIME, {}, {}, 0};
    }
}

int millisecondsUntil(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The server's thread: every connection is served by this one loop, none is waited on.
void serve(MetricsServer *server)
{
    for (;;) {
        pollfd watched[2 + CLIENTS_MAX];
        Client *owners[2 + CLIENTS_MAX];
        watched[0] = {server->wake[0], POLLIN, 0};
        watched[1] = {server->listener, POLLIN, 0};
        int count = 2;
        Clock::time_point next = Clock::time_point::max();
        for (Client &client : server->clients) {
            if (client.stage == Stage::Free)
                continue;
            short events = client.stage == Stage::Answering ? POLLOUT : POLLIN;
            watched[count] = {client.fd, events, 0};
            owners[count++] = &client;
            if (client.deadline < next)
                next = client.deadline;
        }
        int timeout = next == Clock::time_point::max() ? -1 : millisecondsUntil(next);
        if (poll(watched, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR)
            return;
        if (watched[0].revents != 0)
            return;
        for (int i = 2; i < count; i++) {
            Client *client = owners[i];
            if (watched[i].revents != 0 && client->stage == Stage::Answering)
                writeTo(client);
            else if (watched[i].revents != 0)
                readFrom(client, *server);
            if (client->stage == Stage::Answering)
                writeTo(client); // an answer made just now mostly goes out at once
            if (client->stage != Stage::Free && Clock::now() >= client->deadline)
                closeClient(client);
        }
        if (watched[1].revents != 0)
            acceptClients(server);
    }
}

} // namespace

std::string metricsText(const MetricsValues &values, double blockAgeSeconds)
{
    std::string text;
    appendCount(&text, "kestrova_record_scans_total", "counter", "Scans written to the output.",
                values.scans);
    appendCount(&text, "kestrova_record_skipped_slots_total", "counter",
                "Slots without a scan: not started in time, a transfer failed, or the board "
                "was away.",
                values.skipped);
    appendCount(&text, "kestrova_record_dropped_scans_total", "counter",
                "Scans taken but not written: the ring was full, or the output failed.",
                values.dropped);
    appendCount(&text, "kestrova_record_gaps_total", "counter", "Scans written right after a gap.",
                values.gaps);
    appendSeconds(&text, "kestrova_record_lateness_p99_seconds",
                  "99th percentile of how late the scans started after their slots' times.",
                  static_cast<double>(values.lateP99Ns) / 1e9);
    appendSeconds(&text, "kestrova_record_last_block_age_seconds",
                  "Seconds since a block of scans last reached the output (since the start "
                  "before the first).",
                  blockAgeSeconds);
    appendCount(&text, "kestrova_record_output_queued_scans", "gauge",
                "Scans waiting in the output's queue to be sent (0 for a file).", values.queued);
    appendCount(&text, "kestrova_record_output_lost_scans_total", "counter",
                "Scans the output gave up from its queue (0 for a file).", values.lost);
    return text;
}

MetricsServer *startMetricsServer(const char *address, int port, std::string *error)
{
    int bound = 0;
    int listener = openListener(address, port, &bound, error);
    if (listener < 0)
        return nullptr;
    MetricsServer *server = new MetricsServer{};
    server->listener = listener;
    server->port = bound;
    for (Client &client : server->clients)
        client = Client{Stage::Free, -1, {}, {}, {}, 0};
    server->lastBlockNs = nanosecondsNow();
    if (fcntl(listener, F_SETFL, O_NONBLOCK) != 0 || pipe2(server->wake, O_CLOEXEC) != 0) {
        *error = std::string("cannot serve the metrics: ") + strerror(errno);
        close(listener);
        delete server;
        return nullptr;
    }
    server->thread = threadWithoutStopSignals([server] { serve(server); });
    return server;
}

int metricsPort(const MetricsServer *server) { return server->port; }

void metricsPublish(MetricsServer *server, const MetricsValues &values)
{
    if (server == nullptr)
        return;
    server->scans.store(values.scans, std::memory_order_relaxed);
    server->skipped.store(values.skipped, std::memory_order_relaxed);
    server->dropped.store(values.dropped, std::memory_order_relaxed);
    server->gaps.store(values.gaps, std::memory_order_relaxed);
    server->lateP99Ns.store(values.lateP99Ns, std::memory_order_relaxed);
    server->queued.store(values.queued, std::memory_order_relaxed);
    server->lost.store(values.lost, std::memory_order_relaxed);
}

void metricsBlockWritten(MetricsServer *server)
{
    if (server != nullptr)
        server->lastBlockNs.store(nanosecondsNow(), std::memory_order_relaxed);
}

void stopMetricsServer(MetricsServer *server)
{
    if (server == nullptr)
        return;
    char stop = 1;
    while (write(server->wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    server->thread.join();
    for (Client &client : server->clients)
        if (client.stage != Stage::Free)
            closeClient(&client);
    close(server->listener);
    close(server->wake[0]);
    close(server->wake[1]);
    delete server;
}
