/*
 * Calls of the real library interrupted while they run, on the real libusb, against a slow
 * simulated board (every control transfer answered late):
 *
 *     kestrova-sim --delay MS -- interruption_host LIBRARY
 *
 * A signal whose handler only sets a flag (with and without SA_RESTART), a fork() by another
 * thread, and pthread_cancel() of the calling thread must all leave the call's answer right,
 * the library usable and every device node closed. Prints one line per case and exits 1 if
 * any failed. A case that hangs is killed after a deadline and counts as failed.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using ReadAnalog = int (*)(int);
using NodeCounts = void (*)(const char *node, int *opens, int *closes);

ReadAnalog readAnalog;

const int CHANNEL_2 = 0x50; // the board's readings: 0x10 + 0x20 * channel
const int CHANNEL_3 = 0x70;
const int DEADLINE_SECONDS = 15;
// Long enough for the other thread to be inside the call, which takes several delayed
// transfers; if it were not, a case would only test less, never fail wrongly.
const auto INSIDE_THE_CALL = std::chrono::milliseconds(100);

// Every device node of the simulator closed as often as it was opened, in this process.
bool allNodesClosed()
{
    NodeCounts counts =
        reinterpret_cast<NodeCounts>(dlsym(RTLD_DEFAULT, "kestrova_sim_node_counts"));
    const char *nodes = getenv("KESTROVA_SIM_NODES");
    if (counts == nullptr || nodes == nullptr)
        return false;
    std::string all = nodes;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find(' ', start);
        if (end == std::string::npos)
            end = all.size();
        int opens = 0, closes = 0;
        counts(all.substr(start, end - start).c_str(), &opens, &closes);
        if (opens != closes)
            return false;
        start = end + 1;
    }
    return true;
}

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

struct Interrupter {
    pthread_t target;
};

void *interruptLater(void *argument)
{
    std::this_thread::sleep_for(INSIDE_THE_CALL);
    pthread_kill(static_cast<Interrupter *>(argument)->target, SIGINT);
    return nullptr;
}

// A SIGINT arrives while the call waits for the board; the handler only sets a flag.
bool signalDuringCall(int flags)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    interrupted = 0;

    Interrupter interrupter{pthread_self()};
    pthread_t thread;
    pthread_create(&thread, nullptr, interruptLater, &interrupter);
    int result = readAnalog(3);
    pthread_join(thread, nullptr);
    signal(SIGINT, SIG_DFL);
    return interrupted == 1 && result == CHANNEL_3 && allNodesClosed();
}

bool signalWithRestart() { return signalDuringCall(SA_RESTART); }
bool signalWithoutRestart() { return signalDuringCall(0); }

void *readChannel2(void *result)
{
    *static_cast<int *>(result) = readAnalog(2);
    return nullptr;
}

// Another thread forks while this one is inside a call: the child can call at once.
bool forkDuringCall()
{
    int result = 0;
    pthread_t caller;
    pthread_create(&caller, nullptr, readChannel2, &result);
    std::this_thread::sleep_for(INSIDE_THE_CALL);
    pid_t child = fork();
    if (child == 0)
        _exit(readAnalog(3) == CHANNEL_3 && allNodesClosed() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    pthread_join(caller, nullptr);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && result == CHANNEL_2 &&
           allNodesClosed();
}

// The calling thread is cancelled inside a call: the call still closes the board and frees
// the library; the cancellation takes effect when the call returns.
bool cancelDuringCall()
{
    int result = 0;
    pthread_t caller;
    pthread_create(&caller, nullptr, readChannel2, &result);
    std::this_thread::sleep_for(INSIDE_THE_CALL);
    pthread_cancel(caller);
    void *exitValue = nullptr;
    pthread_join(caller, &exitValue);
    return exitValue == PTHREAD_CANCELED && readAnalog(3) == CHANNEL_3 && allNodesClosed();
}

struct Case {
    const char *name;
    bool (*run)();
};

const Case cases[] = {
    {"a SIGINT handler with SA_RESTART", signalWithRestart},
    {"a SIGINT handler without SA_RESTART", signalWithoutRestart},
    {"fork() by another thread", forkDuringCall},
    {"pthread_cancel() of the calling thread", cancelDuringCall},
};

// Runs a case in a child process, so that a hang is caught and one case cannot spoil the
// next; kills it (and anything it forked) after the deadline.
bool passes(const Case &testCase)
{
    fflush(stdout); // the child must not print this process's buffered lines again
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        _exit(testCase.run() ? 0 : 1);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(DEADLINE_SECONDS);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            printf("hung: ");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kestrova-sim --delay MS -- interruption_host LIBRARY\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW);
    if (library != nullptr)
        readAnalog = reinterpret_cast<ReadAnalog>(dlsym(library, "read_analog"));
    if (readAnalog == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    int failed = 0;
    for (const Case &testCase : cases) {
        bool ok = passes(testCase);
        printf("%s %s\n", ok ? "ok  " : "FAIL", testCase.name);
        failed += ok ? 0 : 1;
    }
    int total = static_cast<int>(sizeof cases / sizeof cases[0]);
    printf("%d passed, %d failed\n", total - failed, failed);
    return failed == 0 ? 0 : 1;
}
