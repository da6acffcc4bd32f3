// The scan engine's objects on Windows (scan_platform.h): a slim reader/writer lock with a
// condition for the reader, a high-resolution waitable timer for the scanner's sleep, and
// events for cutting it short and for the readiness handle.
#ifndef KESTROVA_OS_SCAN_SYNC_H
#define KESTROVA_OS_SCAN_SYNC_H

#include <windows.h>

struct ScanSync {
    SRWLOCK lock;
    CONDITION_VARIABLE samplesCame; // the reader waits here for samples or the end
    HANDLE timer; // the scanner's sleep to the next slot
    HANDLE woken; // manual-reset event: the sleep is cut short for good
    HANDLE ready; // manual-reset event: the readiness handle
    bool raisedTimerResolution; // timeBeginPeriod(1) was called and must be undone
};

struct ScanThread {
    HANDLE handle;
    void (*body)(void *);
    void *context;
};

#endif // KESTROVA_OS_SCAN_SYNC_H
