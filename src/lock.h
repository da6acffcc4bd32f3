/*
 * A mutex held around libusb calls, with thread cancellation disabled while it is held:
 * libusb's open, read and close are cancellation points, and a thread cancelled there would
 * leave the mutex held and a device open for good. A cancellation that arrives meanwhile
 * takes effect once the mutex is released, at the test in unlockHeld.
 *
 * Windows has no cancellation and no fork: there the mutex is a slim reader/writer lock.
 */
#ifndef KESTROVA_LOCK_H
#define KESTROVA_LOCK_H

#if defined(_WIN32)
#include <windows.h>

typedef SRWLOCK HeldMutex;
#define HELD_MUTEX_INIT SRWLOCK_INIT

static inline int lockHeld(HeldMutex *mutex)
{
    AcquireSRWLockExclusive(mutex);
    return 0;
}
static inline void unlockHeld(HeldMutex *mutex, int cancelState)
{
    (void)cancelState;
    ReleaseSRWLockExclusive(mutex);
}
static inline void releaseHeld(HeldMutex *mutex) { ReleaseSRWLockExclusive(mutex); }

#else
#include <pthread.h>

typedef pthread_mutex_t HeldMutex;
#define HELD_MUTEX_INIT PTHREAD_MUTEX_INITIALIZER

/* Disables cancellation, then locks. Returns the cancel state to hand to unlockHeld. */
static inline int lockHeld(HeldMutex *mutex)
{
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    pthread_mutex_lock(mutex);
    return cancelState;
}

/* Unlocks and leaves cancellation disabled: for a thread that is about to end the process. */
static inline void releaseHeld(HeldMutex *mutex) { pthread_mutex_unlock(mutex); }

/* Unlocks, then restores the cancel state and honours a cancellation that is pending. */
static inline void unlockHeld(HeldMutex *mutex, int cancelState)
{
    pthread_mutex_unlock(mutex);
    pthread_setcancelstate(cancelState, NULL);
    if (cancelState == PTHREAD_CANCEL_ENABLE)
        pthread_testcancel();
}

#endif

#endif /* KESTROVA_LOCK_H */
