/*
 * One process-wide lock around every exported call. The operations share the device
 * handle, the reply buffer and libusb's global bus lists, so two calls must never overlap.
 * The lock is initialised statically: loading the library runs no code for it.
 *
 * On POSIX systems a call also holds off thread cancellation and fork() while it runs:
 * a thread cancelled inside libusb would otherwise leave the lock taken and the device open
 * for good, and a child forked while another thread is inside a call would inherit a lock
 * that nobody in the child can release.
 */
#ifndef KESTROVA_CALLLOCK_H
#define KESTROVA_CALLLOCK_H

#if defined(_WIN32)
#include <windows.h>

static SRWLOCK callLock = SRWLOCK_INIT;

static inline void lockCalls(void) { AcquireSRWLockExclusive(&callLock); }
static inline void unlockCalls(void) { ReleaseSRWLockExclusive(&callLock); }
static inline void unlockCallsBeforeExit(void) { ReleaseSRWLockExclusive(&callLock); }

#else
#include <pthread.h>

static pthread_mutex_t callLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t forkHandlersInstalled = PTHREAD_ONCE_INIT;
// The caller's cancellation state, saved while it holds the lock (so one at a time).
static int callerCancelState;

// fork() waits for a running call to end and gives both processes a free lock.
static void lockBeforeFork(void) { pthread_mutex_lock(&callLock); }
static void unlockAfterFork(void) { pthread_mutex_unlock(&callLock); }
static void installForkHandlers(void)
{
    pthread_atfork(lockBeforeFork, unlockAfterFork, unlockAfterFork);
}

static inline void lockCalls(void)
{
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    pthread_once(&forkHandlersInstalled, installForkHandlers);
    pthread_mutex_lock(&callLock);
    callerCancelState = cancelState;
}

// Releases the lock, then lets a cancellation that arrived during the call take effect.
static inline void unlockCalls(void)
{
    int cancelState = callerCancelState;
    pthread_mutex_unlock(&callLock);
    pthread_setcancelstate(cancelState, NULL);
    if (cancelState == PTHREAD_CANCEL_ENABLE)
        pthread_testcancel();
}

// On the not-found path: the process is about to end with exit(1), so a pending
// cancellation must not end only this thread instead.
static inline void unlockCallsBeforeExit(void) { pthread_mutex_unlock(&callLock); }

#endif

#endif /* KESTROVA_CALLLOCK_H */
