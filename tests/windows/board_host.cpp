// The KestrovaBoard host under Wine: linked against KestrovaBoard.dll's import library, as a
// C or C++ application is, with the stand-in libusb0.dll beside it, and checked against what
// the stand-in saw cross the wire. Prints "N passed, N failed", exits 1 on a failure.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "board_cases.h"
#include "host_check.h"
#include "kestrova_board.h"
#include "standin_control.h"

namespace {

struct Snapshot {
    int requests;
    StandinCounts counts;
};

Snapshot snapshot()
{
    Snapshot now{standin_request_count(), {}};
    standin_counts(&now.counts);
    return now;
}

// Exactly one request since `before`, the vendor request, on `device`, and no rescan, open
// or string read.
void checkOneRequest(const char *label, const Snapshot &before, int device, int bRequest,
                     int wValue, int wIndex, int timeout)
{
    Snapshot after = snapshot();
    check(after.counts.rescans == before.counts.rescans && after.counts.opens == before.counts.opens &&
              after.counts.simpleStringQueries == before.counts.simpleStringQueries,
          "%s: a rescan, open or string query after open", label);
    check(after.requests == before.requests + 1, "%s: %d requests, expected 1", label,
          after.requests - before.requests);
    StandinRequest sent{};
    if (after.requests != before.requests + 1 || !standin_request(before.requests, &sent))
        return;
    check(sent.device == device && sent.requestType == 0xC0 && sent.request == bRequest &&
              sent.value == wValue && sent.index == wIndex && sent.length == 4 &&
              sent.timeout == timeout,
          "%s: sent device %d type 0x%x request %d value 0x%x index 0x%x length %d timeout %d, "
          "expected device %d 0xc0 %d 0x%x 0x%x 4 %d",
          label, sent.device, sent.requestType, sent.request, sent.value, sent.index, sent.length,
          sent.timeout, device, bRequest, wValue, wIndex, timeout);
}

struct kestrova_board *openBoard(const char *serial)
{
    struct kestrova_board *board = NULL;
    int result = kestrova_open(serial, &board);
    check(result == 0 && board != NULL, "kestrova_open(%s) returned %d: %s",
          serial ? serial : "NULL", result, kestrova_error_detail());
    return board;
}

void checkAllClosed(const char *label)
{
    StandinCounts counts{};
    standin_counts(&counts);
    check(counts.openNow == 0 && counts.badCloses == 0, "%s: %d handles open, %d bad closes",
          label, counts.openNow, counts.badCloses);
}

void checkExports()
{
    HMODULE library = GetModuleHandleA("KestrovaBoard.dll");
    check(library != NULL, "KestrovaBoard.dll is not loaded");
    const char *names[] = {"kestrova_close", "kestrova_error_detail", "kestrova_list",
                           "kestrova_open", "kestrova_read_analog", "kestrova_read_bit",
                           "kestrova_read_eeprom", "kestrova_read_port", "kestrova_request",
                           "kestrova_set_bit", "kestrova_set_port", "kestrova_set_timeout",
                           "kestrova_strerror", "kestrova_write_eeprom", "kestrova_enumerate",
                           "kestrova_private_bus_lock", "kestrova_scan_get_stats",
                           "kestrova_scan_read", "kestrova_scan_start", "kestrova_scan_stop",
                           "kestrova_version", "kestrova_get_details", "kestrova_list_details",
                           "kestrova_scan_end", "kestrova_scan_get_anchor",
                           "kestrova_scan_get_report", "kestrova_scan_rate_bounds",
                           "kestrova_scan_read_ex", "kestrova_scan_ready_handle",
                           "kestrova_scan_start_ex", "kestrova_daq_last_error",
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

void checkTypedOperations()
{
    standin_attach(1);
    struct kestrova_board *board = openBoard(NULL);
    if (board == NULL)
        return;
    for (const TypedCase &typed : typedCases) {
        Snapshot before = snapshot();
        int result = callTyped(board, typed);
        check(result == typed.result, "%s: returned %d, expected %d", typed.label, result,
              typed.result);
        checkOneRequest(typed.label, before, 0, typed.bRequest, typed.wValue, typed.wIndex, 5000);
    }
    unsigned char reply[4] = {9, 9, 9, 9};
    Snapshot before = snapshot();
    int received = kestrova_request(board, 6, 2, 0x0304, reply);
    check(received == 4 && reply[0] == 0x50 && reply[1] == 6 && reply[2] == 2 && reply[3] == 4,
          "kestrova_request returned %d with %d %d %d %d", received, reply[0], reply[1], reply[2],
          reply[3]);
    checkOneRequest("kestrova_request", before, 0, 6, 2, 0x0304, 5000);

    for (const InvalidCase &invalid : invalidCases) {
        Snapshot ahead = snapshot();
        int result = invalid.call(board);
        Snapshot after = snapshot();
        check(result == KESTROVA_ERROR_INVALID_ARGUMENT, "%s: returned %d", invalid.label, result);
        check(after.requests == ahead.requests && after.counts.rescans == ahead.counts.rescans,
              "%s: something was sent", invalid.label);
    }

    check(kestrova_set_timeout(board, 250) == 0, "kestrova_set_timeout failed");
    before = snapshot();
    check(kestrova_read_analog(board, 1) == 0x30, "read after the timeout was set");
    checkOneRequest("the timeout set", before, 0, 6, 1, 0, 250);

    struct kestrova_board_info info;
    check(kestrova_list(&info, 1) == 1 && strcmp(info.serial, "KD-0001") == 0 &&
              strcmp(info.manufacturer, "Kestrova USB") == 0 && info.vendor_id == 0x16C0,
          "list: serial %s, manufacturer %s", info.serial, info.manufacturer);
    kestrova_close(board);
    checkAllClosed("one board");
}

void checkTwoBoardsBySerial()
{
    standin_attach_boards(2);
    struct kestrova_board *second = openBoard("KD-0002");
    struct kestrova_board *first = openBoard("KD-0001");
    if (first == NULL || second == NULL)
        return;
    Snapshot before = snapshot();
    check(kestrova_set_port(second, 1, 0x33) == 0x33, "set port B on board 2");
    checkOneRequest("board 2", before, 1, 1, 1, 0x33, 5000);
    before = snapshot();
    check(kestrova_read_port(first, 1) == 0, "board 1 has port B set on board 2");
    checkOneRequest("board 1", before, 0, 11, 1, 0, 5000);
    struct kestrova_board *none = NULL;
    check(kestrova_open("KD-0003", &none) == KESTROVA_ERROR_NOT_FOUND && none == NULL,
          "KD-0003 was found");
    kestrova_close(first);
    kestrova_close(second);
    checkAllClosed("two boards");
}

void checkNoBoard()
{
    standin_attach(0);
    struct kestrova_board_info info;
    struct kestrova_board *board = NULL;
    check(kestrova_list(&info, 1) == 0, "a board was listed");
    check(kestrova_open(NULL, &board) == KESTROVA_ERROR_NOT_FOUND && board == NULL,
          "open without a board");
    check(strlen(kestrova_error_detail()) > 0, "no detail for NOT_FOUND");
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
    standin_attach(1);
    struct kestrova_board *board = openBoard(NULL);
    if (board == NULL)
        return;
    kestrova_set_timeout(board, 700);
    for (const FaultCase &fault : faults) {
        standin_set_transfer_fault(0, fault.fault);
        Snapshot before = snapshot();
        int result = kestrova_read_eeprom(board, 3);
        check(result == fault.error, "%s: returned %d, expected %d", fault.label, result,
              fault.error);
        checkOneRequest(fault.label, before, 0, 13, 3, 0, 700);
        standin_set_transfer_fault(0, 0);
        check(kestrova_read_eeprom(board, 3) == 0xFF, "%s: the board did not go on", fault.label);
    }
    kestrova_close(board);
    checkAllClosed("faults");
}

void checkUnplugAndReplug()
{
    standin_attach(1);
    struct kestrova_board *board = openBoard("KD-0001");
    if (board == NULL)
        return;
    standin_unplug(0);
    check(kestrova_read_analog(board, 0) == KESTROVA_ERROR_DISCONNECTED, "not disconnected");
    Snapshot before = snapshot();
    check(kestrova_read_analog(board, 0) == KESTROVA_ERROR_DISCONNECTED, "not still disconnected");
    check(snapshot().requests == before.requests, "a request went to a board that went away");
    struct kestrova_board *again = NULL;
    check(kestrova_open("KD-0001", &again) == KESTROVA_ERROR_NOT_FOUND, "found while unplugged");
    kestrova_close(board);
    standin_replug(0);
    again = openBoard("KD-0001");
    if (again == NULL)
        return;
    check(kestrova_read_analog(again, 2) == 0x50, "the replugged board does not answer");
    kestrova_close(again);
    checkAllClosed("unplug");
}

// A scan on the stand-in: the values of each sample, then the board unplugged under it and
// plugged in again, with reconnection: the scan goes on after a flagged gap.
void checkScan()
{
    standin_attach(1);
    struct kestrova_board *board = openBoard("KD-0001");
    if (board == NULL)
        return;
    struct kestrova_scan_config config = {0xFF, 0x1, 200, 0, 1};
    struct kestrova_scan *scan = NULL;
    int result = kestrova_scan_start(board, &config, &scan);
    check(result == 0, "kestrova_scan_start returned %d", result);
    if (result != 0)
        return;
    struct kestrova_sample samples[400];
    int taken = 0;
    while (taken < 10) {
        int n = kestrova_scan_read(scan, samples + taken, 10 - taken, 5000);
        check(n > 0, "kestrova_scan_read returned %d", n);
        if (n <= 0)
            break;
        taken += n;
    }
    standin_unplug(0);
    struct kestrova_scan_stats stats;
    do {
        Sleep(5);
        kestrova_scan_get_stats(scan, &stats);
    } while (stats.last_error == 0);
    Sleep(300);
    standin_replug(0);
    int flagged = 0;
    while (taken < 400 && (flagged == 0 || taken < flagged + 5)) {
        int n = kestrova_scan_read(scan, samples + taken, 400 - taken, 5000);
        check(n > 0, "kestrova_scan_read after the replug returned %d", n);
        if (n <= 0)
            break;
        for (int i = taken; i < taken + n && flagged == 0; i++)
            if (samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP)
                flagged = i;
        taken += n;
    }
    check(flagged >= 10 && samples[flagged].slot > samples[flagged - 1].slot + 10,
          "no flagged sample after the gap (%d)", flagged);
    for (int i = 0; i < taken; i++)
        check(samples[i].analog[5] == 0x10 + 0x20 * 5 && (i == 0 || samples[i].slot > samples[i - 1].slot),
              "sample %d: channel 5 read %d, slot %lld", i, samples[i].analog[5], samples[i].slot);
    check(kestrova_scan_stop(scan, &stats) == 0, "kestrova_scan_stop");
    long long slots = (long long)(stats.elapsed_s * 200 + 0.5);
    check(stats.scans + stats.skipped + stats.dropped == slots && stats.gaps >= 1,
          "%lld scans + %lld skipped + %lld dropped for %lld slots, %lld gaps", stats.scans,
          stats.skipped, stats.dropped, slots, stats.gaps);
    kestrova_close(board);
    checkAllClosed("scan");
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
    standin_attach(1);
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
    int before = standin_request_count();
    struct kestrova_scan *scan = NULL;
    int result = kestrova_scan_start_ex(board, &options, &scan);
    check(result == 0, "kestrova_scan_start_ex returned %d", result);
    if (result != 0)
        return;
    HANDLE ready = reinterpret_cast<HANDLE>(kestrova_scan_ready_handle(scan));
    check(ready != NULL && ready != INVALID_HANDLE_VALUE, "no readiness event");

    static struct kestrova_scan_sample samples[100];
    int taken = 0;
    int n = 0;
    while (taken < 100) {
        check(eventMatchesTheRing(scan, ready, threshold, 5000), "the event was not set in 5 s");
        n = kestrova_scan_read_ex(scan, samples + taken, sizeof samples[0], 100 - taken, 0);
        if (n <= 0)
            break;
        taken += n;
        eventMatchesTheRing(scan, ready, threshold, 0);
    }
    check(n == KESTROVA_ERROR_SCAN_ENDED, "the reading ended with %d", n);
    check(eventMatchesTheRing(scan, ready, threshold, 0), "the event is not set at the end");
    struct kestrova_scan_report report = reportOf(scan);
    check(report.ended == 1 && report.end_error == 0 && report.slots == 60 &&
              report.scans + report.skipped + report.dropped == report.slots &&
              report.scans == taken,
          "ended %d (%d): %lld scans + %lld skipped + %lld dropped for %lld slots, %d read",
          report.ended, report.end_error, report.scans, report.skipped, report.dropped,
          report.slots, taken);
    for (int i = 0; i < taken; i++)
        check(samples[i].slot < 60 && samples[i].end_ns >= samples[i].time_ns &&
                  (i + 1 == taken || samples[i].end_ns <= samples[i + 1].time_ns) &&
                  samples[i].analog[1] == 0x30,
              "sample %d: slot %lld from %lld to %lld ns, channel 1 read %d", i, samples[i].slot,
              samples[i].time_ns, samples[i].end_ns, samples[i].analog[1]);
    check(standin_request_count() - before == 3 * (report.scans + report.dropped),
          "%d requests for %lld scans of 3", standin_request_count() - before,
          report.scans + report.dropped);
    check(kestrova_scan_stop(scan, NULL) == 0, "kestrova_scan_stop");
    kestrova_close(board);
    checkAllClosed("duration scan");
}

} // namespace

int main()
{
    checkExports();
    checkTypedOperations();
    checkTwoBoardsBySerial();
    checkNoBoard();
    checkTransferFaults();
    checkUnplugAndReplug();
    checkScan();
    checkDurationScan();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
