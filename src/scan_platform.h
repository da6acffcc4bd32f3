/*
 * What the scan engine (scan.cpp) needs from the system: a monotonic clock and the wall
 * clock, one lock with a condition for the reader, a readiness handle for event loops, a
 * sleep to an absolute deadline that another thread can cut short, a thread, and the lock of
 * the table of scans. scan_linux.cpp implements it on POSIX threads, CLOCK_MONOTONIC and an
 * eventfd, scan_windows.cpp on a high-resolution waitable timer, the performance counter and
 * an event.
 *
 * Every object lives inside the scan's own block or is static: the platform part allocates
 * nothing.
 */
#ifndef KESTROVA_SCAN_PLATFORM_H
#define KESTROVA_SCAN_PLATFORM_H

#if defined(_WIN32)
#include <windows.h>

struct ScanSync {
    SRWLOCK lock;
    CONDITION_VARIABLE samplesCame; // the reader waits here for samples or the end
    HANDLE timer;                   // the scanner's sleep to the next slot
    HANDLE woken;                   // manual-reset event: the sleep is cut short for good
    HANDLE ready;                   // manual-reset event: the readiness handle
    bool raisedTimerResolution;     // timeBeginPeriod(1) was called and must be undone
};

struct ScanThread {
    HANDLE handle;
    void (*body)(void *);
    void *context;
};

#else
#include <pthread.h>
#include <sys/types.h>

struct ScanSync {
    pthread_mutex_t lock;
    pthread_cond_t samplesCame; // the reader waits here for samples or the end
    pthread_cond_t wake;        // the scanner sleeps on this one, to a CLOCK_MONOTONIC deadline
    bool woken;                 // the sleep is cut short for good (guarded by lock)
    int readyFd;                // eventfd: the readiness handle
};

struct ScanThread {
    pthread_t handle;
    pid_t process; // the process the thread runs in: a child made by fork() has no copy of it
    void (*body)(void *);
    void *context;
};
#endif

#include <stdint.h>

// Nanoseconds of a monotonic clock with an arbitrary origin.
long long scanClockNs(void);
// Nanoseconds of the wall clock since 1970-01-01 00:00:00 UTC.
long long scanWallClockNs(void);

// Returns false when the system refuses one of the objects (nothing is left to destroy).
bool scanSyncInit(struct ScanSync *sync);
void scanSyncDestroy(struct ScanSync *sync);
// In a child made by fork(): closes the child's copies of the descriptors, and touches nothing
// else, as a thread of the parent may have held the lock at the fork.
void scanSyncCloseInChild(struct ScanSync *sync);

void scanLock(struct ScanSync *sync);
void scanUnlock(struct ScanSync *sync);

// With the lock held: wakes every reader waiting in scanWaitForSamples.
void scanSignalSamples(struct ScanSync *sync);
// With the lock held: waits, the lock released meanwhile, until signalled or until the
// monotonic deadline (scanClockNs units; a negative one waits for ever). May return early;
// the caller checks its condition again. The wait is where a reader's thread may be
// cancelled (POSIX): onCancel(context) then runs with the lock held and must release it.
void scanWaitForSamples(struct ScanSync *sync, long long deadlineNs, void (*onCancel)(void *),
                        void *context);

// With the lock held: the readiness handle signals, or stops signalling. Only the edges are
// passed on; the caller keeps track of the state.
void scanReadySet(struct ScanSync *sync);
void scanReadyClear(struct ScanSync *sync);
// The readiness handle as kestrova_scan_ready_handle hands it out.
intptr_t scanReadyHandle(const struct ScanSync *sync);

// Without the lock held: sleeps until scanClockNs() >= deadlineNs or scanWake was called.
// Returns false once woken, true when the deadline was reached.
bool scanSleepUntil(struct ScanSync *sync, long long deadlineNs);
// Cuts the scanner's sleep short, this one and every later one.
void scanWake(struct ScanSync *sync);

// Runs body(context) on a thread of its own. Returns false when no thread can be had.
bool scanThreadStart(struct ScanThread *thread, void (*body)(void *), void *context);
void scanThreadJoin(struct ScanThread *thread);
// False in a child made by fork() after the thread started: the thread went on in the parent.
bool scanThreadInThisProcess(const struct ScanThread *thread);

// The lock of the table of scans, static, held only briefly (never across a wait for
// samples), with fork() made to wait for it. scanTableWait waits, the lock released
// meanwhile, until scanTableSignal.
void scanTableLock(void);
void scanTableUnlock(void);
void scanTableWait(void);
void scanTableSignal(void);

#endif /* KESTROVA_SCAN_PLATFORM_H */
