/*
 * A first come, first served lock (a ticket lock): each thread draws the next ticket and
 * waits until its number is served, so a thread that releases the lock cannot take it
 * straight back while others wait. The lock of each KestrovaBoard handle, and the bus lock
 * of both libraries (bus_lock.h).
 *
 * The releasing thread wakes only the waiters whose ticket shares the next one's turn
 * (ticket modulo FAIR_TURNS), not every waiter, so that a hand-over costs one wake-up.
 *
 * The Windows version, on a slim reader/writer lock and condition variables; it has the
 * interface of os/posix/fair_lock.h, and Windows has no thread cancellation, so the cancel
 * state handed around is always 0. Initialised statically: FAIR_LOCK_INIT is all zeros.
 */
#ifndef KESTROVA_OS_FAIR_LOCK_H
#define KESTROVA_OS_FAIR_LOCK_H

enum { FAIR_TURNS = 8 };

#include <windows.h>

struct FairLock {
    SRWLOCK guard; // guards the two counters
    CONDITION_VARIABLE turn[FAIR_TURNS]; // ticket t waits on turn[t % FAIR_TURNS]
    unsigned long next; // the ticket the next thread draws
    unsigned long serving; // the ticket that holds the lock
};
#define FAIR_LOCK_INIT \
    { \
        SRWLOCK_INIT, {CONDITION_VARIABLE_INIT}, 0, 0 \
    }

static inline int lockFair(struct FairLock *lock)
{
    AcquireSRWLockExclusive(&lock->guard);
    unsigned long ticket = lock->next++;
    while (lock->serving != ticket)
        SleepConditionVariableSRW(&lock->turn[ticket % FAIR_TURNS], &lock->guard, INFINITE, 0);
    ReleaseSRWLockExclusive(&lock->guard);
    return 0;
}

static inline void releaseFair(struct FairLock *lock)
{
    AcquireSRWLockExclusive(&lock->guard);
    unsigned long nextTurn = ++lock->serving % FAIR_TURNS;
    ReleaseSRWLockExclusive(&lock->guard);
    WakeAllConditionVariable(&lock->turn[nextTurn]);
}

static inline void unlockFair(struct FairLock *lock, int cancelState)
{
    (void)cancelState;
    releaseFair(lock);
}

#endif /* KESTROVA_OS_FAIR_LOCK_H */
