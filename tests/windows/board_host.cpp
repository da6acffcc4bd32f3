// The KestrovaBoard host under Wine: linked against KestrovaBoard.dll's import library, as a
// C or C++ application is, with the stand-in libusb0.dll beside it, and checked against what
// the stand-in saw cross the wire. The checks every board host makes are in board_checks.h;
// here are the stand-in's boards and faults for them, and what only Windows has (the export
// table by ordinal, the readiness event). Prints "N passed, N failed", exits 1 on a failure.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "board_checks.h"
#include "kestrova_board.h"
#include "standin_control.h"

namespace {

int requestsSeen; // entries of the stand-in's record that newTransfers has returned

// A fresh stand-in with `boards` boards on one bus, KD-0001 first (device 0); with none, no
// bus at all.
void attachBoards(int boards)
{
    if (boards == 0)
        standin_attach(0);
    else
        standin_attach_boards(boards);
    requestsSeen = 0;
}

} // namespace

// The stand-in's record for the checks of board_checks.h.
std::vector<Transfer> newTransfers()
{
    std::vector<Transfer> transfers = standinTransfers(requestsSeen);
    requestsSeen += static_cast<int>(transfers.size());
    return transfers;
}

BusCounts busCounts()
{
    StandinCounts counts{};
    standin_counts(&counts);
    return BusCounts{counts.opens, counts.closes, counts.badCloses,
                     counts.rescans + counts.simpleStringQueries};
}

namespace {

void checkExports()
{
    HMODULE library = GetModuleHandleA("KestrovaBoard.dll");
    check(library != NULL, "KestrovaBoard.dll is not loaded");
    const char *names[] = {"kestrova_close",
                           "kestrova_error_detail",
                           "kestrova_list",
                           "kestrova_open",
                           "kestrova_read_analog",
                           "kestrova_read_bit",
                           "kestrova_read_eeprom",
                           "kestrova_read_port",
                           "kestrova_request",
                           "kestrova_set_bit",
                           "kestrova_set_port",
                           "kestrova_set_timeout",
                           "kestrova_strerror",
                           "kestrova_write_eeprom",
                           "kestrova_enumerate",
                           "kestrova_private_bus_lock",
                           "kestrova_scan_get_stats",
                           "kestrova_scan_read",
                           "kestrova_scan_start",
                           "kestrova_scan_stop",
                           "kestrova_version",
                           "kestrova_get_details",
                           "kestrova_list_details",
                           "kestrova_scan_end",
                           "kestrova_scan_get_anchor",
                           "kestrova_scan_get_report",
                           "kestrova_scan_rate_bounds",
                           "kestrova_scan_read_ex",
                           "kestrova_scan_ready_handle",
                           "kestrova_scan_start_ex",
                           "kestrova_daq_last_error",
                           "kestrova_private_note_daq_call"};
    int ordinal = 1;
    for (const char *name : names) {
        FARPROC byName = GetProcAddress(library, name);
        check(byName != NULL && byName == GetProcAddress(library, MAKEINTRESOURCEA(ordinal)),
              "%s is not export %d", name, ordinal);
        ordinal++;
    }
    for (const char *other : {"DllMain", "usbOpenDevice", "read_analog"})
        check(GetProcAddress(library, other) == NULL, "%s is exported", other);
}

void checkOneBoard()
{
    attachBoards(1);
    currentCase = "open";
    struct kestrova_board *board = openBoard(NULL);
    if (board == NULL)
        return;
    checkOperations(board, standinLocation(0));
    currentCase = "list";
    struct kestrova_board_info info;
    check(kestrova_list(&info, 1) == 1, "one board not listed");
    checkListed(info, "KD-0001", standinLocation(0));
    kestrova_close(board);
    checkAllClosed();
}

void checkTwoBoardsBySerial()
{
    attachBoards(2);
    currentCase = "two boards";
    struct kestrova_board *second = openBoard("KD-0002");
    struct kestrova_board *first = openBoard("KD-0001");
    if (first == NULL || second == NULL)
        return;
    checkTwoBoardsKeepTheirState(first, standinLocation(0), second, standinLocation(1));
    struct kestrova_board *none = NULL;
    check(kestrova_open("KD-0003", &none) == KESTROVA_ERROR_NOT_FOUND && none == NULL,
          "KD-0003 was found");
    kestrova_close(first);
    kestrova_close(second);
    checkAllClosed();
}

struct FaultCase {
    const char *label;
    int fault; // as standin_set_transfer_fault takes it
    int error;
};

void checkTransferFaults()
{
    const FaultCase faults[] = {
        {"stall", 1, KESTROVA_ERROR_STALL},
        {"reply without data", 2, KESTROVA_ERROR_IO},
        {"timeout", 3, KESTROVA_ERROR_TIMEOUT},
    };
    attachBoards(1);
    struct kestrova_board *board = openBoard(NULL);
    if (board == NULL)
        return;
    kestrova_set_timeout(board, 700);
    for (const FaultCase &fault : faults) {
        currentCase = fault.label;
        standin_set_transfer_fault(0, fault.fault);
        checkFailedRead(board, standinLocation(0), fault.error, 700);
        standin_set_transfer_fault(0, 0);
        check(kestrova_read_eeprom(board, 3) == 0xFF, "the board did not go on");
    }
    kestrova_close(board);
    checkAllClosed();
}

void checkUnplugAndReplug()
{
    attachBoards(1);
    currentCase = "unplug";
    struct kestrova_board *board = openBoard("KD-0001");
    if (board == NULL)
        return;
    standin_unplug(0);
    checkBoardGone(board, "KD-0001");
    standin_replug(0);
    checkReplugged(board, "KD-0001", standinLocation(0));
    checkAllClosed();
}

// A scan on the stand-in: the values of each sample, then the board unplugged under it and
// plugged in again, with reconnection: the scan goes on after a flagged gap.
void checkScan()
{
    attachBoards(1);
    currentCase = "scan";
    struct kestrova_board *board = openBoard("KD-0001");
    if (board == NULL)
        return;
    struct kestrova_scan_config config = {0xFF, 0x1, 200, 0, 1};
    struct kestrova_scan *scan = NULL;
    int result = kestrova_scan_start(board, &config, &scan);
    check(result == 0, "kestrova_scan_start returned %d", result);
    if (result != 0)
        return;
    std::vector<kestrova_sample> samples;
    struct kestrova_sample block[16];
    while (samples.size() < 10) {
        int n = kestrova_scan_read(scan, block, 16, 5000);
        check(n > 0, "kestrova_scan_read returned %d", n);
        if (n <= 0)
            break;
        samples.insert(samples.end(), block, block + n);
    }
    size_t beforeUnplug = samples.size();
    standin_unplug(0);
    struct kestrova_scan_stats stats;
    do {
        Sleep(5);
        kestrova_scan_get_stats(scan, &stats);
    } while (stats.last_error == 0);
    Sleep(300);
    standin_replug(0);
    // Read on until a sample is flagged after more than 10 missed slots, and 5 more after it.
    size_t gap = 0;
    while (samples.size() < 400 && (gap == 0 || samples.size() <= gap + 5)) {
        int n = kestrova_scan_read(scan, block, 16, 5000);
        check(n > 0, "kestrova_scan_read after the replug returned %d", n);
        if (n <= 0)
            break;
        size_t first = samples.size();
        samples.insert(samples.end(), block, block + n);
        for (size_t i = first; i < samples.size() && gap == 0; i++)
            if ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) && i > 0 &&
                samples[i].slot > samples[i - 1].slot + 10)
                gap = i;
    }
    size_t flagged = checkGapFlagged(samples);
    check(flagged >= beforeUnplug, "the sample after the gap (%d) is one read before the unplug",
          static_cast<int>(flagged));
    checkSamples(samples, 0xFF, 0);
    check(kestrova_scan_stop(scan, &stats) == 0, "kestrova_scan_stop");
    checkSlotsAccounted(stats, 200);
    check(stats.gaps >= 1, "no gap counted");
    kestrova_close(board);
    checkAllClosed();
}

struct kestrova_scan_report reportOf(struct kestrova_scan *scan)
{
    struct kestrova_scan_report report;
    KESTROVA_SIZED_INIT(report);
    check(kestrova_scan_get_report(scan, &report) == 0, "kestrova_scan_get_report failed");
    return report;
}

// Waits up to timeoutMs for the readiness event, between two reports of the samples waiting:
// what the wait saw must match the threshold for some count between the two. Returns whether
// the event was set.
bool eventMatchesTheRing(struct kestrova_scan *scan, HANDLE ready, long long threshold,
                         DWORD timeoutMs)
{
    struct kestrova_scan_report before = reportOf(scan);
    DWORD waited = WaitForSingleObject(ready, timeoutMs);
    struct kestrova_scan_report after = reportOf(scan);
    check(waited == WAIT_OBJECT_0 || waited == WAIT_TIMEOUT, "WaitForSingleObject gave %lu",
          static_cast<unsigned long>(waited));
    bool set = waited == WAIT_OBJECT_0;
    if (set)
        check(after.unread >= threshold || after.ended, "set with %lld samples waiting",
              after.unread);
    else
        check(before.unread < threshold && !before.ended, "not set with %lld samples waiting",
              before.unread);
    return set;
}

// A scan of 0.3 s at 200 Hz that ends by itself, read with read_ex whenever its readiness
// event says that 5 samples wait: the event is set once they do, reset by reading them and set
// at the end; every one of the 60 slots is accounted for, each sample ends between its start
// and the next sample's, and the stand-in saw exactly the scans' requests.
void checkDurationScan()
{
    const int threshold = 5;
    attachBoards(1);
    currentCase = "duration scan";
    struct kestrova_board *board = openBoard("KD-0001");
    if (board == NULL)
        return;
    struct kestrova_scan_options options;
    KESTROVA_SIZED_INIT(options);
    options.analog_mask = 0x3;
    options.port_mask = 0x1;
    options.rate = 200;
    options.stop_after_s = 0.3;
    options.ready_threshold = threshold;
    newTransfers();
    struct kestrova_scan *scan = NULL;
    int result = kestrova_scan_start_ex(board, &options, &scan);
    check(result == 0, "kestrova_scan_start_ex returned %d", result);
    if (result != 0)
        return;
    HANDLE ready = reinterpret_cast<HANDLE>(kestrova_scan_ready_handle(scan));
    check(ready != NULL && ready != INVALID_HANDLE_VALUE, "no readiness event");

    std::vector<kestrova_scan_sample> samples;
    struct kestrova_scan_sample block[100];
    int n = 0;
    while (samples.size() < 100) {
        check(eventMatchesTheRing(scan, ready, threshold, 5000), "the event was not set in 5 s");
        n = kestrova_scan_read_ex(scan, block, sizeof block[0],
                                  static_cast<int>(100 - samples.size()), 0);
        if (n <= 0)
            break;
        samples.insert(samples.end(), block, block + n);
        eventMatchesTheRing(scan, ready, threshold, 0);
    }
    check(n == KESTROVA_ERROR_SCAN_ENDED, "the reading ended with %d", n);
    check(eventMatchesTheRing(scan, ready, threshold, 0), "the event is not set at the end");
    struct kestrova_scan_report report = reportOf(scan);
    check(kestrova_scan_stop(scan, NULL) == 0, "kestrova_scan_stop");
    checkSamples(samples, 0x3, 0);
    checkRunToItsEnd(report, samples, 60, newTransfers(), 3, KESTROVA_DEFAULT_TIMEOUT_MS);
    kestrova_close(board);
    checkAllClosed();
}

} // namespace

int main()
{
    checkExports();
    checkOneBoard();
    checkTwoBoardsBySerial();
    attachBoards(0);
    checkNoBoard();
    checkTransferFaults();
    checkUnplugAndReplug();
    checkScan();
    checkDurationScan();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
