#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "api.h"
#include "http.h"

namespace {

using Clock = std::chrono::steady_clock;

// At most CONNECTIONS_MAX connections are served at once. When all are taken, a new one
// takes the slot of the connection that has waited longest for its client: for (or in the
// middle of) a request, or to take an answer. So clients which hold connections open
// without finishing a request, or which ask and never read, cannot lock anyone else out; a
// connection whose request is being answered keeps its slot. When every connection is
// answering one, the new one waits up to SLOT_WAIT for the first to finish and takes its
// slot: clients that keep asking (pipelined requests, or requests queued on a slow board)
// are between two requests only for moments.
const int CONNECTIONS_MAX = 64;
const std::chrono::seconds SLOT_WAIT(2);
// Connections whose slot was taken still end their threads; past this many threads in
// all, a new connection is closed at once.
const int THREADS_MAX = 2 * CONNECTIONS_MAX;
const int IDLE_SECONDS = 5; // a connection that sends nothing for this long is closed
const int REQUEST_SECONDS = 10; // a whole request (head and body) from its first byte
const int ANSWER_SECONDS = 10; // for the client to take a whole answer, once it is ready

struct Connection {
    bool waiting = true; // on its client, not answering a request: its slot can be taken
    bool evicted = false; // its slot was taken: it ends as soon as it sees it
    Clock::time_point since; // when it began waiting
};

// The connections being served, so that the server can hand slots over, end them and wait
// for them before it stops.
struct Connections {
    std::mutex lock;
    std::condition_variable changed; // a connection ended or began waiting on its client
    std::map<int, Connection> open;
    int holding = 0; // connections not evicted
    bool slotWanted = false; // a new connection waits for one of these to finish an answer
};

// The connection's answer is ready: from here on it waits on its client again.
void answerReady(Connections *connections, int fd)
{
    std::lock_guard<std::mutex> guard(connections->lock);
    Connection &connection = connections->open[fd];
    connection.waiting = true;
    connection.since = Clock::now();
    if (connections->slotWanted)
        connections->changed.notify_all();
}

// The connection has a whole request to answer. Returns false when its slot was taken, or
// when a new connection waits for a slot: this one, between two requests, gives it up.
bool answerStarts(Connections *connections, int fd)
{
    std::lock_guard<std::mutex> guard(connections->lock);
    Connection &connection = connections->open[fd];
    if (connection.evicted)
        return false;
    if (connections->slotWanted) {
        connection.evicted = true;
        connections->holding--;
        connections->changed.notify_all();
        return false;
    }
    connection.waiting = false;
    return true;
}

void setOptions(int fd)
{
    // An answer goes out in one piece; waiting to fill a segment would only delay it.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Makes the close of a connection a reset: the kernel then drops at once the answers it
// still holds for a client that did not take them, instead of keeping them for it.
void resetOnClose(int fd)
{
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// "ADDRESS:PORT" of the local end of a connection: what the client must have asked for.
std::string localHost(int fd)
{
    sockaddr_in local = {};
    socklen_t size = sizeof local;
    char address[INET_ADDRSTRLEN] = "";
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) != 0 ||
        inet_ntop(AF_INET, &local.sin_addr, address, sizeof address) == nullptr)
        return "";
    return std::string(address) + ":" + std::to_string(ntohs(local.sin_port));
}

int millisecondsUntil(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends the whole answer. Returns false when the client has not taken it within
// ANSWER_SECONDS, however steadily it reads, or when the connection failed or lost its
// slot (which wakes the poll).
bool sendAll(int fd, const std::string &bytes)
{
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(ANSWER_SECONDS);
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t count =
            send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        int left = millisecondsUntil(deadline);
        pollfd watched = {fd, POLLOUT, 0};
        int ready = left > 0 ? poll(&watched, 1, left) : 0;
        if (ready == 0 || (ready < 0 && errno != EINTR))
            return false;
    }
    return true;
}

// Reads the next request of the connection into *request. Returns its outcome; Incomplete
// means the client hung up, went quiet between requests or lost its slot, and gets no
// answer. A request not whole within REQUEST_SECONDS of its first byte gets 408, however
// steadily its bytes trickle in.
ParseOutcome readRequest(int fd, std::string *pending, HttpRequest *request)
{
    ParseOutcome outcome = parseHttpRequest(*pending, request);
    bool started = !pending->empty();
    Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(started ? REQUEST_SECONDS : IDLE_SECONDS);
    while (outcome.state == ParseState::Incomplete) {
        pollfd watched = {fd, POLLIN, 0};
        int ready = poll(&watched, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && started)
            return {ParseState::Refused, 408,
                    "request incomplete after " + std::to_string(REQUEST_SECONDS) + " s", 0};
        if (ready <= 0)
            break;
        char buffer[4096];
        ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (count <= 0)
            break;
        if (!started)
            deadline = Clock::now() + std::chrono::seconds(REQUEST_SECONDS);
        started = true;
        pending->append(buffer, static_cast<size_t>(count));
        outcome = parseHttpRequest(*pending, request);
    }
    return outcome;
}

// Answers the requests of one connection until the client closes it, asks for it to be
// closed, goes quiet, does not take an answer, loses its slot, or sends something that
// does not parse (answered, then closed).
void serveConnection(int fd, const PanelContext &context, Connections *connections)
{
    setOptions(fd);
    const std::string served = localHost(fd);
    std::string pending;
    bool open = true;
    bool taken = true; // every answer went out whole
    while (open) {
        HttpRequest request;
        ParseOutcome outcome = readRequest(fd, &pending, &request);
        if (outcome.state == ParseState::Complete) {
            if (!answerStarts(connections, fd)) {
                taken = false;
                break;
            }
            pending.erase(0, outcome.consumed);
            open = wantsKeepAlive(request);
            HttpResponse response = handlePanelRequest(request, served, context);
            answerReady(connections, fd);
            taken = sendAll(fd, formatHttpResponse(response, open));
            open = taken && open;
        } else {
            if (outcome.state == ParseState::Refused)
                taken = sendAll(
                    fd, formatHttpResponse(errorResponse(outcome.status, outcome.error), false));
            open = false;
        }
    }
    if (taken)
        shutdown(fd, SHUT_WR);
    else
        resetOnClose(fd);
}

// With every slot taken, ends the connection that has waited longest on its client (for a
// request, or to take an answer) and returns true, or returns false when each one is
// answering a request. Called with the lock held.
bool evictLongestWaiting(Connections *connections)
{
    int victim = -1;
    Clock::time_point oldest = Clock::time_point::max();
    for (auto &[fd, connection] : connections->open)
        if (connection.waiting && !connection.evicted && connection.since < oldest) {
            victim = fd;
            oldest = connection.since;
        }
    if (victim < 0)
        return false;
    connections->open[victim].evicted = true;
    connections->holding--;
    // Its thread still owns the descriptor and closes it; this only wakes its poll.
    shutdown(victim, SHUT_RDWR);
    return true;
}

// Finds the new connection a slot: a free one, the one of the connection that has waited
// longest on its client, or the first one a connection gives up within SLOT_WAIT. Called
// with the lock held; returns false when none came.
bool findSlot(Connections *connections, std::unique_lock<std::mutex> *guard)
{
    auto found = [connections] {
        return connections->holding < CONNECTIONS_MAX || evictLongestWaiting(connections);
    };
    if (found())
        return true;
    connections->slotWanted = true;
    bool room = connections->changed.wait_for(*guard, SLOT_WAIT, found);
    connections->slotWanted = false;
    return room;
}

void startConnection(int fd, const PanelContext &context, Connections *connections)
{
    {
        std::unique_lock<std::mutex> guard(connections->lock);
        bool room = findSlot(connections, &guard);
        if (!room || connections->open.size() >= static_cast<size_t>(THREADS_MAX)) {
            close(fd);
            return;
        }
        connections->open[fd] = Connection{true, false, Clock::now()};
        connections->holding++;
    }
    std::thread([fd, &context, connections] {
        serveConnection(fd, context, connections);
        std::lock_guard<std::mutex> guard(connections->lock);
        if (!connections->open[fd].evicted)
            connections->holding--;
        connections->open.erase(fd);
        close(fd);
        connections->changed.notify_all();
    }).detach();
}

} // namespace

void serveUntilSignal(int listener, int signalFd, const PanelContext &context)
{
    Connections connections;
    pollfd watched[2] = {{listener, POLLIN, 0}, {signalFd, POLLIN, 0}};
    while (true) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[1].revents != 0)
            break;
        if (watched[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                startConnection(fd, context, &connections);
        }
    }
    close(listener);
    // Idle connections end at once; a request being answered is answered first.
    std::unique_lock<std::mutex> guard(connections.lock);
    for (const auto &entry : connections.open)
        shutdown(entry.first, SHUT_RD);
    connections.changed.wait(guard, [&connections] { return connections.open.empty(); });
}
