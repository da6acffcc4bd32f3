/*
 * The one lock of the process around libusb 0.1's global bus and device lists, shared by both
 * libraries: KestrovaBoard takes it for each search and for its handle table, KestrovaDAQ for
 * the whole of each of its fourteen calls. It is a fair lock (fair_lock.h), first come, first
 * served, so that a thread calling in a loop cannot keep the other threads off the bus.
 *
 * Both libraries reach the same lock, in a way of each platform:
 * - Linux: KestrovaBoard holds it (board.cpp) and exports this function in the private
 *   version node KESTROVA_PRIVATE_2; libKestrovaDAQ.so.1 links libKestrovaBoard.so.1 for it.
 * - Windows: each DLL finds the lock by a name of the process (os/windows/bus_lock.cpp), so that
 *   KestrovaDAQ.dll imports nothing from KestrovaBoard.dll and loads beside libusb0.dll alone.
 */
#ifndef KESTROVA_BUS_LOCK_H
#define KESTROVA_BUS_LOCK_H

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
 * every open KestrovaBoard handle). Not part of the public API: no public header declares it.
 * KestrovaBoard.dll still exports it, so that its export table keeps the ordinals it was
 * released with. */
KESTROVA_PRIVATE_API struct FairLock *kestrova_private_bus_lock(void);

#ifdef __cplusplus
}
#endif

#if defined(_WIN32)
enum { DAQ_DETAIL_MAX = 160 };

/* The outcome of the calling thread's call of the fourteen functions, kept beside the bus
 * lock for kestrova_daq_last_error: KestrovaDAQ.dll notes it, with the bus lock held;
 * KestrovaBoard.dll reads it, with the bus lock held. Only the last 64 threads that called are
 * remembered. */
void noteDaqOutcome(int error, const char *detail);
int daqOutcome(char detail[DAQ_DETAIL_MAX]);
#endif

#endif /* KESTROVA_BUS_LOCK_H */
