/*
 * One process-wide lock around every exported call. The operations share the device
 * handle, the reply buffer and libusb's global bus lists, so two calls must never overlap.
 * The lock is initialised statically: loading the library runs no code for it.
 */
#ifndef KESTROVA_CALLLOCK_H
#define KESTROVA_CALLLOCK_H

#if defined(_WIN32)
#include <windows.h>

static SRWLOCK callLock = SRWLOCK_INIT;

static inline void lockCalls(void) { AcquireSRWLockExclusive(&callLock); }
static inline void unlockCalls(void) { ReleaseSRWLockExclusive(&callLock); }

#else
#include <pthread.h>

static pthread_mutex_t callLock = PTHREAD_MUTEX_INITIALIZER;

static inline void lockCalls(void) { pthread_mutex_lock(&callLock); }
static inline void unlockCalls(void) { pthread_mutex_unlock(&callLock); }

#endif

#endif /* KESTROVA_CALLLOCK_H */
