/*
 * One process-wide lock around every exported call. The operations share the device
 * handle, the reply buffer and libusb's global bus lists, so two calls must never overlap.
 * The lock is initialised statically: loading the library runs no code for it.
 *
 * On POSIX systems a call also holds off thread cancellation (lock.h) and fork() while it
 * runs: a thread cancelled inside libusb would otherwise leave the lock taken and the device
 * open for good, and a child forked while another thread is inside a call would inherit a
 * lock that nobody in the child can release.
 */
#ifndef KESTROVA_CALLLOCK_H
#define KESTROVA_CALLLOCK_H

#include "lock.h"

static HeldMutex callLock = HELD_MUTEX_INIT;
// The caller's cancellation state, saved while it holds the lock (so one at a time).
static int callerCancelState;

#if defined(_WIN32)
static inline void holdOffFork(void) {} // no fork on Windows
#else
// fork() waits for a running call to end and gives both processes a free lock.
static void lockBeforeFork(void) { pthread_mutex_lock(&callLock); }
static void unlockAfterFork(void) { pthread_mutex_unlock(&callLock); }
static inline void holdOffFork(void)
{
    registerForkHandlersOnce<lockBeforeFork, unlockAfterFork>();
}
#endif

static inline void lockCalls(void)
{
    holdOffFork();
    int cancelState = lockHeld(&callLock);
    callerCancelState = cancelState;
}

// Releases the lock, then lets a cancellation that arrived during the call take effect.
static inline void unlockCalls(void) { unlockHeld(&callLock, callerCancelState); }

// On the not-found path: the process is about to end with exit(1), so a pending
// cancellation must not end only this thread instead.
static inline void unlockCallsBeforeExit(void) { releaseHeld(&callLock); }

#endif /* KESTROVA_CALLLOCK_H */
