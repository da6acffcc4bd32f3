/*
 * The checks of KestrovaBoard that every board host makes, written once for whichever test
 * double is beneath the library: kestrova-sim and the real libusb under Linux
 * (tests/system/board/sim_host.cpp), the stand-in libusb0.dll under Wine
 * (tests/windows/board_host.cpp). A host tells the checks what crossed the bus through the two
 * functions below, which it defines for its test double; the places of its boards on the bus
 * ("BBB/DDD") it passes in.
 */
#ifndef KESTROVA_BOARD_CHECKS_H
#define KESTROVA_BOARD_CHECKS_H

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "board_cases.h"
#include "check.h"
#include "kestrova_board.h"
#include "wire_checks.h"

// The transfers the test double saw since the previous call, in order.
std::vector<Transfer> newTransfers();

// What the test double counted since it started: device opens and closes, closes of a handle
// that was closed already, and searches of the bus that open no device (rescans and string
// queries where the double counts them; under kestrova-sim a rescan opens every node).
struct BusCounts {
    int opens;
    int closes;
    int badCloses;
    int searches;
};
BusCounts busCounts();

// What one call on an open board did on the bus.
struct Observed {
    int result;
    std::vector<Transfer> transfers;
    bool searched; // it opened a device or searched the bus: an open board needs neither
};

template <typename Call>
Observed observe(Call call)
{
    newTransfers();
    BusCounts before = busCounts();
    Observed observed;
    observed.result = call();
    observed.transfers = newTransfers();
    BusCounts after = busCounts();
    observed.searched = after.opens != before.opens || after.searches != before.searches;
    return observed;
}

// Exactly one transfer, the vendor request, to `node`, and no search.
inline void checkOneRequest(const Observed &observed, const std::string &node, int bRequest,
                            int wValue, int wIndex, int timeout)
{
    check(!observed.searched, "a device was opened or the bus searched: a bus scan after open");
    check(observed.transfers.size() == 1, "made %d transfers, expected the one vendor request",
          static_cast<int>(observed.transfers.size()));
    if (observed.transfers.size() == 1)
        checkVendorRequest(observed.transfers[0], node, bRequest, wValue, wIndex, timeout);
}

// A call on an open board that returns `result` and sends exactly the one vendor request.
template <typename Call>
Observed checkCall(Call call, int result, const std::string &node, int bRequest, int wValue,
                   int wIndex, int timeout)
{
    Observed observed = observe(call);
    check(observed.result == result, "returned %d, expected %d", observed.result, result);
    checkOneRequest(observed, node, bRequest, wValue, wIndex, timeout);
    return observed;
}

// A call that returns `result` and sends nothing at all.
template <typename Call>
void checkNothingSent(Call call, int result)
{
    Observed observed = observe(call);
    check(observed.result == result, "returned %d, expected %d", observed.result, result);
    check(observed.transfers.empty() && !observed.searched, "something was sent");
}

// Every device the library opened is closed again, each once.
inline void checkAllClosed()
{
    BusCounts counts = busCounts();
    check(counts.opens == counts.closes && counts.badCloses == 0,
          "%d opens, %d closes, %d closes of a closed handle", counts.opens, counts.closes,
          counts.badCloses);
}

inline struct kestrova_board *openBoard(const char *serial)
{
    struct kestrova_board *board = nullptr;
    int result = kestrova_open(serial, &board);
    check(result == 0 && board != nullptr, "kestrova_open(%s) returned %d: %s",
          serial ? serial : "NULL", result, kestrova_error_detail());
    return board;
}

// The board at `node` in its power-on state, open: every typed operation of the table, a raw
// request, an unknown request that the board stalls, the calls the wire cannot carry (which
// send nothing), and the timeout set for the handle.
inline void checkOperations(struct kestrova_board *board, const std::string &node)
{
    for (const TypedCase &typed : typedCases) {
        currentCase = typed.label;
        checkCall([&] { return callTyped(board, typed); }, typed.result, node, typed.bRequest,
                  typed.wValue, typed.wIndex, KESTROVA_DEFAULT_TIMEOUT_MS);
    }

    currentCase = "kestrova_request";
    unsigned char reply[4] = {9, 9, 9, 9};
    checkCall([&] { return kestrova_request(board, 6, 2, 0x0304, reply); }, 4, node, 6, 2, 0x0304,
              KESTROVA_DEFAULT_TIMEOUT_MS);
    check(reply[0] == 0x50 && reply[1] == 6 && reply[2] == 2 && reply[3] == 4, "reply %d %d %d %d",
          reply[0], reply[1], reply[2], reply[3]);

    currentCase = "an unknown request stalls";
    checkCall([&] { return kestrova_request(board, 200, 0, 0, reply); }, KESTROVA_ERROR_STALL, node,
              200, 0, 0, KESTROVA_DEFAULT_TIMEOUT_MS);

    for (const InvalidCase &invalid : invalidCases) {
        currentCase = invalid.label;
        checkNothingSent([&] { return invalid.call(board); }, KESTROVA_ERROR_INVALID_ARGUMENT);
    }

    currentCase = "the timeout set";
    check(kestrova_set_timeout(board, 250) == 0, "kestrova_set_timeout failed");
    checkCall([&] { return kestrova_read_analog(board, 1); }, 0x30, node, 6, 1, 0, 250);
    kestrova_set_timeout(board, KESTROVA_DEFAULT_TIMEOUT_MS);
}

// What kestrova_list says of a board with this serial number at `node`.
inline void checkListed(const struct kestrova_board_info &info, const char *serial,
                        const std::string &node)
{
    check(info.vendor_id == 0x16C0 && info.product_id == 0x05DC, "IDs 0x%04x 0x%04x",
          info.vendor_id, info.product_id);
    check(strcmp(info.manufacturer, "Kestrova USB") == 0, "manufacturer %s", info.manufacturer);
    check(strcmp(info.product, "Kestrova32 DAQ") == 0, "product %s", info.product);
    check(strcmp(info.serial, serial) == 0, "serial %s, expected %s", info.serial, serial);
    check(node == info.location, "location %s, expected %s", info.location, node.c_str());
}

// Two boards open at once keep their own state: port B set on the second is not set on the
// first, and each call goes to its own board.
inline void checkTwoBoardsKeepTheirState(struct kestrova_board *first, const std::string &firstNode,
                                         struct kestrova_board *second,
                                         const std::string &secondNode)
{
    checkCall([&] { return kestrova_set_port(second, 1, 0x33); }, 0x33, secondNode, 1, 1, 0x33,
              KESTROVA_DEFAULT_TIMEOUT_MS);
    checkCall([&] { return kestrova_read_port(first, 1); }, 0, firstNode, 11, 1, 0,
              KESTROVA_DEFAULT_TIMEOUT_MS);
    checkCall([&] { return kestrova_read_port(second, 1); }, 0x33, secondNode, 11, 1, 0,
              KESTROVA_DEFAULT_TIMEOUT_MS);
}

// A bus on which no device passes as the board: nothing listed, no handle for any serial, a
// detail that says why, and no vendor request anywhere.
inline void checkNoBoard()
{
    currentCase = "no board: list";
    newTransfers();
    struct kestrova_board_info infos[1];
    check(kestrova_list(infos, 1) == 0, "listed a board");
    for (const char *serial : {static_cast<const char *>(nullptr), "KD-0001"}) {
        currentCase = std::string("no board: open ") + (serial ? serial : "NULL");
        struct kestrova_board *board = reinterpret_cast<struct kestrova_board *>(infos);
        int result = kestrova_open(serial, &board);
        check(result == KESTROVA_ERROR_NOT_FOUND, "returned %d", result);
        check(board == nullptr, "the handle was not cleared");
        check(strlen(kestrova_error_detail()) > 0, "no detail");
    }
    checkAllClosed();
    currentCase = "no board: all";
    for (const Transfer &transfer : newTransfers())
        check(transfer.requestType != 0xC0, "a vendor request went to %s", transfer.node.c_str());
}

// A call that fails on the wire with `error` after its one request (bRequest 13, the EEPROM
// read of address 3), and a handle that goes on afterwards.
inline void checkFailedRead(struct kestrova_board *board, const std::string &node, int error,
                            int timeout)
{
    checkCall([&] { return kestrova_read_eeprom(board, 3); }, error, node, 13, 3, 0, timeout);
}

// A board that went away under its open handle: the first call finds out without searching
// the bus, the next one sends nothing at all, and the board's serial number finds nothing.
inline void checkBoardGone(struct kestrova_board *gone, const char *serial)
{
    currentCase = "unplugged";
    Observed observed = observe([&] { return kestrova_read_analog(gone, 1); });
    check(observed.result == KESTROVA_ERROR_DISCONNECTED, "returned %d", observed.result);
    check(!observed.searched, "a device was opened or the bus searched");
    currentCase = "unplugged, again";
    checkNothingSent([&] { return kestrova_set_port(gone, 0, 1); }, KESTROVA_ERROR_DISCONNECTED);
    currentCase = "open while unplugged";
    struct kestrova_board *again = nullptr;
    check(kestrova_open(serial, &again) == KESTROVA_ERROR_NOT_FOUND && again == nullptr,
          "found while unplugged");
}

// The board with `serial` at `node`, plugged in again: the handle that saw it go stays lost,
// and a new one reads from it.
inline void checkReplugged(struct kestrova_board *old, const char *serial, const std::string &node)
{
    currentCase = "old handle after the replug";
    check(kestrova_read_analog(old, 1) == KESTROVA_ERROR_DISCONNECTED, "the old handle came back");
    kestrova_close(old);
    currentCase = "open again";
    struct kestrova_board *again = openBoard(serial);
    if (again != nullptr)
        checkCall([&] { return kestrova_read_analog(again, 2); }, 0x50, node, 6, 2, 0,
                  KESTROVA_DEFAULT_TIMEOUT_MS);
    kestrova_close(again);
}

// The samples of a scan of the board in its power-on state: each channel of `analogMask`
// reads 0x10 + 0x20 * channel, port A reads `portA`, slots and times rise.
template <typename Sample>
void checkSamples(const std::vector<Sample> &samples, unsigned analogMask, int portA)
{
    for (size_t i = 0; i < samples.size(); i++) {
        const Sample &s = samples[i];
        int n = static_cast<int>(i);
        for (int c = 0; c < 8; c++)
            if (analogMask & (1u << c))
                check(s.analog[c] == 0x10 + 0x20 * c, "sample %d channel %d read %d", n, c,
                      s.analog[c]);
        check(s.ports[0] == portA, "sample %d port A %d", n, s.ports[0]);
        check(i == 0 || s.slot > samples[i - 1].slot, "sample %d: slots do not rise", n);
        check(i == 0 || s.time_ns > samples[i - 1].time_ns, "sample %d: times do not rise", n);
    }
}

// Every slot of the run's time a sample, a skipped slot or a dropped scan.
inline void checkSlotsAccounted(const struct kestrova_scan_stats &stats, double rate)
{
    long long slots = llround(stats.elapsed_s * rate);
    check(stats.scans + stats.skipped + stats.dropped == slots,
          "scans %lld + skipped %lld + dropped %lld != %lld slots run", stats.scans, stats.skipped,
          stats.dropped, slots);
}

// The sample after the board's absence: the flagged one after the largest jump (a loaded
// machine may skip a slot or two elsewhere, which flags a sample too). It must come more than
// 10 slots after the one before, with at least 5 more after it; returns its index.
template <typename Sample>
size_t checkGapFlagged(const std::vector<Sample> &samples)
{
    size_t flagged = 0;
    for (size_t i = 1; i < samples.size(); i++)
        if ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) &&
            (flagged == 0 || samples[i].slot - samples[i - 1].slot >
                                 samples[flagged].slot - samples[flagged - 1].slot))
            flagged = i;
    check(flagged > 0 && flagged + 5 < samples.size(), "no flagged sample with more after it");
    if (flagged > 0)
        check(samples[flagged].slot > samples[flagged - 1].slot + 10, "the gap is %lld slots",
              static_cast<long long>(samples[flagged].slot - samples[flagged - 1].slot));
    return flagged;
}

// A scan that ended by itself after `slots` slots and was read to its end: the report
// accounts for every slot, every scan was read, each sample ends after it starts and before
// the next one starts, and each of the scans (dropped ones too) made `requestsPerScan`
// vendor requests with the board's timeout.
inline void checkRunToItsEnd(const struct kestrova_scan_report &report,
                             const std::vector<kestrova_scan_sample> &samples, long long slots,
                             const std::vector<Transfer> &sent, int requestsPerScan, int timeout)
{
    check(report.ended == 1 && report.end_error == 0, "ended %d with %d", report.ended,
          report.end_error);
    check(report.slots == slots, "%lld slots run, not %lld", report.slots, slots);
    check(report.scans + report.skipped + report.dropped == report.slots,
          "scans %lld + skipped %lld + dropped %lld != %lld slots", report.scans, report.skipped,
          report.dropped, report.slots);
    check(report.scans == static_cast<long long>(samples.size()), "read %d of %lld scans",
          static_cast<int>(samples.size()), report.scans);
    for (size_t i = 0; i < samples.size(); i++) {
        const kestrova_scan_sample &s = samples[i];
        int n = static_cast<int>(i);
        check(s.slot < slots, "sample %d has slot %lld", n, static_cast<long long>(s.slot));
        check(s.end_ns > s.time_ns, "sample %d ends at %lld, not after its start %lld", n,
              static_cast<long long>(s.end_ns), static_cast<long long>(s.time_ns));
        check(i + 1 == samples.size() || s.end_ns <= samples[i + 1].time_ns,
              "sample %d ends after the next one starts", n);
    }
    long long vendor = 0;
    for (const Transfer &transfer : sent)
        if (transfer.requestType == 0xC0) {
            vendor++;
            check(transfer.timeout == timeout, "a request with timeout %d", transfer.timeout);
        }
    check(vendor == requestsPerScan * (report.scans + report.dropped),
          "%lld requests for %lld scans of %d", vendor, report.scans + report.dropped,
          requestsPerScan);
}

#endif // KESTROVA_BOARD_CHECKS_H
