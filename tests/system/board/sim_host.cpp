/*
 * The KestrovaBoard host under kestrova-sim: the real library on the real libusb 0.1 against
 * simulated boards, checked against the simulator's request log and its live counts of the
 * opens and closes of each device node.
 *
 *     kestrova-sim OPTIONS --log LOG -- board_sim_host SUITE LOG
 *
 * Each suite expects particular simulator options (the table of suites at the end). Prints
 * one line per failed check and exits 1 if there was any.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board_cases.h"
#include "kestrova_board.h"
#include "request_log.h"
#include "simulated_nodes.h"

namespace {

std::string text(int value) { return std::to_string(value); }

std::vector<std::string> nodes; // in bus order: the --others first, then the boards

void checkAllClosed()
{
    NodeCounts now = snapshot(nodes);
    for (size_t i = 0; i < nodes.size(); i++)
        check(now.opens[i] == now.closes[i], "node " + nodes[i] + " opened " +
                                                 text(now.opens[i]) + " times, closed " +
                                                 text(now.closes[i]) + " times");
}

// Node i is held open by the library right now.
bool heldOpen(size_t i)
{
    NodeCounts now = snapshot(nodes);
    return now.opens[i] == now.closes[i] + 1;
}

size_t boardNode(int board, int others) { return static_cast<size_t>(others + board - 1); }

// What a call on an open board did on the bus: the transfers it made and whether it opened
// any node (a bus scan opens every one).
struct Observed {
    int result;
    std::vector<Transfer> transfers;
    bool openedNodes;
};

template <typename Call> Observed observe(RequestLog &log, Call call)
{
    log.fresh();
    NodeCounts before = snapshot(nodes);
    Observed observed;
    observed.result = call();
    observed.transfers = log.fresh();
    observed.openedNodes = snapshot(nodes).opens != before.opens;
    return observed;
}

// Exactly one transfer, the vendor request, on `node`, and no scan or string read.
void checkOneRequest(const Observed &observed, const std::string &node, int bRequest, int wValue,
                     int wIndex, int timeout)
{
    check(!observed.openedNodes, "a device node was opened: a bus scan after open");
    check(observed.transfers.size() == 1,
          "made " + text(static_cast<int>(observed.transfers.size())) +
              " transfers, expected the one vendor request");
    if (observed.transfers.size() != 1)
        return;
    const Transfer &sent = observed.transfers[0];
    check(sent.node == node, "the request went to " + sent.node + ", not " + node);
    check(sent.requestType == 0xC0, "bmRequestType " + text(sent.requestType));
    check(sent.request == bRequest, "bRequest " + text(sent.request) + ", expected " + text(bRequest));
    check(sent.value == wValue, "wValue " + text(sent.value) + ", expected " + text(wValue));
    check(sent.index == wIndex, "wIndex " + text(sent.index) + ", expected " + text(wIndex));
    check(sent.length == 4, "wLength " + text(sent.length));
    check(sent.timeout == timeout, "timeout " + text(sent.timeout) + ", expected " + text(timeout));
}

struct kestrova_board *openBoard(const char *serial)
{
    struct kestrova_board *board = nullptr;
    int result = kestrova_open(serial, &board);
    check(result == 0 && board != nullptr,
          std::string("kestrova_open(") + (serial ? serial : "NULL") + ") returned " +
              text(result) + ": " + kestrova_error_detail());
    return board;
}

// Expects --others 1: one board after a device with other IDs.
void suitePresent(RequestLog &log)
{
    const size_t node = boardNode(1, 1);
    currentCase = "open";
    log.fresh();
    struct kestrova_board *board = openBoard(nullptr);
    if (board == nullptr)
        return;
    check(heldOpen(node), "the board's node is not held open");
    check(!heldOpen(0), "the device with other IDs is held open");

    for (const TypedCase &typed : typedCases) {
        currentCase = typed.label;
        Observed observed = observe(log, [&] { return callTyped(board, typed); });
        check(observed.result == typed.result,
              "returned " + text(observed.result) + ", expected " + text(typed.result));
        checkOneRequest(observed, nodes[node], typed.bRequest, typed.wValue, typed.wIndex, 5000);
    }

    currentCase = "kestrova_request";
    unsigned char reply[4] = {9, 9, 9, 9};
    Observed observed = observe(log, [&] { return kestrova_request(board, 6, 2, 0x0304, reply); });
    check(observed.result == 4, "returned " + text(observed.result));
    check(reply[0] == 0x50 && reply[1] == 6 && reply[2] == 2 && reply[3] == 4,
          "reply " + text(reply[0]) + " " + text(reply[1]) + " " + text(reply[2]) + " " +
              text(reply[3]));
    checkOneRequest(observed, nodes[node], 6, 2, 0x0304, 5000);

    currentCase = "an unknown request stalls";
    observed = observe(log, [&] { return kestrova_request(board, 200, 0, 0, reply); });
    check(observed.result == KESTROVA_ERROR_STALL, "returned " + text(observed.result));
    checkOneRequest(observed, nodes[node], 200, 0, 0, 5000);

    for (const InvalidCase &invalid : invalidCases) {
        currentCase = invalid.label;
        Observed nothing = observe(log, [&] { return invalid.call(board); });
        check(nothing.result == KESTROVA_ERROR_INVALID_ARGUMENT, "returned " + text(nothing.result));
        check(nothing.transfers.empty() && !nothing.openedNodes, "something was sent");
    }

    currentCase = "the timeout set";
    check(kestrova_set_timeout(board, 250) == 0, "kestrova_set_timeout failed");
    observed = observe(log, [&] { return kestrova_read_analog(board, 1); });
    check(observed.result == 0x30, "returned " + text(observed.result));
    checkOneRequest(observed, nodes[node], 6, 1, 0, 250);

    currentCase = "list while open";
    struct kestrova_board_info infos[2];
    memset(infos, 0x55, sizeof infos);
    check(kestrova_list(nullptr, 0) == 1, "kestrova_list(NULL, 0) did not count one board");
    int listed = kestrova_list(infos, 2);
    check(listed == 1, "listed " + text(listed));
    const struct kestrova_board_info &info = infos[0];
    check(info.vendor_id == 0x16C0 && info.product_id == 0x05DC, "IDs " + text(info.vendor_id));
    check(strcmp(info.manufacturer, "Kestrova USB") == 0, std::string("manufacturer ") + info.manufacturer);
    check(strcmp(info.product, "Kestrova32 DAQ") == 0, std::string("product ") + info.product);
    check(strcmp(info.serial, "KD-0001") == 0, std::string("serial ") + info.serial);
    check(nodes[node] == info.location, std::string("location ") + info.location);
    check(heldOpen(node), "listing closed the open board");

    currentCase = "close";
    kestrova_close(board);
    kestrova_close(nullptr);
    checkAllClosed();
    check(kestrova_read_analog(board, 0) == KESTROVA_ERROR_INVALID_ARGUMENT,
          "a closed handle was used");
}

// Expects --others 1 --boards 3 --board 2:serial=KD-* --board 3:serial=-: serials KD-0001,
// "KD-*" (which the pattern matcher would take for a wildcard) and none.
void suiteSerials(RequestLog &log)
{
    currentCase = "list";
    struct kestrova_board_info infos[3];
    int listed = kestrova_list(infos, 2); // fewer places than boards
    check(listed == 3, "listed " + text(listed));
    check(strcmp(infos[0].serial, "KD-0001") == 0 && strcmp(infos[1].serial, "KD-*") == 0,
          std::string("serials in bus order: ") + infos[0].serial + ", " + infos[1].serial);
    check(nodes[boardNode(1, 1)] == infos[0].location && nodes[boardNode(2, 1)] == infos[1].location,
          "locations");
    checkAllClosed();

    struct Choice {
        const char *serial;
        int board; // 1..3, or 0 for NOT_FOUND
    };
    const Choice choices[] = {
        {"KD-*", 2},     // taken literally, not as a pattern that KD-0001 would match first
        {"KD-0001", 1},
        {"", 3},         // the board without a serial number
        {nullptr, 1},
        {"KD-?001", 0},
        {"KD-000", 0},
        {"kd-0001", 0},
    };
    for (const Choice &choice : choices) {
        currentCase = std::string("open ") + (choice.serial ? "\"" + std::string(choice.serial) + "\"" : "NULL");
        struct kestrova_board *board = nullptr;
        int result = kestrova_open(choice.serial, &board);
        if (choice.board == 0) {
            check(result == KESTROVA_ERROR_NOT_FOUND && board == nullptr, "returned " + text(result));
            continue;
        }
        check(result == 0, "returned " + text(result) + ": " + kestrova_error_detail());
        size_t node = boardNode(choice.board, 1);
        Observed observed = observe(log, [&] { return kestrova_read_analog(board, 2); });
        check(observed.result == 0x50, "returned " + text(observed.result));
        checkOneRequest(observed, nodes[node], 6, 2, 0, 5000);
        kestrova_close(board);
        checkAllClosed();
    }

    currentCase = "two boards open at once";
    struct kestrova_board *first = openBoard("KD-0001");
    struct kestrova_board *second = openBoard("KD-*");
    if (first == nullptr || second == nullptr)
        return;
    check(heldOpen(boardNode(1, 1)) && heldOpen(boardNode(2, 1)), "both nodes held open");
    Observed observed = observe(log, [&] { return kestrova_set_port(second, 1, 0x33); });
    checkOneRequest(observed, nodes[boardNode(2, 1)], 1, 1, 0x33, 5000);
    observed = observe(log, [&] { return kestrova_read_port(first, 1); });
    check(observed.result == 0, "board 1 has port B " + text(observed.result) + ", set on board 2");
    checkOneRequest(observed, nodes[boardNode(1, 1)], 11, 1, 0, 5000);
    observed = observe(log, [&] { return kestrova_read_port(second, 1); });
    check(observed.result == 0x33, "board 2 has port B " + text(observed.result));
    kestrova_close(first);
    check(heldOpen(boardNode(2, 1)), "closing board 1 closed board 2");
    kestrova_close(second);
    checkAllClosed();
}

// Expects a bus on which no device passes as the board (--boards 0 --others 2).
void suiteAbsent(RequestLog &log)
{
    currentCase = "list";
    struct kestrova_board_info infos[1];
    check(kestrova_list(infos, 1) == 0, "listed a board");
    const char *serials[] = {nullptr, "KD-0001"};
    for (const char *serial : serials) {
        currentCase = std::string("open ") + (serial ? serial : "NULL");
        struct kestrova_board *board = reinterpret_cast<struct kestrova_board *>(infos);
        int result = kestrova_open(serial, &board);
        check(result == KESTROVA_ERROR_NOT_FOUND, "returned " + text(result));
        check(board == nullptr, "the handle was not cleared");
        check(strlen(kestrova_error_detail()) > 0, "no detail");
    }
    checkAllClosed();
    currentCase = "all";
    for (const Transfer &transfer : log.fresh())
        check(transfer.requestType != 0xC0, "a vendor request went to " + transfer.node);
}

// Expects --others 1 --stall-request 13: only read_eeprom stalls, and the handle goes on.
void suiteStall(RequestLog &log)
{
    currentCase = "stall";
    struct kestrova_board *board = openBoard(nullptr);
    if (board == nullptr)
        return;
    const size_t node = boardNode(1, 1);
    Observed observed = observe(log, [&] { return kestrova_read_eeprom(board, 3); });
    check(observed.result == KESTROVA_ERROR_STALL, "returned " + text(observed.result));
    checkOneRequest(observed, nodes[node], 13, 3, 0, 5000);
    currentCase = "after the stall";
    observed = observe(log, [&] { return kestrova_read_analog(board, 0); });
    check(observed.result == 0x10, "returned " + text(observed.result));
    kestrova_close(board);
    checkAllClosed();
}

// Expects --others 1 --no-answer-request 6: analog reads go unanswered.
void suiteTimeout(RequestLog &log)
{
    currentCase = "timeout";
    struct kestrova_board *board = openBoard(nullptr);
    if (board == nullptr)
        return;
    const size_t node = boardNode(1, 1);
    for (int timeout : {5000, 120}) {
        currentCase = "no answer within " + text(timeout) + " ms";
        check(kestrova_set_timeout(board, timeout) == 0, "kestrova_set_timeout failed");
        Observed observed = observe(log, [&] { return kestrova_read_analog(board, 4); });
        check(observed.result == KESTROVA_ERROR_TIMEOUT, "returned " + text(observed.result));
        checkOneRequest(observed, nodes[node], 6, 4, 0, timeout);
    }
    currentCase = "after the timeout";
    check(kestrova_read_port(board, 0) == 0, "the board did not go on");
    kestrova_close(board);
    checkAllClosed();
}

// Expects one board whose strings cannot be read (--fault no-strings): found, not usable.
void suiteUnreadable(RequestLog &)
{
    currentCase = "unreadable strings";
    struct kestrova_board *board = nullptr;
    int result = kestrova_open(nullptr, &board);
    check(result == KESTROVA_ERROR_ACCESS && board == nullptr, "open returned " + text(result));
    std::string detail = kestrova_error_detail();
    check(detail.find(nodes[0]) != std::string::npos && detail.find("strings") != std::string::npos,
          "the detail does not say which board and step: " + detail);
    struct kestrova_board_info infos[1];
    check(kestrova_list(infos, 1) == KESTROVA_ERROR_ACCESS, "list did not report ACCESS");
    checkAllClosed();
}

// Expects --others 1 --fault errno=ESHUTDOWN: the kernel fails the vendor request with
// ESHUTDOWN, as when the host controller goes away with the board, which is a lost board.
void suiteShutdown(RequestLog &log)
{
    currentCase = "ESHUTDOWN";
    struct kestrova_board *board = openBoard(nullptr);
    if (board == nullptr)
        return;
    const size_t node = boardNode(1, 1);
    Observed observed = observe(log, [&] { return kestrova_read_analog(board, 3); });
    check(observed.result == KESTROVA_ERROR_DISCONNECTED, "returned " + text(observed.result));
    checkOneRequest(observed, nodes[node], 6, 3, 0, 5000);
    if (observed.transfers.size() == 1)
        check(observed.transfers[0].result == -108,
              "the log shows result " + text(observed.transfers[0].result) + ", not -ESHUTDOWN");
    currentCase = "after ESHUTDOWN";
    check(kestrova_read_port(board, 0) == KESTROVA_ERROR_DISCONNECTED,
          "the lost board's handle went on");
    kestrova_close(board);
    checkAllClosed();
}

const char *controlPipe; // kestrova-sim's --control FIFO, for the hot-plug suite
const char *logPath;

// Expects --others 1 --boards 2 --control FIFO: board 1 is unplugged under an open handle and
// plugged in again; board 2 stays.
void suiteHotplug(RequestLog &log)
{
    const size_t first = boardNode(1, 1);
    const size_t second = boardNode(2, 1);
    currentCase = "open both";
    struct kestrova_board *gone = openBoard("KD-0001");
    struct kestrova_board *staying = openBoard("KD-0002");
    if (gone == nullptr || staying == nullptr)
        return;

    control(controlPipe, logPath, "unplug 1", "event=unplug dev=" + nodes[first]);
    currentCase = "unplugged";
    Observed observed = observe(log, [&] { return kestrova_read_analog(gone, 1); });
    // The kernel fails the transfer itself (ENODEV): it never reaches the board or its log.
    check(observed.result == KESTROVA_ERROR_DISCONNECTED, "returned " + text(observed.result));
    check(!observed.openedNodes, "a device node was opened");
    currentCase = "unplugged, again";
    observed = observe(log, [&] { return kestrova_set_port(gone, 0, 1); });
    check(observed.result == KESTROVA_ERROR_DISCONNECTED, "returned " + text(observed.result));
    check(!observed.openedNodes, "a device node was opened: the handle tried to reconnect");
    currentCase = "the other board";
    observed = observe(log, [&] { return kestrova_read_analog(staying, 1); });
    check(observed.result == 0x30, "returned " + text(observed.result));
    checkOneRequest(observed, nodes[second], 6, 1, 0, 5000);
    currentCase = "while unplugged";
    struct kestrova_board_info infos[2];
    int listed = kestrova_list(infos, 2);
    check(listed == 1 && strcmp(infos[0].serial, "KD-0002") == 0, "listed " + text(listed));
    struct kestrova_board *again = nullptr;
    check(kestrova_open("KD-0001", &again) == KESTROVA_ERROR_NOT_FOUND, "found while unplugged");

    control(controlPipe, logPath, "plug 1", "event=plug dev=" + nodes[first]);
    currentCase = "old handle after the replug";
    observed = observe(log, [&] { return kestrova_read_analog(gone, 1); });
    check(observed.result == KESTROVA_ERROR_DISCONNECTED, "returned " + text(observed.result));
    kestrova_close(gone);
    currentCase = "open again";
    again = openBoard("KD-0001");
    if (again == nullptr)
        return;
    observed = observe(log, [&] { return kestrova_read_analog(again, 2); });
    check(observed.result == 0x50, "returned " + text(observed.result));
    checkOneRequest(observed, nodes[first], 6, 2, 0, 5000);
    kestrova_close(again);
    kestrova_close(staying);
    checkAllClosed();
}

// Reads samples until `count` have come or the scan ended; returns the error that ended it, or 0.
int readSamples(struct kestrova_scan *scan, size_t count, std::vector<kestrova_sample> &into)
{
    struct kestrova_sample block[16];
    while (into.size() < count) {
        int n = kestrova_scan_read(scan, block, 16, 10000);
        if (n <= 0)
            return n < 0 ? n : KESTROVA_ERROR_TIMEOUT;
        into.insert(into.end(), block, block + n);
    }
    return 0;
}

struct kestrova_scan *startScan(struct kestrova_board *board, double rate, int reconnect)
{
    struct kestrova_scan_config config;
    config.analog_mask = 0xFF;
    config.port_mask = 0x3;
    config.rate = rate;
    config.ring_scans = 0;
    config.reconnect = reconnect;
    struct kestrova_scan *scan = nullptr;
    int result = kestrova_scan_start(board, &config, &scan);
    check(result == 0, "kestrova_scan_start returned " + text(result));
    return scan;
}

template <typename Sample> void checkSamples(const std::vector<Sample> &samples, int portA)
{
    for (size_t i = 0; i < samples.size(); i++) {
        const Sample &s = samples[i];
        for (int c = 0; c < 8; c++)
            check(s.analog[c] == 0x10 + 0x20 * c, "sample " + text(static_cast<int>(i)) +
                                                      " channel " + text(c) + " read " +
                                                      text(s.analog[c]));
        check(s.ports[0] == portA, "sample " + text(static_cast<int>(i)) + " port A " + text(s.ports[0]));
        check(i == 0 || s.slot > samples[i - 1].slot, "slots do not rise");
        check(i == 0 || s.time_ns > samples[i - 1].time_ns, "times do not rise");
    }
}

void checkAccounting(const struct kestrova_scan_stats &stats, double rate)
{
    long long slots = llround(stats.elapsed_s * rate);
    check(stats.scans + stats.skipped + stats.dropped == slots,
          "scans " + std::to_string(stats.scans) + " + skipped " + std::to_string(stats.skipped) +
              " + dropped " + std::to_string(stats.dropped) + " != " + std::to_string(slots) +
              " slots run");
}

// A scan of 0.5 s at 200 Hz that ends by itself, read with read_ex: every one of its 100 slots
// accounted for, each sample's end between its start and the next sample's, and on the bus
// exactly its scans' requests, each with the timeout set before the scan.
void checkDurationScan(RequestLog &log, struct kestrova_board *board)
{
    currentCase = "a duration read with read_ex";
    const int timeout = 900;
    check(kestrova_set_timeout(board, timeout) == 0, "kestrova_set_timeout failed");
    struct kestrova_scan_options options;
    KESTROVA_SIZED_INIT(options);
    options.analog_mask = 0xFF;
    options.port_mask = 0x3;
    options.rate = 200;
    options.stop_after_s = 0.5;
    log.fresh();
    struct kestrova_scan *scan = nullptr;
    int result = kestrova_scan_start_ex(board, &options, &scan);
    check(result == 0, "kestrova_scan_start_ex returned " + text(result));
    if (result != 0)
        return;
    std::vector<kestrova_scan_sample> samples;
    struct kestrova_scan_sample block[16];
    int n;
    while ((n = kestrova_scan_read_ex(scan, block, sizeof block[0], 16, 10000)) > 0)
        samples.insert(samples.end(), block, block + n);
    check(n == KESTROVA_ERROR_SCAN_ENDED, "the reading ended with " + text(n));
    struct kestrova_scan_report report;
    KESTROVA_SIZED_INIT(report);
    check(kestrova_scan_get_report(scan, &report) == 0, "kestrova_scan_get_report failed");
    kestrova_scan_stop(scan, nullptr);

    check(report.ended == 1 && report.end_error == 0,
          "ended " + text(report.ended) + " with " + text(report.end_error));
    check(report.slots == 100, std::to_string(report.slots) + " slots run, not 100");
    check(report.scans + report.skipped + report.dropped == report.slots,
          "scans " + std::to_string(report.scans) + " + skipped " +
              std::to_string(report.skipped) + " + dropped " + std::to_string(report.dropped) +
              " != " + std::to_string(report.slots) + " slots");
    check(report.scans == static_cast<long long>(samples.size()),
          "read " + text(static_cast<int>(samples.size())) + " of " +
              std::to_string(report.scans) + " scans");
    checkSamples(samples, 0xA5);
    for (size_t i = 0; i < samples.size(); i++) {
        const kestrova_scan_sample &s = samples[i];
        std::string which = "sample " + text(static_cast<int>(i));
        check(s.slot < 100, which + " has slot " + std::to_string(s.slot));
        check(s.end_ns > s.time_ns, which + " ends at " + std::to_string(s.end_ns) +
                                        ", not after its start " + std::to_string(s.time_ns));
        check(i + 1 == samples.size() || s.end_ns <= samples[i + 1].time_ns,
              which + " ends after the next one starts");
    }
    std::vector<Transfer> sent = log.fresh();
    long long vendor = 0;
    for (const Transfer &transfer : sent)
        if (transfer.requestType == 0xC0) {
            vendor++;
            check(transfer.timeout == timeout, "a request with timeout " + text(transfer.timeout));
        }
    check(vendor == 10 * (report.scans + report.dropped),
          std::to_string(vendor) + " requests for " +
              std::to_string(report.scans + report.dropped) + " scans of 10");
    kestrova_set_timeout(board, KESTROVA_DEFAULT_TIMEOUT_MS);
}

// Expects --boards 1 --control FIFO: a scan on the simulated board, one that ends by itself
// at its duration, then the board unplugged under a scan without and with reconnection.
void suiteScan(RequestLog &log)
{
    const size_t node = boardNode(1, 0);
    const double rate = 200;
    currentCase = "scan";
    struct kestrova_board *board = openBoard("KD-0001");
    if (board == nullptr)
        return;
    check(kestrova_set_port(board, 0, 0xA5) == 0xA5, "set port A");
    struct kestrova_scan *scan = startScan(board, rate, 0);
    if (scan == nullptr)
        return;
    std::vector<kestrova_sample> samples;
    check(readSamples(scan, 50, samples) == 0, "fewer than 50 samples");
    checkSamples(samples, 0xA5);
    struct kestrova_scan_stats stats;
    kestrova_scan_stop(scan, &stats);
    checkAccounting(stats, rate);

    checkDurationScan(log, board);

    currentCase = "unplugged under a scan";
    scan = startScan(board, rate, 0);
    samples.clear();
    check(readSamples(scan, 10, samples) == 0, "fewer than 10 samples");
    control(controlPipe, logPath, "unplug 1", "event=unplug dev=" + nodes[node]);
    int ended = readSamples(scan, 1000000, samples);
    check(ended == KESTROVA_ERROR_DISCONNECTED, "the scan ended with " + text(ended));
    checkSamples(samples, 0xA5);
    kestrova_scan_stop(scan, &stats);
    check(static_cast<long long>(samples.size()) == stats.scans && stats.unread == 0,
          "read " + text(static_cast<int>(samples.size())) + " of " + std::to_string(stats.scans));
    checkAccounting(stats, rate);
    control(controlPipe, logPath, "plug 1", "event=plug dev=" + nodes[node]);
    kestrova_close(board);

    currentCase = "unplugged and plugged in again under a scan with reconnection";
    board = openBoard("KD-0001");
    if (board == nullptr)
        return;
    scan = startScan(board, rate, 1);
    samples.clear();
    check(readSamples(scan, 10, samples) == 0, "fewer than 10 samples");
    control(controlPipe, logPath, "unplug 1", "event=unplug dev=" + nodes[node]);
    struct kestrova_scan_stats seen;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kestrova_scan_get_stats(scan, &seen);
    } while (seen.last_error == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a reconnection or two fail
    control(controlPipe, logPath, "plug 1", "event=plug dev=" + nodes[node]);
    size_t before = samples.size();
    check(readSamples(scan, before + 300, samples) == 0, "the scan did not go on after the plug");
    // The sample after the board's absence: the flagged one after the largest jump (a loaded
    // machine may also skip a slot or two elsewhere, which flags a sample too).
    size_t flagged = 0;
    for (size_t i = 1; i < samples.size(); i++)
        if ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) &&
            (flagged == 0 || samples[i].slot - samples[i - 1].slot >
                                 samples[flagged].slot - samples[flagged - 1].slot))
            flagged = i;
    check(flagged > 0 && flagged + 5 < samples.size(), "no flagged sample with more after it");
    if (flagged > 0)
        check(samples[flagged].slot > samples[flagged - 1].slot + 10,
              "the gap is " + std::to_string(samples[flagged].slot - samples[flagged - 1].slot));
    checkSamples(std::vector<kestrova_sample>(samples.begin() + static_cast<long>(flagged),
                                              samples.end()),
                 0xA5); // plugged in again with the state it had
    check(kestrova_read_analog(board, 0) == KESTROVA_ERROR_DISCONNECTED,
          "the user's handle came back to life");
    kestrova_scan_stop(scan, &stats);
    check(stats.gaps >= 1, "no gap counted");
    checkAccounting(stats, rate);
    kestrova_close(board);
    checkAllClosed();
}

struct Suite {
    const char *name;
    void (*run)(RequestLog &log);
};

const Suite suites[] = {
    {"present", suitePresent},
    {"serials", suiteSerials},
    {"absent", suiteAbsent},
    {"stall", suiteStall},
    {"timeout", suiteTimeout},
    {"unreadable", suiteUnreadable},
    {"hotplug", suiteHotplug},
    {"shutdown", suiteShutdown},
    {"scan", suiteScan},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s SUITE LOG [FIFO] (under kestrova-sim)\n", argv[0]);
        return 2;
    }
    logPath = argv[2];
    controlPipe = argc == 4 ? argv[3] : nullptr;
    nodes = simulatedNodes();
    if (nodeCounter() == nullptr) {
        fprintf(stderr, "%s: not running under kestrova-sim\n", argv[0]);
        return 2;
    }
    RequestLog log(argv[2]);
    for (const Suite &suite : suites)
        if (strcmp(suite.name, argv[1]) == 0) {
            suite.run(log);
            // The host goes on after every error: it gets here.
            printf("%s: %d failed checks\n", suite.name, failures);
            return failures == 0 ? 0 : 1;
        }
    fprintf(stderr, "%s: unknown suite %s\n", argv[0], argv[1]);
    return 2;
}
