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
#if defined(_WIN32)

#include "bus_lock.h"

#include <stdio.h>

namespace {

struct SharedBusLock {
    struct FairLock *home; // the lock every DLL takes: the one of the first view mapped
    struct FairLock lock;
};

// When the mapping cannot be made (the system out of resources, or the name taken by
// another kind of object), this DLL's calls still go one at a time on a lock of its own.
struct FairLock ownLock = FAIR_LOCK_INIT;
struct FairLock *busLock = nullptr;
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
        busLock = &ownLock;
        return TRUE;
    }
    void *home = InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile *>(&view->home),
                                                   &view->lock, NULL);
    if (home == NULL) {
        busLock = &view->lock;
    } else {
        busLock = static_cast<struct FairLock *>(home);
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }
    return TRUE;
}

} // namespace

extern "C" struct FairLock *kestrova_private_bus_lock(void)
{
    InitOnceExecuteOnce(&busLockFound, findBusLock, NULL, NULL);
    return busLock;
}

#endif // _WIN32
