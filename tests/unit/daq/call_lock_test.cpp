#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KestrovaDAQ.h"
#include "kestrova_board.h"
#include "run_with_deadline.h"
#include "usb_standin.h"

namespace {

using SetBit = int(KESTROVA_CALL *)(int, int);
using ReadBit = int(KESTROVA_CALL *)(int);
const SetBit setBit[] = {on_off_bit_porta, on_off_bit_portb, on_off_bit_portc, on_off_bit_portd};
const ReadBit readBit[] = {read_bit_porta, read_bit_portb, read_bit_portc, read_bit_portd};

// Threads that call at the same time must each get the answer to their own request, and
// the board must never be open twice at once. Each thread owns one EEPROM address, one
// analog channel and one bit of every port, so every answer it gets is predictable.
TEST(CallLock, ConcurrentCallsAreSerialised)
{
    standinReset();
    standinAddDevice(standinAddBus(), StandinDevice{});
    standinSetTransferDelayMicros(20); // widen the window in which calls could overlap

    const int threads = 8;
    const int rounds = 100;
    std::atomic<int> wrongResults{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, &wrongResults] {
            for (int i = 0; i < rounds; i++) {
                signed char value = static_cast<signed char>(t * 31 + i);
                int on = i & 1;
                int port = i / 2 % 4;
                int ok = write_eeprom(t, static_cast<unsigned char>(value)) == value &&
                         read_eeprom(t) == value && ((setBit[port](t, on) & 0xFF) >> t & 1) == on &&
                         readBit[port](t) == on &&
                         read_analog(t) == static_cast<signed char>(0x10 + 0x20 * t) && avr(t) == t;
                if (!ok)
                    wrongResults++;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();

    EXPECT_EQ(wrongResults, 0);
    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.opens, threads * rounds * 6);
    EXPECT_EQ(counts.closes, counts.opens);
    EXPECT_EQ(counts.maxOpenAtOnce, 1);
    EXPECT_EQ(counts.badCloses, 0);
}

// A call that hangs would hang the whole test binary, so each scenario below runs in a
// child process with a deadline.
const int SCENARIO_DEADLINE_SECONDS = 10;

int runScenario(int (*scenario)()) { return runWithDeadline(scenario, SCENARIO_DEADLINE_SECONDS); }

// One board whose every vendor request takes `delayMicros`: a call that is surely still
// inside the library when the test acts on it.
void slowBoard(int delayMicros)
{
    standinReset();
    standinAddDevice(standinAddBus(), StandinDevice{});
    standinSetTransferDelayMicros(delayMicros);
}

// Returns once the request of the call in progress has been sent.
void waitUntilInsideCall()
{
    while (standinRequests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void *readChannel2(void *result)
{
    *static_cast<int *>(result) = read_analog(2);
    return nullptr;
}

const int CHANNEL_2 = 0x50; // the board's power-on readings, 0x10 + 0x20 * channel
const int CHANNEL_3 = 0x70;

// A child forked while another thread is inside a call must be able to call at once: the
// fork waits for the call to end, so the child never inherits a lock that is taken.
int forkDuringCall()
{
    slowBoard(300 * 1000);
    int inParent = 0;
    pthread_t caller;
    pthread_create(&caller, nullptr, readChannel2, &inParent);
    waitUntilInsideCall();

    pid_t child = fork();
    if (child == 0) {
        standinSetTransferDelayMicros(0);
        _exit(read_analog(3) == CHANNEL_3 ? 0 : 1);
    }
    int childStatus = 0;
    waitpid(child, &childStatus, 0);
    pthread_join(caller, nullptr);
    if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)
        return 2; // the child's call gave the wrong value
    return inParent == CHANNEL_2 ? 0 : 3;
}

TEST(CallLock, ChildForkedDuringACallCanCall) { EXPECT_EQ(runScenario(forkDuringCall), 0); }

// A thread cancelled inside a call finishes the call first: the device is closed, the lock
// is free, and the cancellation takes effect on the way out.
int cancelDuringCall()
{
    slowBoard(300 * 1000);
    int result = 0;
    pthread_t caller;
    pthread_create(&caller, nullptr, readChannel2, &result);
    waitUntilInsideCall();
    pthread_cancel(caller);
    void *exitValue = nullptr;
    pthread_join(caller, &exitValue);
    if (exitValue != PTHREAD_CANCELED)
        return 2; // cancellation was lost instead of deferred
    standinSetTransferDelayMicros(0);
    if (read_analog(3) != CHANNEL_3)
        return 3;
    StandinCounts counts = standinCounts();
    return counts.opens == counts.closes && counts.openNow == 0 ? 0 : 4;
}

TEST(CallLock, CancelledCallReleasesLockAndDevice) { EXPECT_EQ(runScenario(cancelDuringCall), 0); }

// Without a board a call ends the process with exit(1); exit handlers of the host that call
// either library again must find the lock free, and the process ends with status 1.
void callAgainAtExit() { avr(1); }

void listAtExit()
{
    struct kestrova_board_info info;
    kestrova_list(&info, 1);
}

template <void (*handler)()>
int callWithoutBoard()
{
    standinReset();
    standinAddBus();
    atexit(handler);
    read_all_port(0);
    return 0; // not reached: the call ends the process
}

TEST(CallLock, ExitHandlersThatCallAgainFindTheLockFree)
{
    EXPECT_EQ(runScenario(callWithoutBoard<callAgainAtExit>), 1);
    EXPECT_EQ(runScenario(callWithoutBoard<listAtExit>), 1);
}

// A thread that disabled cancellation itself keeps it disabled after a call.
TEST(CallLock, CallKeepsTheCallersCancellationState)
{
    standinReset();
    standinAddDevice(standinAddBus(), StandinDevice{});
    int before = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before);
    read_analog(0);
    int during = 0;
    pthread_setcancelstate(before, &during);
    EXPECT_EQ(during, PTHREAD_CANCEL_DISABLE);
}

} // namespace
