// Both DLLs in one process under Wine, as the Linux mixed host has both libraries under
// kestrova-sim (tests/system/concurrency/mixed_host.cpp): KestrovaDAQ.dll and KestrovaBoard.dll
// loaded with LoadLibrary, as a ctypes or LabVIEW host loads them, beside the stand-in
// libusb0.dll. KestrovaDAQ.dll makes a call, so that its bus lock exists, is unloaded and
// loaded again, then KestrovaBoard.dll is loaded: both must find the lock that the first
// KestrovaDAQ.dll made, which outlives it. Then threads of both DLLs call at once
// (fair_share.h): every thread must get its turns at the one bus lock, and no two searches
// may meet (the stand-in counts its usb_find_busses calls under way at once, each made long
// enough to meet another). Prints "N passed, N failed", exits 1 on a failure.
#include <windows.h>

#include <stdio.h>

#include <vector>

#include "fair_share.h"
#include "check.h"
#include "kestrova_board.h"
#include "standin_control.h"

namespace {

const int FAIR_SHARE_TURNS = 400; // about 50 turns at the bus lock for each of 8 threads
const int RESCAN_MICROS = 1000; // how long each search's rescan takes

using ReadAnalog = int(__cdecl *)(int);
ReadAnalog daqReadAnalog;

// KestrovaBoard.dll's functions, found with GetProcAddress.
struct BoardApi {
    decltype(&kestrova_open) open;
    decltype(&kestrova_close) close;
    decltype(&kestrova_list) list;
    decltype(&kestrova_read_analog) readAnalog;
} api;

template <typename Function>
bool find(HMODULE library, const char *name, Function *function)
{
    *function =
        reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(GetProcAddress(library, name)));
    check(*function != nullptr, "GetProcAddress(%s) failed", name);
    return *function != nullptr;
}

HMODULE load(const char *name)
{
    HMODULE library = LoadLibraryA(name);
    check(library != NULL, "cannot load %s: error %lu", name, GetLastError());
    return library;
}

} // namespace

int main()
{
    standin_attach(1);
    HMODULE daq = load("KestrovaDAQ.dll");
    if (daq == NULL || !find(daq, "read_analog", &daqReadAnalog))
        return 1;
    check(daqReadAnalog(1) == analogReading(1), "read_analog(1) before KestrovaBoard.dll");
    check(FreeLibrary(daq) && GetModuleHandleA("KestrovaDAQ.dll") == NULL,
          "KestrovaDAQ.dll was not unloaded");
    daq = load("KestrovaDAQ.dll");
    if (daq == NULL || !find(daq, "read_analog", &daqReadAnalog))
        return 1;
    check(daqReadAnalog(2) == analogReading(2), "read_analog(2) once loaded again");
    HMODULE board = load("KestrovaBoard.dll");
    if (board == NULL || !find(board, "kestrova_open", &api.open) ||
        !find(board, "kestrova_close", &api.close) || !find(board, "kestrova_list", &api.list) ||
        !find(board, "kestrova_read_analog", &api.readAnalog))
        return 1;

    standin_set_rescan_delay(RESCAN_MICROS);
    const MixedCalls calls{daqReadAnalog, api.open, api.close, api.list, api.readAnalog};
    FairShareResult fairness = runFairShare(mixedThreadKinds(calls), FAIR_SHARE_TURNS);
    check(fairness.starved == 0, "%d threads starved", fairness.starved);
    check(fairness.wrong == 0, "%d wrong answers", fairness.wrong);

    StandinCounts counts{};
    standin_counts(&counts);
    check(counts.maxRescansAtOnce == 1, "%d searches at once: the DLLs have two bus locks",
          counts.maxRescansAtOnce);
    check(counts.openNow == 0 && counts.badCloses == 0, "%d handles open, %d bad closes",
          counts.openNow, counts.badCloses);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
