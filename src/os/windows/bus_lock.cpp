// The bus lock on Windows (bus_lock.h), found by name, so that KestrovaDAQ.dll and
// KestrovaBoard.dll share one lock although neither imports the other: KestrovaDAQ.dll then
// loads where only libusb0.dll is beside it.
//
// The lock is a FairLock in a file mapping named after the process, Local\kestrova-bus-<pid>,
// which each DLL creates or opens on its first call; the process ID keeps the lock to this
// process. Not the other ways:
// - a named mutex: Windows promises no order among a mutex's waiters, and the bus lock must
//   be first come, first served;
// - GetModuleHandle and GetProcAddress on the other DLL: that finds the other's lock only
//   when the other DLL is loaded already; a DLL loaded later would bring a second lock.
//
// An SRW lock and a condition variable work at one address (a waiter sleeps on the address),
// and a second view of the same mapping lies at another address. So the first DLL to map the
// mapping stores the address of its view's lock in it, and every later one takes the lock at
// that address and unmaps its own view. That first view and its handle are never given back:
// the lock stays when the DLL that mapped it is unloaded and the other goes on. A new mapping
// is all zeros, which is FAIR_LOCK_INIT on Windows.
//
// The same memory carries the outcome of each call of KestrovaDAQ's fourteen functions to
// KestrovaBoard's kestrova_daq_last_error (bus_lock.h), by thread, for the same reason.
#include "bus_lock.h"

#include <stdio.h>

namespace {

enum { DAQ_THREADS = 64 }; // threads whose last call is remembered; the longest unused goes

struct DaqOutcome {
    DWORD thread; // 0: unused
    unsigned long long used; // when it was last written, in calls
    int error;
    char detail[DAQ_DETAIL_MAX];
};

struct SharedBusLock {
    struct SharedBusLock *home; // every DLL uses the first view mapped
    struct FairLock lock;
    unsigned long long calls;
    struct DaqOutcome outcomes[DAQ_THREADS];
};

// When the mapping cannot be made (the system out of resources, or the name taken by
// another kind of object), this DLL's calls still go one at a time on a lock of its own.
struct SharedBusLock own;
struct SharedBusLock *shared = nullptr;
INIT_ONCE busLockFound = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK findBusLock(PINIT_ONCE, PVOID, PVOID *)
{
    char name[64];
    snprintf(name, sizeof name, "Local\\kestrova-bus-%lu", GetCurrentProcessId());
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                        sizeof(struct SharedBusLock), name);
    struct SharedBusLock *view = NULL;
    if (mapping != NULL)
        view = static_cast<struct SharedBusLock *>(
            MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(struct SharedBusLock)));
    if (view == NULL) {
        if (mapping != NULL)
            CloseHandle(mapping);
        shared = &own;
        return TRUE;
    }
    void *home = InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile *>(&view->home),
                                                   view, NULL);
    if (home == NULL) {
        shared = view;
    } else {
        shared = static_cast<struct SharedBusLock *>(home);
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }
    return TRUE;
}

struct SharedBusLock *sharedBusLock(void)
{
    InitOnceExecuteOnce(&busLockFound, findBusLock, NULL, NULL);
    return shared;
}

// The calling thread's entry: its own, or the one unused longest.
struct DaqOutcome *outcomeOf(struct SharedBusLock *memory, DWORD thread)
{
    struct DaqOutcome *oldest = &memory->outcomes[0];
    for (struct DaqOutcome &outcome : memory->outcomes) {
        if (outcome.thread == thread)
            return &outcome;
        if (outcome.used < oldest->used)
            oldest = &outcome;
    }
    return oldest;
}

} // namespace

extern "C" struct FairLock *kestrova_private_bus_lock(void) { return &sharedBusLock()->lock; }

void noteDaqOutcome(int error, const char *detail)
{
    struct SharedBusLock *memory = sharedBusLock();
    DWORD thread = GetCurrentThreadId();
    struct DaqOutcome *outcome = outcomeOf(memory, thread);
    outcome->thread = thread;
    outcome->used = ++memory->calls;
    outcome->error = error;
    snprintf(outcome->detail, sizeof outcome->detail, "%s", detail);
}

int daqOutcome(char detail[DAQ_DETAIL_MAX])
{
    struct SharedBusLock *memory = sharedBusLock();
    DWORD thread = GetCurrentThreadId();
    struct DaqOutcome *outcome = outcomeOf(memory, thread);
    if (outcome->thread != thread) {
        detail[0] = '\0';
        return 0; // no call of this thread is remembered
    }
    snprintf(detail, DAQ_DETAIL_MAX, "%s", outcome->detail);
    return outcome->error;
}
