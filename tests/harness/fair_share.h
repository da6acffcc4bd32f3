/*
 * Whether the one bus lock of both libraries serves its waiters first come, first served, as a
 * host of both sees it. Threads of several kinds call in a loop, each call taking the bus lock
 * a known number of times (its turns), until all calls together have taken it a given number
 * of times. Under a fair lock every thread that keeps asking gets about the same number of
 * turns, however long each turn lasts; under a lock that the releasing thread takes straight
 * back, a few threads run and the others starve. Each thread must have had at least a tenth
 * of its fair share (all turns divided by the threads).
 *
 * The run ends on a count of turns, not after a time, so a slow or loaded machine changes
 * how long it takes, not what it shows. Shared by the mixed hosts of Linux
 * (tests/system/concurrency) and Windows (tests/windows).
 */
#ifndef KESTROVA_FAIR_SHARE_H
#define KESTROVA_FAIR_SHARE_H

#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrova_board.h"

// `threads` threads that each make `call(index)` in a loop, index counting 0.. within the
// kind. A call takes the bus lock `turnsPerCall` times and returns false on a wrong answer.
struct ThreadKind {
    const char *name;
    int threads;
    int turnsPerCall;
    std::function<bool(int index)> call;
};

struct FairShareResult {
    int starved; // threads with less than a tenth of their fair share
    int wrong; // calls that gave a wrong answer
};

// Runs every kind's threads at once until their calls have taken the bus lock `turns` times
// in all; prints each thread's calls and turns, and each starved thread in a FAIL line.
inline FairShareResult runFairShare(const std::vector<ThreadKind> &kinds, int turns)
{
    struct Worker {
        const ThreadKind *kind;
        int index;
        int calls = 0;
    };
    std::vector<Worker> workers;
    for (const ThreadKind &kind : kinds)
        for (int index = 0; index < kind.threads; index++)
            workers.push_back(Worker{&kind, index});

    std::mutex startMutex;
    std::condition_variable startSignal;
    bool started = false;
    std::atomic<int> taken{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (Worker &worker : workers)
        threads.emplace_back([&, worker = &worker] {
            {
                std::unique_lock<std::mutex> lock(startMutex);
                startSignal.wait(lock, [&] { return started; });
            }
            while (taken < turns) {
                if (!worker->kind->call(worker->index))
                    wrong++;
                worker->calls++;
                taken += worker->kind->turnsPerCall;
            }
        });
    {
        std::lock_guard<std::mutex> lock(startMutex);
        started = true; // all threads exist: none gets a head start
    }
    startSignal.notify_all();
    for (std::thread &thread : threads)
        thread.join();

    int all = taken;
    int count = static_cast<int>(workers.size());
    printf("fair share: %d turns at the bus lock among %d threads, %d each\n", all, count,
           all / count);
    int starved = 0;
    for (const Worker &worker : workers) {
        int own = worker.calls * worker.kind->turnsPerCall;
        bool fair = 10 * own * count >= all;
        printf("%s  %-28s %d: %5d calls, %5d turns\n", fair ? "    " : "FAIL", worker.kind->name,
               worker.index, worker.calls, own);
        starved += fair ? 0 : 1;
    }
    return FairShareResult{starved, wrong.load()};
}

// The functions of both libraries that the mixed hosts of both platforms call, as each host
// found them.
struct MixedCalls {
    int (*daqReadAnalog)(int channel); // KestrovaDAQ's read_analog
    decltype(&kestrova_open) open;
    decltype(&kestrova_close) close;
    decltype(&kestrova_list) list;
    decltype(&kestrova_read_analog) readAnalog;
};

// The reading of an analog channel on a board in its power-on state.
inline int analogReading(int channel) { return 0x10 + 0x20 * channel; }

// The threads of both libraries at once: calls that take the bus lock for a whole search
// each (read_analog, kestrova_list), and handle reads that take it for the open and the close
// but not for the transfer. Each call checks its answer.
inline std::vector<ThreadKind> mixedThreadKinds(const MixedCalls &calls)
{
    auto daqRead = [calls](int channel) {
        return calls.daqReadAnalog(channel) == analogReading(channel);
    };
    auto openReadClose = [calls](int channel) {
        struct kestrova_board *board = nullptr;
        if (calls.open(nullptr, &board) != 0)
            return false;
        bool right = calls.readAnalog(board, channel) == analogReading(channel);
        calls.close(board);
        return right;
    };
    auto listBoards = [calls](int) { return calls.list(nullptr, 0) == 1; };
    return {
        {"read_analog", 3, 1, daqRead},
        {"kestrova_open, read, close", 3, 2, openReadClose},
        {"kestrova_list", 2, 1, listBoards},
    };
}

#endif // KESTROVA_FAIR_SHARE_H
