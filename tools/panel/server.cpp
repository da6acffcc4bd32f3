#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "api.h"
#include "http.h"

namespace {

const int CONNECTIONS_MAX = 64;        // beyond this, new connections are closed at once
const int SOCKET_TIMEOUT_SECONDS = 5; // a client that stops sending, or stays idle, is dropped

// The connections being served, so that the server can end them and wait for them before
// it stops.
struct Connections {
    std::mutex lock;
    std::condition_variable finished;
    std::set<int> open;
};

void setTimeouts(int fd)
{
    timeval timeout = {SOCKET_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // An answer goes out in one piece; waiting to fill a segment would only delay it.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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

bool sendAll(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Reads the next request of the connection into *request. Returns its outcome; Incomplete
// means the client hung up or went quiet between requests, and gets no answer. One that
// stalls in the middle of a request gets 408.
ParseOutcome readRequest(int fd, std::string *pending, HttpRequest *request)
{
    ParseOutcome outcome = parseHttpRequest(*pending, request);
    while (outcome.state == ParseState::Incomplete) {
        char buffer[4096];
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !pending->empty())
            return {ParseState::Refused, 408,
                    "request incomplete after " + std::to_string(SOCKET_TIMEOUT_SECONDS) + " s",
                    0};
        if (count <= 0)
            break;
        pending->append(buffer, static_cast<size_t>(count));
        outcome = parseHttpRequest(*pending, request);
    }
    return outcome;
}

// Answers the requests of one connection until the client closes it, asks for it to be
// closed, goes quiet, or sends something that does not parse (answered, then closed).
void serveConnection(int fd, const PanelContext &context)
{
    setTimeouts(fd);
    const std::string served = localHost(fd);
    std::string pending;
    bool open = true;
    while (open) {
        HttpRequest request;
        ParseOutcome outcome = readRequest(fd, &pending, &request);
        if (outcome.state == ParseState::Complete) {
            pending.erase(0, outcome.consumed);
            open = wantsKeepAlive(request);
            HttpResponse response = handlePanelRequest(request, served, context);
            open = sendAll(fd, formatHttpResponse(response, open)) && open;
        } else {
            if (outcome.state == ParseState::Refused)
                sendAll(fd, formatHttpResponse(errorResponse(outcome.status, outcome.error),
                                               false));
            open = false;
        }
    }
    shutdown(fd, SHUT_WR);
}

void startConnection(int fd, const PanelContext &context, Connections *connections)
{
    {
        std::lock_guard<std::mutex> guard(connections->lock);
        if (connections->open.size() == CONNECTIONS_MAX) {
            close(fd);
            return;
        }
        connections->open.insert(fd);
    }
    std::thread([fd, &context, connections] {
        serveConnection(fd, context);
        std::lock_guard<std::mutex> guard(connections->lock);
        connections->open.erase(fd);
        close(fd);
        connections->finished.notify_all();
    }).detach();
}

} // namespace

int openListener(const std::string &address, int port, int *boundPort, std::string *error)
{
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        *error = "'" + address + "' is not an IPv4 address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                 strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    socklen_t size = sizeof where;
    getsockname(fd, reinterpret_cast<sockaddr *>(&where), &size);
    *boundPort = ntohs(where.sin_port);
    return fd;
}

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
    for (int fd : connections.open)
        shutdown(fd, SHUT_RD);
    connections.finished.wait(guard, [&connections] { return connections.open.empty(); });
}
