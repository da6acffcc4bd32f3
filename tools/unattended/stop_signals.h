// The threads that serve the recording from the side (the metrics server, the sender of the
// notifications) never take SIGINT, SIGTERM or SIGHUP: those end the recording, and the
// record loop's thread handles them. Nor does a signal then cut their calls short.
#ifndef KESTROVA_UNATTENDED_STOP_SIGNALS_H
#define KESTROVA_UNATTENDED_STOP_SIGNALS_H

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

// Starts `function` on a thread with the stop signals blocked, the caller's mask unchanged.
template <typename Function>
std::thread threadWithoutStopSignals(Function &&function)
{
    sigset_t stopSignals;
    sigset_t before;
    sigemptyset(&stopSignals);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, number);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &before);
    std::thread thread(std::forward<Function>(function));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

#endif // KESTROVA_UNATTENDED_STOP_SIGNALS_H
