// The scan engine's clocks, lock, readiness event, sleep and thread on Windows. The default timer tick is
// 15.6 ms, far coarser than a slot at 100 Hz, so the scanner sleeps on a high-resolution
// waitable timer (Windows 10 1803 on); where the system refuses one it raises the timer
// resolution to 1 ms with timeBeginPeriod for the life of the scan. winmm.dll is loaded only
// then, so that the DLL imports nothing but the system's core DLLs and libusb0.dll.
#include "scan_platform.h"

#include <process.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

static const long long NS_PER_S = 1000000000LL;
static const long long NS_PER_TICK = 100; // a waitable timer counts in 100 ns units
static const long long NS_PER_MS = 1000000LL;

typedef UINT(WINAPI *TimePeriodCall)(UINT);

long long scanClockNs(void)
{
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    // Split, so that count * 10^9 cannot overflow.
    long long seconds = count.QuadPart / frequency.QuadPart;
    long long rest = count.QuadPart % frequency.QuadPart;
    return seconds * NS_PER_S + rest * NS_PER_S / frequency.QuadPart;
}

long long scanWallClockNs(void)
{
    // 100 ns units since 1601-01-01 UTC, the most precise wall clock Windows has (8 on).
    static const long long TICKS_1601_TO_1970 = 116444736000000000LL;
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    long long ticks = (static_cast<long long>(now.dwHighDateTime) << 32) |
                      static_cast<long long>(now.dwLowDateTime);
    return (ticks - TICKS_1601_TO_1970) * NS_PER_TICK;
}

// Calls timeBeginPeriod or timeEndPeriod of winmm.dll with 1 ms; false when there is none.
static bool timePeriod(const char *name)
{
    HMODULE winmm = LoadLibraryW(L"winmm.dll");
    if (winmm == NULL)
        return false;
    TimePeriodCall call = reinterpret_cast<TimePeriodCall>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(winmm, name)));
    bool done = call != NULL && call(1) == 0; // TIMERR_NOERROR
    FreeLibrary(winmm); // timeBeginPeriod holds winmm.dll loaded itself
    return done;
}

bool scanSyncInit(struct ScanSync *sync)
{
    InitializeSRWLock(&sync->lock);
    InitializeConditionVariable(&sync->samplesCame);
    sync->raisedTimerResolution = false;
    sync->timer =
        CreateWaitableTimerExW(NULL, NULL, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (sync->timer == NULL) {
        sync->timer = CreateWaitableTimerExW(NULL, NULL, 0, TIMER_ALL_ACCESS);
        if (sync->timer == NULL)
            return false;
        sync->raisedTimerResolution = timePeriod("timeBeginPeriod");
    }
    sync->woken = CreateEventW(NULL, TRUE, FALSE, NULL);
    sync->ready = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (sync->woken == NULL || sync->ready == NULL) {
        scanSyncDestroy(sync);
        return false;
    }
    return true;
}

void scanSyncDestroy(struct ScanSync *sync)
{
    if (sync->ready != NULL)
        CloseHandle(sync->ready);
    if (sync->woken != NULL)
        CloseHandle(sync->woken);
    CloseHandle(sync->timer);
    if (sync->raisedTimerResolution)
        timePeriod("timeEndPeriod");
}

void scanSyncCloseInChild(struct ScanSync *) {} // Windows has no fork

void scanLock(struct ScanSync *sync) { AcquireSRWLockExclusive(&sync->lock); }
void scanUnlock(struct ScanSync *sync) { ReleaseSRWLockExclusive(&sync->lock); }

void scanSignalSamples(struct ScanSync *sync) { WakeAllConditionVariable(&sync->samplesCame); }

void scanWaitForSamples(struct ScanSync *sync, long long deadlineNs, void (*)(void *), void *)
{
    // Windows threads are not cancelled: there is no clean-up to run.
    DWORD milliseconds = INFINITE;
    if (deadlineNs >= 0) {
        long long left = deadlineNs - scanClockNs();
        milliseconds = left <= 0 ? 0 : static_cast<DWORD>((left + NS_PER_MS - 1) / NS_PER_MS);
    }
    SleepConditionVariableSRW(&sync->samplesCame, &sync->lock, milliseconds, 0);
}

void scanReadySet(struct ScanSync *sync) { SetEvent(sync->ready); }
void scanReadyClear(struct ScanSync *sync) { ResetEvent(sync->ready); }
intptr_t scanReadyHandle(const struct ScanSync *sync)
{
    return reinterpret_cast<intptr_t>(sync->ready);
}

bool scanSleepUntil(struct ScanSync *sync, long long deadlineNs)
{
    for (;;) {
        if (WaitForSingleObject(sync->woken, 0) == WAIT_OBJECT_0)
            return false;
        long long left = deadlineNs - scanClockNs();
        if (left <= 0)
            return true;
        // Relative due times (negative) follow the same uninterrupted clock as the
        // performance counter; absolute ones would follow the wall clock.
        LARGE_INTEGER due;
        due.QuadPart = -((left + NS_PER_TICK - 1) / NS_PER_TICK);
        if (SetWaitableTimer(sync->timer, &due, 0, NULL, NULL, FALSE)) {
            HANDLE either[2] = {sync->woken, sync->timer};
            WaitForMultipleObjects(2, either, FALSE, INFINITE);
        } else {
            WaitForSingleObject(sync->woken,
                                static_cast<DWORD>((left + NS_PER_MS - 1) / NS_PER_MS));
        }
    }
}

void scanWake(struct ScanSync *sync) { SetEvent(sync->woken); }

static unsigned __stdcall runThread(void *thread)
{
    struct ScanThread *self = static_cast<struct ScanThread *>(thread);
    self->body(self->context);
    return 0;
}

bool scanThreadStart(struct ScanThread *thread, void (*body)(void *), void *context)
{
    thread->body = body;
    thread->context = context;
    uintptr_t handle = _beginthreadex(NULL, 0, runThread, thread, 0, NULL);
    thread->handle = reinterpret_cast<HANDLE>(handle);
    return handle != 0;
}

void scanThreadJoin(struct ScanThread *thread)
{
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
}

bool scanThreadInThisProcess(const struct ScanThread *) { return true; } // Windows has no fork

static SRWLOCK tableLock = SRWLOCK_INIT;
static CONDITION_VARIABLE tableChanged = CONDITION_VARIABLE_INIT;

void scanTableLock(void) { AcquireSRWLockExclusive(&tableLock); }
void scanTableUnlock(void) { ReleaseSRWLockExclusive(&tableLock); }
void scanTableWait(void) { SleepConditionVariableSRW(&tableChanged, &tableLock, INFINITE, 0); }
void scanTableSignal(void) { WakeAllConditionVariable(&tableChanged); }
