/*
 * What the scan engine (scan.cpp) needs from the system: a monotonic clock and the wall
 * clock, one lock with a condition for the reader, a readiness handle for event loops, a
 * sleep to an absolute deadline that another thread can cut short, a thread, and the lock of
 * the table of scans. os/posix/scan.cpp implements it on POSIX threads, CLOCK_MONOTONIC and
 * an eventfd, os/windows/scan.cpp on a high-resolution waitable timer, the performance counter
 * and events; CMake builds the one of the platform, with its objects in its scan_sync.h.
 *
 * Every object lives inside the scan's own block or is static: the platform part allocates
 * nothing.
 */
#ifndef KESTROVA_SCAN_PLATFORM_H
#define KESTROVA_SCAN_PLATFORM_H

#include <stdint.h>

#include "scan_sync.h" // the objects of this platform: os/posix/ or os/windows/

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
