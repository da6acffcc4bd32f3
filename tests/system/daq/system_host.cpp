/*
 * The system tests' host program: loads the real libKestrovaDAQ.so with dlopen, runs under
 * kestrova-sim, and checks each call against the simulator's request log and its live
 * open/close counts.
 *
 *     kestrova-sim OPTIONS --log LOG -- system_host LIBRARY SUITE LOG
 *
 * Each suite is a table of calls that expects particular simulator options (see the table of
 * suites at the end). Prints one line per failed check and exits 1 if there was any.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daq_checks.h"
#include "kestrova_library.h"
#include "request_log.h"
#include "simulated_nodes.h"
#include "wire_checks.h"

namespace {

const int VENDOR_IN = 0xC0;
const int STANDARD_IN = 0x80;

std::string text(int value) { return std::to_string(value); }

std::vector<std::string> nodes; // the simulator's device nodes in bus order

struct Call {
    const char *operation;
    int a;
    int b;
};

std::string describe(const Call &call)
{
    const KestrovaOperation *operation = operationNamed(call.operation);
    std::string args = text(call.a);
    if (operation != nullptr && operation->arity == 2)
        args += ", " + text(call.b);
    return std::string(call.operation) + "(" + args + ")";
}

// What one call did on the bus.
struct Observed {
    int result;
    std::vector<Transfer> transfers;
    NodeCounts before;
    NodeCounts after;
};

std::vector<Transfer> vendorTransfers(const Observed &observed)
{
    std::vector<Transfer> vendor;
    for (const Transfer &transfer : observed.transfers)
        if (transfer.requestType == VENDOR_IN)
            vendor.push_back(transfer);
    return vendor;
}

int opensDuring(const Observed &observed, size_t node)
{
    return observed.after.opens[node] - observed.before.opens[node];
}

// Makes one call and checks what holds for every call on a present board: every node it
// opened is closed again, and each device the library examines (`examined`, the chosen
// board last) is opened exactly once more than a device it never opens (node 0, the first
// of the --others), i.e. once beyond libusb's own scan.
Observed perform(RequestLog &log, const Call &call, const std::vector<size_t> &examined)
{
    currentCase = describe(call);
    Observed observed;
    const KestrovaOperation *operation = operationNamed(call.operation);
    observed.before = snapshot(nodes);
    observed.result = callOperation(*operation, call.a, call.b);
    observed.after = snapshot(nodes);
    observed.transfers = log.fresh();

    for (size_t node = 0; node < nodes.size(); node++)
        check(observed.after.opens[node] == observed.after.closes[node],
              "node " + nodes[node] + " opened " + text(observed.after.opens[node]) +
                  " times but closed " + text(observed.after.closes[node]) + " times");
    for (size_t node : examined)
        check(opensDuring(observed, node) == opensDuring(observed, 0) + 1,
              "node " + nodes[node] + " was opened " + text(opensDuring(observed, node)) +
                  " times, a device with other IDs " + text(opensDuring(observed, 0)) + " times");
    return observed;
}

const int NO_REQUEST = 0; // avr sends none

// One exchange: the call sends one vendor request (or none) and returns a result.
struct Exchange {
    Call call;
    int bRequest;
    int wValue;
    int wIndex;
    int result;
    int transferResult = 4; // what the simulated board made of it: 4 bytes, or -EPIPE
};

Observed checkExchange(RequestLog &log, const Exchange &exchange, size_t board)
{
    Observed observed = perform(log, exchange.call, {board});
    check(observed.result == exchange.result,
          "returned " + text(observed.result) + ", expected " + text(exchange.result));
    std::vector<Transfer> vendor = vendorTransfers(observed);
    size_t expected = exchange.bRequest == NO_REQUEST ? 0 : 1;
    check(vendor.size() == expected, "sent " + text(static_cast<int>(vendor.size())) +
                                         " vendor requests, expected " + text(expected));
    if (vendor.size() != 1 || expected != 1)
        return observed;
    const Transfer &sent = vendor[0];
    check(observed.transfers.back().requestType == VENDOR_IN,
          "the vendor request is not the call's last transfer");
    checkVendorRequest(sent, nodes[board], exchange.bRequest, exchange.wValue, exchange.wIndex,
                       5000);
    check(sent.result == exchange.transferResult, "the transfer's result was " + text(sent.result));
    return observed;
}

// Board 1 is the first device after the single --others device.
const size_t FIRST_BOARD = 1;

// With one board after one other device. The table runs in order on one board, so each
// result also depends on what the calls before it stored.
void suitePresent(RequestLog &log)
{
    const Exchange exchanges[] = {
        // call                             bRequest wValue  wIndex  result
        {{"on_off_all_port", 2, 0x5A}, 1, 2, 0x5A, 0x5A},
        {{"read_all_port", 2, 0}, 11, 2, 0, 0x5A},
        {{"on_off_bit_porta", 3, 1}, 2, 3, 1, 0x08},
        {{"read_bit_porta", 3, 0}, 7, 3, 0, 1},
        {{"on_off_bit_porta", 3, 0}, 2, 3, 0, 0},
        {{"read_bit_porta", 3, 0}, 7, 3, 0, 0},
        {{"on_off_bit_portb", 4, 1}, 3, 4, 1, 0x10},
        {{"read_bit_portb", 4, 0}, 8, 4, 0, 1},
        {{"on_off_bit_portc", 3, 1}, 4, 3, 1, 0x5A}, // already set
        {{"on_off_bit_portc", 0, 1}, 4, 0, 1, 0x5B},
        {{"read_bit_portc", 2, 0}, 9, 2, 0, 0},
        {{"on_off_bit_portd", 7, 1}, 5, 7, 1, -128},
        {{"read_bit_portd", 7, 0}, 10, 7, 0, 1},
        {{"read_analog", 5, 0}, 6, 5, 0, -80}, // 0xB0
        {{"write_eeprom", 5, 200}, 12, 200, 5, -56}, // swapped
        {{"read_eeprom", 5, 0}, 13, 5, 0, -56},
        // Only the low 16 bits of an argument reach the board.
        {{"read_analog", 65536 + 7, 0}, 6, 7, 0, -16}, // 0xF0
        {{"on_off_all_port", 65536 + 3, -1}, 1, 3, 0xFFFF, -1},
        {{"write_eeprom", 65536 + 9, 0x1234}, 12, 0x1234, 9, 0x34},
        {{"read_eeprom", -65536 + 9, 0}, 13, 9, 0, 0x34},
        {{"read_eeprom", -1, 0}, 13, 0xFFFF, 0, -1}, // past the EEPROM
        // Byte 0 of the reply is sign-extended.
        {{"on_off_all_port", 1, 0xC8}, 1, 1, 0xC8, -56},
        {{"read_all_port", 1, 0}, 11, 1, 0, -56},
        {{"on_off_all_port", 1, 0x80}, 1, 1, 0x80, -128},
        {{"read_all_port", 1, 0}, 11, 1, 0, -128},
        {{"on_off_all_port", 1, 0xFF}, 1, 1, 0xFF, -1},
        {{"read_all_port", 1, 0}, 11, 1, 0, -1},
        {{"on_off_all_port", 1, 0x7F}, 1, 1, 0x7F, 127},
        {{"read_all_port", 1, 0}, 11, 1, 0, 127},
        // avr opens and closes the board (perform checks that) but sends nothing.
        {{"avr", 42, 0}, NO_REQUEST, 0, 0, 42},
        {{"avr", -7, 0}, NO_REQUEST, 0, 0, -7},
        {{"avr", 70000, 0}, NO_REQUEST, 0, 0, 70000},
    };
    for (const Exchange &exchange : exchanges)
        checkExchange(log, exchange, FIRST_BOARD);
}

// Every operation talks to the board `used` only; the boards before it were examined and
// closed again, the board `idle` after it is left alone like the device with other IDs.
void checkFirstMatchIsUsed(RequestLog &log, size_t used, size_t idle)
{
    std::vector<size_t> examined;
    for (size_t node = FIRST_BOARD; node <= used; node++)
        examined.push_back(node);
    for (const KestrovaOperation &operation : kestrovaOperations) {
        Observed observed = perform(log, Call{operation.name, 1, 1}, examined);
        check(opensDuring(observed, idle) == opensDuring(observed, 0),
              "the board after the chosen one was opened " + text(opensDuring(observed, idle)) +
                  " times");
        for (const Transfer &transfer : observed.transfers) {
            bool examinedOnly = transfer.requestType == STANDARD_IN &&
                                transfer.node != nodes[idle] && transfer.node != nodes[0];
            check(transfer.node == nodes[used] || examinedOnly,
                  "a request went to " + transfer.node);
        }
        std::vector<Transfer> vendor = vendorTransfers(observed);
        bool isAvr = strcmp(operation.name, "avr") == 0;
        check(vendor.size() == (isAvr ? 0u : 1u),
              "sent " + text(static_cast<int>(vendor.size())) + " vendor requests");
    }
}

// Expects --others 1 --boards 2: the first board in bus order is the one used.
void suiteTwoBoards(RequestLog &log) { checkFirstMatchIsUsed(log, FIRST_BOARD, FIRST_BOARD + 1); }

// Expects --others 1 --boards 3 with board 1 not passing as the board (its strings differ
// or cannot be read): board 1 is examined and closed, board 2 used, board 3 left alone.
void suiteSecondUsed(RequestLog &log)
{
    checkFirstMatchIsUsed(log, FIRST_BOARD + 1, FIRST_BOARD + 2);
}

// Expects --stall-request 13: read_eeprom's transfer fails, and the call returns byte 0 of
// the last reply this process received, 0 before any.
void suiteStalledRequest(RequestLog &log)
{
    const Exchange exchanges[] = {
        {{"read_eeprom", 3, 0}, 13, 3, 0, 0, -EPIPE},
        {{"on_off_all_port", 0, 0xC8}, 1, 0, 0xC8, -56},
        {{"read_eeprom", 3, 0}, 13, 3, 0, -56, -EPIPE},
        {{"read_eeprom", 4, 0}, 13, 4, 0, -56, -EPIPE},
        {{"read_analog", 1, 0}, 6, 1, 0, 0x30},
        {{"read_eeprom", 3, 0}, 13, 3, 0, 0x30, -EPIPE},
    };
    for (const Exchange &exchange : exchanges)
        checkExchange(log, exchange, FIRST_BOARD);
}

// Expects --fault stall-vendor: no vendor request ever gets a reply, so every call returns
// the 0 that the library's reply buffer starts with.
void suiteStallVendor(RequestLog &log)
{
    const Exchange exchanges[] = {
        {{"on_off_all_port", 1, 0x55}, 1, 1, 0x55, 0, -EPIPE},
        {{"on_off_bit_porta", 3, 1}, 2, 3, 1, 0, -EPIPE},
        {{"on_off_bit_portb", 3, 1}, 3, 3, 1, 0, -EPIPE},
        {{"on_off_bit_portc", 3, 1}, 4, 3, 1, 0, -EPIPE},
        {{"on_off_bit_portd", 3, 1}, 5, 3, 1, 0, -EPIPE},
        {{"read_analog", 3, 0}, 6, 3, 0, 0, -EPIPE},
        {{"read_bit_porta", 3, 0}, 7, 3, 0, 0, -EPIPE},
        {{"read_bit_portb", 3, 0}, 8, 3, 0, 0, -EPIPE},
        {{"read_bit_portc", 3, 0}, 9, 3, 0, 0, -EPIPE},
        {{"read_bit_portd", 3, 0}, 10, 3, 0, 0, -EPIPE},
        {{"read_all_port", 3, 0}, 11, 3, 0, 0, -EPIPE},
        {{"write_eeprom", 3, 0x99}, 12, 0x99, 3, 0, -EPIPE},
        {{"read_eeprom", 3, 0}, 13, 3, 0, 0, -EPIPE},
    };
    for (const Exchange &exchange : exchanges)
        checkExchange(log, exchange, FIRST_BOARD);
}

// Boards that answer vendor requests wrongly: each suite is the calls on a board with one
// fault and what they return. The reply buffer is never cleared, so a call whose transfer
// delivers nothing returns byte 0 of the last reply this process received, 0 before any.
struct ExchangeSuite {
    const char *name;
    std::vector<Exchange> exchanges;
};

const ExchangeSuite exchangeSuites[] = {
    // --fault reply-length=0: the transfers succeed with no data.
    {"reply-length-0",
     {{{"read_analog", 5, 0}, 6, 5, 0, 0, 0}, {{"on_off_all_port", 1, 0x5A}, 1, 1, 0x5A, 0, 0}}},
    // --fault reply-length=1: byte 0 alone is all the library reads.
    {"reply-length-1",
     {{{"read_analog", 5, 0}, 6, 5, 0, -80, 1}, {{"write_eeprom", 5, 200}, 12, 200, 5, -56, 1}}},
    // --fault reply-length=8: more than the 4 bytes asked for, which the host refuses.
    {"reply-overflow",
     {{{"read_analog", 5, 0}, 6, 5, 0, 0, -EOVERFLOW},
      {{"read_eeprom", 5, 0}, 13, 5, 0, 0, -EOVERFLOW}}},
    // --fault errno=NAME: every vendor request fails with that error.
    {"errno-EIO", {{{"read_all_port", 1, 0}, 11, 1, 0, 0, -EIO}}},
    {"errno-ENODEV", {{{"read_all_port", 1, 0}, 11, 1, 0, 0, -ENODEV}}},
    {"errno-EOVERFLOW", {{{"read_all_port", 1, 0}, 11, 1, 0, 0, -EOVERFLOW}}},
    {"errno-EPROTO", {{{"read_all_port", 1, 0}, 11, 1, 0, 0, -EPROTO}}},
    {"errno-EINTR",
     {{{"read_all_port", 1, 0}, 11, 1, 0, 0, -EINTR}, {{"avr", 3, 0}, NO_REQUEST, 0, 0, 3}}},
};

// Expects --delay MS with MS from 1000 on: every string query of libusb (1000 ms limit) times
// out, and the library's direct read (5000 ms) gets each string after the delay.
void suiteSlowStrings(RequestLog &log)
{
    Observed observed = checkExchange(log, {{"avr", 9, 0}, NO_REQUEST, 0, 0, 9}, FIRST_BOARD);
    for (int index = 1; index <= 3; index++) {
        bool timedOut = false, direct = false;
        for (const Transfer &transfer : observed.transfers) {
            timedOut = timedOut || (transfer.timeout == 1000 && transfer.result == -ETIMEDOUT);
            direct = direct || (transfer.value == 0x0300 + index && transfer.timeout == 5000 &&
                                transfer.result > 2);
        }
        check(timedOut && direct, "string " + text(index) + " was not read directly after " +
                                      "libusb's query timed out");
    }
}

// Expects --fault stall-strings, or string descriptors that claim a bLength longer than they
// are (--fault string-blength=100): libusb's own string query fails, and the library reads
// each string with its direct GET_DESCRIPTOR request instead.
void suiteStringStalls(RequestLog &log)
{
    const Exchange exchanges[] = {
        {{"on_off_all_port", 0, 0x21}, 1, 0, 0x21, 0x21},
        {{"read_all_port", 0, 0}, 11, 0, 0, 0x21},
        {{"avr", 9, 0}, NO_REQUEST, 0, 0, 9},
    };
    for (const Exchange &exchange : exchanges) {
        Observed observed = checkExchange(log, exchange, FIRST_BOARD);
        // Manufacturer, product and serial, each read directly.
        for (int index = 1; index <= 3; index++) {
            bool direct = false;
            for (const Transfer &transfer : observed.transfers)
                direct = direct || (transfer.requestType == STANDARD_IN && transfer.request == 6 &&
                                    transfer.value == 0x0300 + index && transfer.index == 0x0409 &&
                                    transfer.length == 256 && transfer.timeout == 5000 &&
                                    transfer.result > 2);
            check(direct, "no direct read of string " + text(index));
        }
    }
}

std::string readAll(int fd)
{
    std::string data;
    char chunk[512];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        data.append(chunk, static_cast<size_t>(got));
    close(fd);
    return data;
}

// What a process that makes one call leaves behind when the call ends it.
struct Ending {
    int status; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Exit status of a child that leaves a device node open.
const int LEFT_OPEN = 3;

// Runs as the library ends the child's process.
void exitWithNodesClosed()
{
    NodeCounts counts = snapshot(nodes);
    for (size_t node = 0; node < nodes.size(); node++)
        if (counts.opens[node] != counts.closes[node])
            _exit(LEFT_OPEN);
}

Ending callInChild(const KestrovaOperation &operation)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        perror("pipe");
        exit(2);
    }
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        atexit(exitWithNodesClosed);
        printf("returned %d\n", callOperation(operation, 5, 200));
        exit(0);
    }
    close(out[1]);
    close(err[1]);
    Ending ending;
    ending.out = readAll(out[0]);
    ending.err = readAll(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ending;
}

// Expects a bus on which no device passes as the board: every operation ends the process
// with status 1, twelve of them after the not-found line on stderr, avr and read_analog
// silently, and with every node it opened closed again.
void suiteAbsent(RequestLog &log)
{
    for (const KestrovaOperation &operation : kestrovaOperations) {
        currentCase = operation.name;
        bool silent =
            strcmp(operation.name, "avr") == 0 || strcmp(operation.name, "read_analog") == 0;
        Ending ending = callInChild(operation);
        check(ending.status != LEFT_OPEN, "a node was left open");
        checkEndedWithoutBoard(operation.name, !silent, ending.status, ending.out, ending.err,
                               "\n");
    }
    currentCase = "all";
    for (const Transfer &transfer : log.fresh())
        check(transfer.requestType != VENDOR_IN, "a vendor request went to " + transfer.node);
}

struct Suite {
    const char *name;
    void (*run)(RequestLog &log);
};

const Suite suites[] = {
    {"present", suitePresent}, // --others 1
    {"two-boards", suiteTwoBoards}, // --others 1 --boards 2
    {"second-used", suiteSecondUsed}, // --others 1 --boards 3 --board 1:...
    {"stalled-request", suiteStalledRequest}, // --others 1 --stall-request 13
    {"stall-vendor", suiteStallVendor}, // --others 1 --fault stall-vendor
    {"string-stalls", suiteStringStalls}, // --others 1 --fault stall-strings
    {"absent", suiteAbsent}, // no device that passes as the board
    {"slow-strings", suiteSlowStrings}, // --others 1 --delay 1100
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s LIBRARY SUITE LOG (under kestrova-sim)\n", argv[0]);
        return 2;
    }
    std::string error = loadKestrovaLibrary(argv[1]);
    nodes = simulatedNodes();
    if (!error.empty() || nodeCounter() == nullptr) {
        fprintf(stderr, "%s: %s\n", argv[0],
                error.empty() ? "not running under kestrova-sim" : error.c_str());
        return 2;
    }
    RequestLog log(argv[3]);
    for (const Suite &suite : suites)
        if (strcmp(suite.name, argv[2]) == 0) {
            suite.run(log);
            printf("%s: %d failed checks\n", suite.name, failed);
            return failed == 0 ? 0 : 1;
        }
    for (const ExchangeSuite &suite : exchangeSuites) // each expects --others 1 and its fault
        if (strcmp(suite.name, argv[2]) == 0) {
            for (const Exchange &exchange : suite.exchanges)
                checkExchange(log, exchange, FIRST_BOARD);
            printf("%s: %d failed checks\n", suite.name, failed);
            return failed == 0 ? 0 : 1;
        }
    fprintf(stderr, "%s: unknown suite %s\n", argv[0], argv[2]);
    return 2;
}
