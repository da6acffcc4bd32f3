// The scan engine's objects on POSIX (scan_platform.h): a mutex with a condition for the
// reader and one for the scanner's sleep, and an eventfd for the readiness handle.
#ifndef KESTROVA_OS_SCAN_SYNC_H
#define KESTROVA_OS_SCAN_SYNC_H

#include <pthread.h>
#include <sys/types.h>

struct ScanSync {
    pthread_mutex_t lock;
    pthread_cond_t samplesCame; // the reader waits here for samples or the end
    pthread_cond_t wake; // the scanner sleeps on this one, to a CLOCK_MONOTONIC deadline
    bool woken; // the sleep is cut short for good (guarded by lock)
    int readyFd; // eventfd: the readiness handle
};

struct ScanThread {
    pthread_t handle;
    pid_t process; // the process the thread runs in: a child made by fork() has no copy of it
    void (*body)(void *);
    void *context;
};

#endif // KESTROVA_OS_SCAN_SYNC_H
