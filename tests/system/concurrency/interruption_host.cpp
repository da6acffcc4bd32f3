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
#include <vector>

#include "kestrova_library.h"
#include "run_with_deadline.h"
#include "simulated_nodes.h"

namespace {

const int CHANNEL_2 = 0x50; // the board's readings: 0x10 + 0x20 * channel
const int CHANNEL_3 = 0x70;
const int DEADLINE_SECONDS = 15;
// Long enough for the other thread to be inside the call, which takes several delayed
// transfers; if it were not, a case would only test less, never fail wrongly.
const auto INSIDE_THE_CALL = std::chrono::milliseconds(100);

// The call every case interrupts.
int readAnalog(int channel) { return callOperation(*operationNamed("read_analog"), channel, 0); }

std::vector<std::string> nodes; // the simulator's device nodes

// Every device node of the simulator closed as often as it was opened, in this process.
bool allNodesClosed()
{
    NodeCounts counts = snapshot(nodes);
    return counts.opens == counts.closes;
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
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && result == CHANNEL_2 && allNodesClosed();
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
    int (*run)(); // 0: passed
};

template <bool (*scenario)()>
int exitStatusOf()
{
    return scenario() ? 0 : 1;
}

const Case cases[] = {
    {"a SIGINT handler with SA_RESTART", exitStatusOf<signalWithRestart>},
    {"a SIGINT handler without SA_RESTART", exitStatusOf<signalWithoutRestart>},
    {"fork() by another thread", exitStatusOf<forkDuringCall>},
    {"pthread_cancel() of the calling thread", exitStatusOf<cancelDuringCall>},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kestrova-sim --delay MS -- interruption_host LIBRARY\n");
        return 2;
    }
    std::string error = loadKestrovaLibrary(argv[1]);
    if (!error.empty() || nodeCounter() == nullptr) {
        fprintf(stderr, "%s: %s\n", argv[0],
                error.empty() ? "not running under kestrova-sim" : error.c_str());
        return 2;
    }
    nodes = simulatedNodes();
    int failed = 0;
    for (const Case &testCase : cases) {
        int status = runWithDeadline(testCase.run, DEADLINE_SECONDS);
        bool ok = status == 0;
        printf("%s %s%s\n", ok ? "ok  " : "FAIL", testCase.name,
               status == SCENARIO_HUNG ? ": hung" : "");
        failed += ok ? 0 : 1;
    }
    int total = static_cast<int>(sizeof cases / sizeof cases[0]);
    printf("%d passed, %d failed\n", total - failed, failed);
    return failed == 0 ? 0 : 1;
}
