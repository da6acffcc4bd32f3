/*
 * The one lock of the process around libusb 0.1's global bus and device lists, shared by both
 * libraries: KestrovaBoard takes it for each search and for its handle table, KestrovaDAQ for
 * the whole of each of its fourteen calls. It is a fair lock (fair_lock.h), first come, first
 * served, so that a thread calling in a loop cannot keep the other threads off the bus.
 * Defined in KestrovaBoard (board.cpp); KestrovaDAQ links KestrovaBoard and reaches the lock
 * through the one private symbol below.
 */
#ifndef KESTROVA_CORE_BUS_LOCK_H
#define KESTROVA_CORE_BUS_LOCK_H

#include "fair_lock.h"

#if !defined(_WIN32) && defined(__GNUC__)
#define KESTROVA_PRIVATE_API __attribute__((visibility("default")))
#else
#define KESTROVA_PRIVATE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The process's bus lock. On Linux the first call also makes fork() wait for it (and for
 * every open KestrovaBoard handle). Not part of the public API: exported from
 * libKestrovaBoard.so.1 in the version node KESTROVA_PRIVATE_2 and from KestrovaBoard.dll
 * under its own name, for KestrovaDAQ alone. */
KESTROVA_PRIVATE_API struct FairLock *kestrova_private_bus_lock(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVA_CORE_BUS_LOCK_H */
