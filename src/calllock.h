/*
 * The lock around every exported call of KestrovaDAQ. The operations share the device
 * handle, the reply buffer and libusb's global bus lists, so two calls must never overlap,
 * nor a call and a search of KestrovaBoard: the lock is the bus lock of both libraries
 * (bus_lock.h), held for the whole call, and first come, first served, so that a thread that
 * calls in a loop cannot keep other threads' calls, or KestrovaBoard's, waiting.
 *
 * On POSIX systems a call also holds off thread cancellation (fair_lock.h) and fork() while
 * it runs: a thread cancelled inside libusb would otherwise leave the lock taken and the
 * device open for good, and a child forked while another thread is inside a call would
 * inherit a lock that nobody in the child can release. KestrovaBoard's fork handlers take
 * the lock.
 */
#ifndef KESTROVA_CALLLOCK_H
#define KESTROVA_CALLLOCK_H

#include "bus_lock.h"

// The caller's cancellation state, saved while it holds the lock (so one at a time).
static int callerCancelState;

static inline void lockCalls(void)
{
    int cancelState = lockFair(kestrova_private_bus_lock());
    callerCancelState = cancelState;
}

// Releases the lock, then lets a cancellation that arrived during the call take effect.
static inline void unlockCalls(void) { unlockFair(kestrova_private_bus_lock(), callerCancelState); }

// On the not-found path: the process is about to end with exit(1), so a pending
// cancellation must not end only this thread instead.
static inline void unlockCallsBeforeExit(void) { releaseFair(kestrova_private_bus_lock()); }

#endif /* KESTROVA_CALLLOCK_H */
