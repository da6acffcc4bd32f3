/*
 * The KestrovaBoard host under kestrova-sim: the real library on the real libusb 0.1 against
 * simulated boards, checked against the simulator's request log and its live counts of the
 * opens and closes of each device node. The checks every board host makes are in
 * board_checks.h; the suites here choose the simulator's boards and faults for them.
 *
 *     kestrova-sim OPTIONS --log LOG -- board_sim_host SUITE LOG
 *
 * Each suite expects particular simulator options (the table of suites at the end). Prints
 * one line per failed check and exits 1 if there was any.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board_checks.h"
#include "kestrova_board.h"
#include "request_log.h"
#include "simulated_nodes.h"

namespace {

std::vector<std::string> nodes; // in bus order: the --others first, then the boards
RequestLog *requestLog;

// Node i is held open by the library right now.
bool heldOpen(size_t i)
{
    NodeCounts now = snapshot(nodes);
    return now.opens[i] == now.closes[i] + 1;
}

const std::string &boardNode(int board, int others)
{
    return nodes.at(static_cast<size_t>(others + board - 1));
}

} // namespace

// The simulator's record for the checks of board_checks.h: its request log, and its counts of
// the opens and closes of every node (a bus scan opens each one).
std::vector<Transfer> newTransfers() { return requestLog->fresh(); }

BusCounts busCounts()
{
    NodeCounts now = snapshot(nodes);
    BusCounts counts{0, 0, 0, 0};
    for (size_t i = 0; i < nodes.size(); i++) {
        counts.opens += now.opens[i];
        counts.closes += now.closes[i];
    }
    return counts;
}

namespace {

// Expects --others 1: one board after a device with other IDs.
void suitePresent()
{
    const std::string &node = boardNode(1, 1);
    currentCase = "open";
    struct kestrova_board *board = openBoard(nullptr);
    if (board == nullptr)
        return;
    check(heldOpen(1), "the board's node is not held open");
    check(!heldOpen(0), "the device with other IDs is held open");

    checkOperations(board, node);

    currentCase = "list while open";
    struct kestrova_board_info infos[2];
    memset(infos, 0x55, sizeof infos);
    check(kestrova_list(nullptr, 0) == 1, "kestrova_list(NULL, 0) did not count one board");
    int listed = kestrova_list(infos, 2);
    check(listed == 1, "listed %d", listed);
    checkListed(infos[0], "KD-0001", node);
    check(heldOpen(1), "listing closed the open board");

    currentCase = "close";
    kestrova_close(board);
    kestrova_close(nullptr);
    checkAllClosed();
    check(kestrova_read_analog(board, 0) == KESTROVA_ERROR_INVALID_ARGUMENT,
          "a closed handle was used");
}

// Expects --others 1 --boards 3 --board 2:serial=KD-* --board 3:serial=-: serials KD-0001,
// "KD-*" (which the pattern matcher would take for a wildcard) and none.
void suiteSerials()
{
    currentCase = "list";
    struct kestrova_board_info infos[3];
    int listed = kestrova_list(infos, 2); // fewer places than boards
    check(listed == 3, "listed %d", listed);
    checkListed(infos[0], "KD-0001", boardNode(1, 1));
    checkListed(infos[1], "KD-*", boardNode(2, 1));
    checkAllClosed();

    struct Choice {
        const char *serial;
        int board; // 1..3, or 0 for NOT_FOUND
    };
    const Choice choices[] = {
        {"KD-*", 2}, // taken literally, not as a pattern that KD-0001 would match first
        {"KD-0001", 1}, {"", 3}, // the board without a serial number
        {nullptr, 1},   {"KD-?001", 0}, {"KD-000", 0}, {"kd-0001", 0},
    };
    for (const Choice &choice : choices) {
        currentCase = std::string("open ") +
                      (choice.serial ? "\"" + std::string(choice.serial) + "\"" : "NULL");
        struct kestrova_board *board = nullptr;
        int result = kestrova_open(choice.serial, &board);
        if (choice.board == 0) {
            check(result == KESTROVA_ERROR_NOT_FOUND && board == nullptr, "returned %d", result);
            continue;
        }
        check(result == 0, "returned %d: %s", result, kestrova_error_detail());
        checkCall([&] { return kestrova_read_analog(board, 2); }, 0x50, boardNode(choice.board, 1),
                  6, 2, 0, KESTROVA_DEFAULT_TIMEOUT_MS);
        kestrova_close(board);
        checkAllClosed();
    }

    currentCase = "two boards open at once";
    struct kestrova_board *first = openBoard("KD-0001");
    struct kestrova_board *second = openBoard("KD-*");
    if (first == nullptr || second == nullptr)
        return;
    check(heldOpen(1) && heldOpen(2), "both nodes held open");
    checkTwoBoardsKeepTheirState(first, boardNode(1, 1), second, boardNode(2, 1));
    kestrova_close(first);
    check(heldOpen(2), "closing board 1 closed board 2");
    kestrova_close(second);
    checkAllClosed();
}

// Expects --others 1 --stall-request 13: only read_eeprom stalls, and the handle goes on.
void suiteStall()
{
    currentCase = "stall";
    struct kestrova_board *board = openBoard(nullptr);
    if (board == nullptr)
        return;
    checkFailedRead(board, boardNode(1, 1), KESTROVA_ERROR_STALL, KESTROVA_DEFAULT_TIMEOUT_MS);
    currentCase = "after the stall";
    check(kestrova_read_analog(board, 0) == 0x10, "the board did not go on");
    kestrova_close(board);
    checkAllClosed();
}

// Expects --others 1 --no-answer-request 6: analog reads go unanswered.
void suiteTimeout()
{
    struct kestrova_board *board = openBoard(nullptr);
    if (board == nullptr)
        return;
    for (int timeout : {5000, 120}) {
        currentCase = "no answer within " + std::to_string(timeout) + " ms";
        check(kestrova_set_timeout(board, timeout) == 0, "kestrova_set_timeout failed");
        checkCall([&] { return kestrova_read_analog(board, 4); }, KESTROVA_ERROR_TIMEOUT,
                  boardNode(1, 1), 6, 4, 0, timeout);
    }
    currentCase = "after the timeout";
    check(kestrova_read_port(board, 0) == 0, "the board did not go on");
    kestrova_close(board);
    checkAllClosed();
}

// Expects one board whose strings cannot be read (--fault no-strings): found, not usable.
void suiteUnreadable()
{
    currentCase = "unreadable strings";
    struct kestrova_board *board = nullptr;
    int result = kestrova_open(nullptr, &board);
    check(result == KESTROVA_ERROR_ACCESS && board == nullptr, "open returned %d", result);
    std::string detail = kestrova_error_detail();
    check(detail.find(nodes[0]) != std::string::npos && detail.find("strings") != std::string::npos,
          "the detail does not say which board and step: " + detail);
    struct kestrova_board_info infos[1];
    check(kestrova_list(infos, 1) == KESTROVA_ERROR_ACCESS, "list did not report ACCESS");
    checkAllClosed();
}

// Expects --others 1 --fault errno=ESHUTDOWN: the kernel fails the vendor request with
// ESHUTDOWN, as when the host controller goes away with the board, which is a lost board.
void suiteShutdown()
{
    currentCase = "ESHUTDOWN";
    struct kestrova_board *board = openBoard(nullptr);
    if (board == nullptr)
        return;
    Observed observed =
        checkCall([&] { return kestrova_read_analog(board, 3); }, KESTROVA_ERROR_DISCONNECTED,
                  boardNode(1, 1), 6, 3, 0, KESTROVA_DEFAULT_TIMEOUT_MS);
    if (observed.transfers.size() == 1)
        check(observed.transfers[0].result == -108, "the log shows result %d, not -ESHUTDOWN",
              observed.transfers[0].result);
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
void suiteHotplug()
{
    const std::string &first = boardNode(1, 1);
    const std::string &second = boardNode(2, 1);
    currentCase = "open both";
    struct kestrova_board *gone = openBoard("KD-0001");
    struct kestrova_board *staying = openBoard("KD-0002");
    if (gone == nullptr || staying == nullptr)
        return;

    control(controlPipe, logPath, "unplug 1", "event=unplug dev=" + first);
    // The kernel fails the transfer itself (ENODEV): it never reaches the board or its log.
    checkBoardGone(gone, "KD-0001");
    currentCase = "the other board";
    checkCall([&] { return kestrova_read_analog(staying, 1); }, 0x30, second, 6, 1, 0,
              KESTROVA_DEFAULT_TIMEOUT_MS);
    currentCase = "while unplugged";
    struct kestrova_board_info infos[2];
    int listed = kestrova_list(infos, 2);
    check(listed == 1 && strcmp(infos[0].serial, "KD-0002") == 0, "listed %d", listed);

    control(controlPipe, logPath, "plug 1", "event=plug dev=" + first);
    checkReplugged(gone, "KD-0001", first);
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
    check(result == 0, "kestrova_scan_start returned %d", result);
    return scan;
}

// A scan of 0.5 s at 200 Hz that ends by itself, read with read_ex: every one of its 100 slots
// accounted for, each sample's end between its start and the next sample's, and on the bus
// exactly its scans' requests, each with the timeout set before the scan.
void checkDurationScan(struct kestrova_board *board)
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
    newTransfers();
    struct kestrova_scan *scan = nullptr;
    int result = kestrova_scan_start_ex(board, &options, &scan);
    check(result == 0, "kestrova_scan_start_ex returned %d", result);
    if (result != 0)
        return;
    std::vector<kestrova_scan_sample> samples;
    struct kestrova_scan_sample block[16];
    int n;
    while ((n = kestrova_scan_read_ex(scan, block, sizeof block[0], 16, 10000)) > 0)
        samples.insert(samples.end(), block, block + n);
    check(n == KESTROVA_ERROR_SCAN_ENDED, "the reading ended with %d", n);
    struct kestrova_scan_report report;
    KESTROVA_SIZED_INIT(report);
    check(kestrova_scan_get_report(scan, &report) == 0, "kestrova_scan_get_report failed");
    kestrova_scan_stop(scan, nullptr);

    checkSamples(samples, 0xFF, 0xA5);
    checkRunToItsEnd(report, samples, 100, newTransfers(), 10, timeout);
    kestrova_set_timeout(board, KESTROVA_DEFAULT_TIMEOUT_MS);
}

// Expects --boards 1 --control FIFO: a scan on the simulated board, one that ends by itself
// at its duration, then the board unplugged under a scan without and with reconnection.
void suiteScan()
{
    const std::string &node = boardNode(1, 0);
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
    checkSamples(samples, 0xFF, 0xA5);
    struct kestrova_scan_stats stats;
    kestrova_scan_stop(scan, &stats);
    checkSlotsAccounted(stats, rate);

    checkDurationScan(board);

    currentCase = "unplugged under a scan";
    scan = startScan(board, rate, 0);
    samples.clear();
    check(readSamples(scan, 10, samples) == 0, "fewer than 10 samples");
    control(controlPipe, logPath, "unplug 1", "event=unplug dev=" + node);
    int ended = readSamples(scan, 1000000, samples);
    check(ended == KESTROVA_ERROR_DISCONNECTED, "the scan ended with %d", ended);
    checkSamples(samples, 0xFF, 0xA5);
    kestrova_scan_stop(scan, &stats);
    check(static_cast<long long>(samples.size()) == stats.scans && stats.unread == 0,
          "read %d of %lld", static_cast<int>(samples.size()), stats.scans);
    checkSlotsAccounted(stats, rate);
    control(controlPipe, logPath, "plug 1", "event=plug dev=" + node);
    kestrova_close(board);

    currentCase = "unplugged and plugged in again under a scan with reconnection";
    board = openBoard("KD-0001");
    if (board == nullptr)
        return;
    scan = startScan(board, rate, 1);
    samples.clear();
    check(readSamples(scan, 10, samples) == 0, "fewer than 10 samples");
    control(controlPipe, logPath, "unplug 1", "event=unplug dev=" + node);
    struct kestrova_scan_stats seen;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kestrova_scan_get_stats(scan, &seen);
    } while (seen.last_error == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a reconnection or two fail
    control(controlPipe, logPath, "plug 1", "event=plug dev=" + node);
    size_t before = samples.size();
    check(readSamples(scan, before + 300, samples) == 0, "the scan did not go on after the plug");
    size_t flagged = checkGapFlagged(samples);
    checkSamples(
        std::vector<kestrova_sample>(samples.begin() + static_cast<long>(flagged), samples.end()),
        0xFF, 0xA5); // plugged in again with the state it had
    check(kestrova_read_analog(board, 0) == KESTROVA_ERROR_DISCONNECTED,
          "the user's handle came back to life");
    kestrova_scan_stop(scan, &stats);
    check(stats.gaps >= 1, "no gap counted");
    checkSlotsAccounted(stats, rate);
    kestrova_close(board);
    checkAllClosed();
}

struct Suite {
    const char *name;
    void (*run)();
};

const Suite suites[] = {
    {"present", suitePresent},       {"serials", suiteSerials},
    {"absent", checkNoBoard}, // a bus on which no device passes as the board
    {"stall", suiteStall},           {"timeout", suiteTimeout},
    {"unreadable", suiteUnreadable}, {"hotplug", suiteHotplug},
    {"shutdown", suiteShutdown},     {"scan", suiteScan},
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
    requestLog = &log;
    for (const Suite &suite : suites)
        if (strcmp(suite.name, argv[1]) == 0) {
            suite.run();
            // The host goes on after every error: it gets here.
            printf("%s: %d failed checks\n", suite.name, failed);
            return failed == 0 ? 0 : 1;
        }
    fprintf(stderr, "%s: unknown suite %s\n", argv[0], argv[1]);
    return 2;
}
