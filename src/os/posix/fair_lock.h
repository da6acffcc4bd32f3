/*
 * A first come, first served lock (a ticket lock): each thread draws the next ticket and
 * waits until its number is served, so a thread that releases the lock cannot take it
 * straight back while others wait. The lock of each KestrovaBoard handle, and the bus lock
 * of both libraries (bus_lock.h).
 *
 * The releasing thread wakes only the waiters whose ticket shares the next one's turn
 * (ticket modulo FAIR_TURNS), not every waiter, so that a hand-over costs one wake-up.
 *
 * Thread cancellation is disabled while the lock is held (and while waiting for it): libusb's
 * open, read, close and transfer are cancellation points, and a thread cancelled there would
 * leave the lock taken and a device open for good. A cancellation that arrives meanwhile
 * takes effect once the lock is released, in unlockFair. Initialised statically.
 *
 * The POSIX threads version; os/windows/fair_lock.h has the same interface.
 */
#ifndef KESTROVA_OS_FAIR_LOCK_H
#define KESTROVA_OS_FAIR_LOCK_H

enum { FAIR_TURNS = 8 };

#include <pthread.h>

struct FairLock {
    pthread_mutex_t guard; // guards the two counters
    pthread_cond_t turn[FAIR_TURNS]; // ticket t waits on turn[t % FAIR_TURNS]
    unsigned long next; // the ticket the next thread draws
    unsigned long serving; // the ticket that holds the lock
};
#define FAIR_LOCK_INIT \
    { \
        PTHREAD_MUTEX_INITIALIZER, \
            {PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, \
             PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, \
             PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER}, \
            0, 0 \
    }

/* Disables cancellation, then waits for its turn. Returns the cancel state for unlockFair. */
static inline int lockFair(struct FairLock *lock)
{
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    pthread_mutex_lock(&lock->guard);
    unsigned long ticket = lock->next++;
    while (lock->serving != ticket)
        pthread_cond_wait(&lock->turn[ticket % FAIR_TURNS], &lock->guard);
    pthread_mutex_unlock(&lock->guard);
    return cancelState;
}

/* Serves the next ticket and leaves cancellation disabled: for a thread that is about to end
 * the process. */
static inline void releaseFair(struct FairLock *lock)
{
    pthread_mutex_lock(&lock->guard);
    lock->serving++;
    pthread_cond_broadcast(&lock->turn[lock->serving % FAIR_TURNS]);
    pthread_mutex_unlock(&lock->guard);
}

/* Serves the next ticket, then restores the cancel state and honours a pending
 * cancellation. */
static inline void unlockFair(struct FairLock *lock, int cancelState)
{
    releaseFair(lock);
    pthread_setcancelstate(cancelState, NULL);
    if (cancelState == PTHREAD_CANCEL_ENABLE)
        pthread_testcancel();
}

/* fork(): the prepare handler holds the lock (lockFair) and its guard, so that no thread
 * is inside it; the parent gives both back; the child, whose only thread is the one that
 * forked, starts from a free lock, because waiters of the parent's threads have no
 * counterpart there and the condition variable is not to be touched. */
static inline void holdFairForFork(struct FairLock *lock)
{
    int cancelState = lockFair(lock);
    pthread_mutex_lock(&lock->guard);
    pthread_setcancelstate(cancelState, NULL); // nothing more of fork() is a cancellation point
}

static inline void releaseFairInParent(struct FairLock *lock)
{
    lock->serving++;
    pthread_cond_broadcast(&lock->turn[lock->serving % FAIR_TURNS]);
    pthread_mutex_unlock(&lock->guard);
}

static inline void resetFairInChild(struct FairLock *lock)
{
    pthread_mutex_unlock(&lock->guard);
    for (pthread_cond_t &turn : lock->turn)
        pthread_cond_init(&turn, NULL);
    lock->next = 0;
    lock->serving = 0;
}

#endif /* KESTROVA_OS_FAIR_LOCK_H */
