// What the panel adds to a poll of the eight analog channels, on the simulated board:
// GET /api/analog through `kestrova panel` (a child of this program, on the same board)
// against eight kestrova_read_analog calls on a board opened here, timed in pairs
// (pairs.h): counters panel_ns, direct_ns, ratio.
//
// poll/kept_open_against_direct polls on one connection that stays open, as a browser
// does; poll/new_connection_against_direct opens a connection for each poll.
// poll/handoff_against_direct is the floor of any server: the same eight reads made by
// another thread of this program, woken through a pipe, against the direct ones; what the
// panel adds beyond it is its own.
// poll/direct_against_itself pairs the direct poll with itself: how far the machine's noise
// scatters a ratio that is 1 by construction.
//
//     kestrova-sim -- panel_bench --kestrova=PATH [benchmark options]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kestrova_board.h"
#include "pairs.h"

namespace {

const int CHANNELS = 8;
const long ROUNDS = 10; // polls in a row on each side of a pair

struct Panel {
    pid_t pid = 0;
    int port = 0;
    std::string token; // every API request sends it
};

Panel panel;
kestrova_board *board = nullptr;

[[noreturn]] void fail(const std::string &message)
{
    fprintf(stderr, "panel_bench: %s\n", message.c_str());
    if (panel.pid > 0)
        kill(panel.pid, SIGTERM);
    exit(2);
}

// Starts `kestrova panel --port 0` and reads its port and token from the first line.
Panel startPanel(const char *kestrova)
{
    int out[2];
    if (pipe(out) != 0)
        fail("pipe failed");
    Panel started;
    started.pid = fork();
    if (started.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(kestrova, kestrova, "panel", "--port", "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE *lines = fdopen(out[0], "r");
    char line[256] = "";
    char token[65] = "";
    if (lines == nullptr || fgets(line, sizeof line, lines) == nullptr ||
        sscanf(line, "Serving http://127.0.0.1:%d/ token %64s", &started.port, token) != 2)
        fail(std::string("no first line from ") + kestrova);
    started.token = token;
    return started;
}

int connectToPanel()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(panel.port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0)
        fail("cannot connect to the panel");
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One poll through the panel on the connection fd: GET /api/analog and its whole answer.
// Returns the reading of channel 0.
int pollOn(int fd, bool keepAlive)
{
    std::string request =
        "GET /api/analog HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel.port) +
        "\r\nX-Kestrova-Token: " + panel.token + "\r\n" +
        (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        fail("cannot send to the panel");
    std::string answer;
    size_t headEnd = std::string::npos;
    size_t length = 0;
    char buffer[1024];
    while (headEnd == std::string::npos || answer.size() < headEnd + 4 + length) {
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0)
            fail("the panel closed the connection");
        answer.append(buffer, static_cast<size_t>(count));
        headEnd = answer.find("\r\n\r\n");
        size_t field = answer.find("Content-Length: ");
        if (field != std::string::npos)
            length = strtoul(answer.c_str() + field + 16, nullptr, 10);
    }
    const char first[] = "{\"channel\": 0, \"value\": ";
    size_t at = answer.find(first);
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || at == std::string::npos)
        fail("the panel answered: " + answer);
    return atoi(answer.c_str() + at + strlen(first));
}

// As a browser polls: on one connection that stays open.
int pollKeptOpen()
{
    static int fd = connectToPanel();
    return pollOn(fd, true);
}

// On a connection of its own, as a script without keep-alive polls.
int pollNewConnection()
{
    int fd = connectToPanel();
    int reading = pollOn(fd, false);
    close(fd);
    return reading;
}

// The same poll made directly: eight reads on the open board.
int pollDirectly()
{
    int first = 0;
    for (int channel = 0; channel < CHANNELS; channel++) {
        int reading = kestrova_read_analog(board, channel);
        if (reading < 0)
            fail(std::string("read_analog: ") + kestrova_strerror(reading));
        if (channel == 0)
            first = reading;
    }
    return first;
}

// The hand-over that any server makes: a thread that polls when a byte arrives on a pipe
// and sends back the reading of channel 0.
struct Handoff {
    int request[2];
    int reply[2];
};

Handoff handoff;

void startHandoffThread()
{
    if (pipe(handoff.request) != 0 || pipe(handoff.reply) != 0)
        fail("pipe failed");
    std::thread([] {
        char wake;
        while (read(handoff.request[0], &wake, 1) == 1) {
            int reading = pollDirectly();
            if (write(handoff.reply[1], &reading, sizeof reading) != sizeof reading)
                return;
        }
    }).detach();
}

int pollThroughHandoff()
{
    char wake = 1;
    int reading = 0;
    if (write(handoff.request[1], &wake, 1) != 1 ||
        read(handoff.reply[0], &reading, sizeof reading) != sizeof reading)
        fail("the hand-over thread does not answer");
    return reading;
}

void keptOpenAgainstDirect(benchmark::State &state)
{
    racePairs(state, "panel", pollKeptOpen, "direct", pollDirectly, ROUNDS, [] {});
}

void newConnectionAgainstDirect(benchmark::State &state)
{
    racePairs(state, "panel", pollNewConnection, "direct", pollDirectly, ROUNDS, [] {});
}

void handoffAgainstDirect(benchmark::State &state)
{
    racePairs(state, "panel", pollThroughHandoff, "direct", pollDirectly, ROUNDS, [] {});
}

void directAgainstItself(benchmark::State &state)
{
    racePairs(state, "panel", pollDirectly, "direct", pollDirectly, ROUNDS, [] {});
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    const char *kestrova = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--kestrova=", 11) == 0)
            kestrova = argv[i] + 11;
        else
            fail(std::string("unknown option ") + argv[i]);
    }
    if (kestrova == nullptr)
        fail("usage: kestrova-sim -- panel_bench --kestrova=PATH [benchmark options]");
    signal(SIGPIPE, SIG_IGN);
    int error = kestrova_open(nullptr, &board);
    if (error < 0)
        fail(std::string("no board: ") + kestrova_strerror(error));
    panel = startPanel(kestrova);
    // Both must see the same board and readings before anything is timed.
    startHandoffThread();
    if (pollKeptOpen() != pollDirectly() || pollNewConnection() != pollDirectly() ||
        pollThroughHandoff() != pollDirectly())
        fail("the panel and the board disagree on channel 0");

    benchmark::RegisterBenchmark("poll/kept_open_against_direct", keptOpenAgainstDirect)
        ->UseManualTime();
    benchmark::RegisterBenchmark("poll/new_connection_against_direct", newConnectionAgainstDirect)
        ->UseManualTime();
    benchmark::RegisterBenchmark("poll/handoff_against_direct", handoffAgainstDirect)
        ->UseManualTime();
    benchmark::RegisterBenchmark("poll/direct_against_itself", directAgainstItself)
        ->UseManualTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kill(panel.pid, SIGTERM);
    int status = 0;
    waitpid(panel.pid, &status, 0);
    kestrova_close(board);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
