/*
 * The test host inside the virtual machine (scripts/vm-test.sh): the real library, the real
 * libusb 0.1, the real kernel and udev, boards from kestrova-usbredir on the host.
 *
 *     vm_guest run LIBRARY CLI CONTROL_TTY
 *         runs the table of checks as root and prints "PASS name" or "FAIL name: why" per
 *         row, then "vm_guest: N passed, N failed". CONTROL_TTY is the serial port wired to
 *         kestrova-usbredir's control socket: it plugs and unplugs boards, arms their faults
 *         and hands over the request log.
 *     vm_guest call LIBRARY OPERATION A B [OPERATION A B]...
 *         makes the calls in one process (as whichever user runs it) and prints, after each,
 *         "result=R ms=T open=N": the result, the call's time and how many device nodes the
 *         process still has open.
 *
 * The emulator's boards: 1 is the board (serial KD-0001), 2 has the board's IDs but another
 * product string (KD-0002), 3 is a second board (KD-0003) that starts unplugged.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <usb.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrova_library.h"
#include "request_cases.h"

namespace {

const char NOT_FOUND_LINE[] =
    "Could not find USB device \"Kestrova32 DAQ\" with vid=0x16c0 pid=0x5dc\n";
const char BOARD_LIST_LINE[] = "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" "
                               "product=\"Kestrova32 DAQ\" serial=\"%s\" location=%s\n";
const char PLUGDEV_USER[] = "alice"; // a member of plugdev
const char OUTSIDER[] = "bob"; // in no group but its own
const int BOARD = 1, LOOKALIKE = 2, SECOND_BOARD = 3;
const int HANG_LIMIT_S = 30; // a call that takes longer has hung
const int SETTLE_LIMIT_S = 20; // for the kernel and udev to take a board in or out
const int TIMEOUT_MS = 5000; // the library's transfer timeout

long long nowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

std::string serialOf(int board) { return "KD-000" + std::to_string(board); }

std::string readText(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return "";
    char line[512] = "";
    if (fgets(line, sizeof line, file) == nullptr)
        line[0] = '\0';
    fclose(file);
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// ---- the call mode, run in a child process as some user ----

int openDeviceNodes()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (struct dirent *entry = readdir(dir)) {
        char target[256];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0) {
            target[length] = '\0';
            count += strncmp(target, "/dev/bus/usb/", 13) == 0;
        }
    }
    closedir(dir);
    return count;
}

int callMode(int argc, char **argv)
{
    std::string problem = loadKestrovaLibrary(argv[0]);
    if (!problem.empty()) {
        fprintf(stderr, "vm_guest: %s\n", problem.c_str());
        return 2;
    }
    for (int i = 1; i + 2 < argc; i += 3) {
        const KestrovaOperation *operation = operationNamed(argv[i]);
        if (operation == nullptr) {
            fprintf(stderr, "vm_guest: no operation %s\n", argv[i]);
            return 2;
        }
        long long start = nowMs();
        int result = callOperation(*operation, atoi(argv[i + 1]), atoi(argv[i + 2]));
        printf("result=%d ms=%lld open=%d\n", result, nowMs() - start, openDeviceNodes());
        fflush(stdout); // a later call may end the process
    }
    return 0;
}

// ---- running a program as a user, with a limit on its time ----

struct User {
    const char *name;
    uid_t uid;
    gid_t gid;
};

User lookUp(const char *name)
{
    struct passwd *entry = getpwnam(name);
    if (entry == nullptr) {
        fprintf(stderr, "vm_guest: no user %s\n", name);
        exit(2);
    }
    return User{name, entry->pw_uid, entry->pw_gid};
}

struct Run {
    int status = -1; // exit status, or 128 + signal
    bool hung = false;
    std::string out, err;
};

Run runAs(const User &user, const std::vector<std::string> &command)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        perror("pipe");
        exit(2);
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (user.uid != 0 && (initgroups(user.name, user.gid) != 0 || setgid(user.gid) != 0 ||
                              setuid(user.uid) != 0)) {
            perror("vm_guest: cannot become the user");
            _exit(126);
        }
        std::vector<char *> argv;
        for (const std::string &word : command)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        perror("vm_guest: exec");
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Run run;
    long long deadline = nowMs() + HANG_LIMIT_S * 1000LL;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&run.out, &run.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            run.hung = true;
            kill(child, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[1024];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
            } else {
                texts[i]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
    for (struct pollfd &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status;
    waitpid(child, &status, 0);
    run.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return run;
}

// One "result=R ms=T open=N" line of the call mode.
struct CallResult {
    int result, ms, open;
};

std::vector<CallResult> callResults(const std::string &out)
{
    std::vector<CallResult> results;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        CallResult result;
        if (sscanf(out.c_str() + start, "result=%d ms=%d open=%d", &result.result, &result.ms,
                   &result.open) == 3)
            results.push_back(result);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return results;
}

// ---- the emulator's control channel ----

int controlFd = -1;

std::string controlLine()
{
    std::string line;
    long long deadline = nowMs() + 10000;
    for (;;) {
        struct pollfd fd = {controlFd, POLLIN, 0};
        long long left = deadline - nowMs();
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0)
            return "error no answer from the emulator";
        char c;
        if (read(controlFd, &c, 1) != 1)
            continue;
        if (c == '\n')
            return line;
        line += c;
    }
}

std::string control(const std::string &command)
{
    std::string text = command + "\n";
    if (write(controlFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "error cannot write to the emulator";
    return controlLine();
}

// One line of the request log.
struct Transfer {
    int device, requestType, request, value, index, length, waited, result;
};

std::vector<Transfer> requestLog()
{
    std::vector<Transfer> transfers;
    std::string text = "log\n";
    if (write(controlFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return transfers;
    for (;;) {
        std::string line = controlLine();
        if (line == "end" || line.compare(0, 5, "error") == 0)
            return transfers;
        Transfer t;
        if (sscanf(line.c_str(),
                   "dev=%d bmRequestType=0x%x bRequest=%d wValue=0x%x wIndex=0x%x wLength=%d "
                   "timeout=%d result=%d",
                   &t.device, &t.requestType, &t.request, &t.value, &t.index, &t.length, &t.waited,
                   &t.result) == 8)
            transfers.push_back(t);
    }
}

std::vector<Transfer> vendorRequests(const std::vector<Transfer> &log)
{
    std::vector<Transfer> vendor;
    for (const Transfer &t : log)
        if ((t.requestType & 0x60) == 0x40)
            vendor.push_back(t);
    return vendor;
}

bool openControl(const char *path)
{
    controlFd = open(path, O_RDWR | O_NOCTTY);
    if (controlFd < 0)
        return false;
    struct termios mode;
    if (tcgetattr(controlFd, &mode) != 0)
        return false;
    cfmakeraw(&mode); // no echo: the emulator must not read its own answers back
    cfsetspeed(&mode, B115200);
    if (tcsetattr(controlFd, TCSANOW, &mode) != 0)
        return false;
    tcflush(controlFd, TCIOFLUSH);
    return true;
}

// ---- the boards as the guest sees them ----

// The sysfs directory of the device with this serial number, or "" when there is none.
std::string sysfsDevice(const std::string &serial)
{
    std::string found;
    DIR *dir = opendir("/sys/bus/usb/devices");
    if (dir == nullptr)
        return found;
    while (struct dirent *entry = readdir(dir)) {
        std::string path = std::string("/sys/bus/usb/devices/") + entry->d_name;
        if (strchr(entry->d_name, ':') == nullptr && readText(path + "/serial") == serial)
            found = path;
    }
    closedir(dir);
    return found;
}

std::string nodeOf(const std::string &sysfs)
{
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", atoi(readText(sysfs + "/busnum").c_str()),
             atoi(readText(sysfs + "/devnum").c_str()));
    return node;
}

void udevSettle()
{
    User root = {"root", 0, 0};
    runAs(root, {"/bin/udevadm", "settle", "--timeout=15"});
}

// Waits until board `board` has entered (or left) the bus and udev is done with it.
bool waitForBoard(int board, bool present)
{
    long long deadline = nowMs() + SETTLE_LIMIT_S * 1000LL;
    while (nowMs() < deadline) {
        std::string sysfs = sysfsDevice(serialOf(board));
        struct stat node;
        bool there = !sysfs.empty() && stat(nodeOf(sysfs).c_str(), &node) == 0;
        if (there == present) {
            udevSettle();
            return true;
        }
        usleep(50 * 1000);
    }
    return false;
}

// The nodes of the devices with the board's IDs, in the order of libusb's lists.
std::vector<std::string> boardsInBusOrder()
{
    std::vector<std::string> nodes;
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next)
            if (device->descriptor.idVendor == 0x16C0 && device->descriptor.idProduct == 0x05DC)
                nodes.push_back(std::string("/dev/bus/usb/") + bus->dirname + "/" +
                                device->filename);
    return nodes;
}

// Which emulator board a node belongs to (by its serial in sysfs), or 0.
int boardOfNode(const std::string &node)
{
    for (int board = BOARD; board <= SECOND_BOARD; board++) {
        std::string sysfs = sysfsDevice(serialOf(board));
        if (!sysfs.empty() && nodeOf(sysfs) == node)
            return board;
    }
    return 0;
}

// ---- the table ----

int passed, failed;

void report(const std::string &name, const std::string &problem)
{
    if (problem.empty()) {
        passed++;
        printf("PASS %s\n", name.c_str());
    } else {
        failed++;
        printf("FAIL %s: %s\n", name.c_str(), problem.c_str());
    }
    fflush(stdout);
}

void info(const std::string &text)
{
    printf("INFO %s\n", text.c_str());
    fflush(stdout);
}

std::string show(const std::string &text)
{
    std::string shown;
    for (char c : text)
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "'" + shown + "'";
}

struct Context {
    std::string library, cli, self;
    User root, member, outsider;
};

Context context;

// Runs calls in one child process as `user`: each call is {operation, a, b}.
Run calls(const User &user, const std::vector<std::vector<std::string>> &list)
{
    std::vector<std::string> command = {context.self, "call", context.library};
    for (const auto &call : list)
        command.insert(command.end(), call.begin(), call.end());
    return runAs(user, command);
}

std::string expectOk(const std::string &reply) { return reply == "ok" ? "" : "emulator: " + reply; }

// A board, its node and what udev made of it.
std::string checkEnumerated(int board, const char *product)
{
    std::string sysfs = sysfsDevice(serialOf(board));
    if (sysfs.empty())
        return "no device with serial " + serialOf(board) + " in sysfs";
    struct {
        const char *attribute, *expected;
    } attributes[] = {{"idVendor", "16c0"},
                      {"idProduct", "05dc"},
                      {"manufacturer", "Kestrova USB"},
                      {"product", product},
                      {"speed", "12"}};
    for (const auto &attribute : attributes) {
        std::string value = readText(sysfs + "/" + attribute.attribute);
        if (value != attribute.expected)
            return std::string(attribute.attribute) + " is " + show(value) + ", not " +
                   show(attribute.expected);
    }
    return "";
}

std::string describeNode(const std::string &node, struct stat *status)
{
    if (stat(node.c_str(), status) != 0)
        return node + ": " + strerror(errno);
    struct passwd *owner = getpwuid(status->st_uid);
    struct group *group = getgrgid(status->st_gid);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", status->st_mode & 07777);
    return node + " " + (owner ? owner->pw_name : "?") + ":" + (group ? group->gr_name : "?") +
           " " + mode;
}

void enumerationRows()
{
    report("kernel enumerates the board (sysfs IDs and strings)",
           checkEnumerated(BOARD, "Kestrova32 DAQ"));

    struct stat node;
    std::string sysfs = sysfsDevice(serialOf(BOARD));
    std::string description = describeNode(nodeOf(sysfs), &node);
    info("board node " + description);
    struct group *plugdev = getgrnam("plugdev");
    report("udev gives the board's node group plugdev, mode 0660",
           plugdev != nullptr && node.st_uid == 0 && node.st_gid == plugdev->gr_gid &&
                   (node.st_mode & 07777) == 0660
               ? ""
               : description);

    report("kernel enumerates the look-alike (same IDs, other product string)",
           checkEnumerated(LOOKALIKE, "Kestrova32 DAQ clone"));
    struct stat lookalike;
    description = describeNode(nodeOf(sysfsDevice(serialOf(LOOKALIKE))), &lookalike);
    info("look-alike node " + description);
    // The default rules leave a USB device root's (root:root 0664): readable by all, which
    // lets libusb list it, but only root may open it read-write and send it requests.
    report("the look-alike's node keeps the default: root:root, no write access for others",
           lookalike.st_uid == 0 && lookalike.st_gid == 0 && (lookalike.st_mode & 0002) == 0
               ? ""
               : description);
}

// Every case of the request table on a board in its power-on state, as `user`.
void requestRows(const User &user)
{
    for (const RequestCase &c : requestCases) {
        std::string name = std::string(user.name) + ": " + c.label;
        std::string problem = expectOk(control("reset " + std::to_string(BOARD)));
        requestLog();
        Run run = calls(user, {{c.operation, std::to_string(c.a), std::to_string(c.b)}});
        std::vector<CallResult> results = callResults(run.out);
        std::vector<Transfer> vendor = vendorRequests(requestLog());
        if (!problem.empty()) {
        } else if (run.status != 0 || results.size() != 1) {
            problem = "status " + std::to_string(run.status) + ", stderr " + show(run.err);
        } else if (results[0].result != c.result) {
            problem =
                "result " + std::to_string(results[0].result) + ", not " + std::to_string(c.result);
        } else if (results[0].open != 0) {
            problem = std::to_string(results[0].open) + " device nodes left open";
        } else if (vendor.size() != 1) {
            problem = std::to_string(vendor.size()) + " vendor requests, not 1";
        } else {
            const Transfer &t = vendor[0];
            char wire[160];
            snprintf(wire, sizeof wire,
                     "dev=%d bmRequestType=0x%02x bRequest=%d wValue=0x%04x wIndex=0x%04x "
                     "wLength=%d result=%d",
                     t.device, t.requestType, t.request, t.value, t.index, t.length, t.result);
            if (t.device != BOARD || t.requestType != 0xC0 || t.request != c.bRequest ||
                t.value != c.wValue || t.index != c.wIndex || t.length != 4 || t.result != 4)
                problem = std::string("sent ") + wire;
        }
        report(name, problem);
    }

    // avr opens the board (its strings are read) and sends nothing.
    requestLog();
    Run run = calls(user, {{"avr", "42", "0"}});
    std::vector<CallResult> results = callResults(run.out);
    std::vector<Transfer> log = requestLog();
    bool boardRead = false;
    for (const Transfer &t : log)
        boardRead = boardRead || (t.device == BOARD && t.request == 6);
    std::string problem;
    if (run.status != 0 || results.size() != 1 || results[0].result != 42)
        problem = "status " + std::to_string(run.status) + ", output " + show(run.out);
    else if (!vendorRequests(log).empty())
        problem = "sent a vendor request";
    else if (!boardRead)
        problem = "never read the board's strings";
    else if (results[0].open != 0)
        problem = "device nodes left open";
    report(std::string(user.name) + ": avr 42 opens the board, sends nothing, returns 42", problem);
}

void listRow(const User &user, const std::string &expectedOut,
             const std::function<std::string(const std::string &)> &checkErr)
{
    Run run = runAs(user, {context.cli, "list"});
    std::string problem;
    if (run.status != 0)
        problem = "status " + std::to_string(run.status);
    else if (run.out != expectedOut)
        problem = "stdout " + show(run.out);
    else
        problem = checkErr(run.err);
    if (!run.err.empty())
        info(std::string(user.name) + ": kestrova list: stderr " + show(run.err));
    report(std::string(user.name) + ": kestrova list", problem);
}

// The line `kestrova list` prints for a board: its location is its node's BBB/DDD.
std::string boardLine(int board)
{
    std::string node = nodeOf(sysfsDevice(serialOf(board)));
    char line[200];
    snprintf(line, sizeof line, BOARD_LIST_LINE, serialOf(board).c_str(),
             node.substr(strlen("/dev/bus/usb/")).c_str());
    return line;
}

void outsiderRows()
{
    const User &user = context.outsider;
    requestLog();
    for (const KestrovaOperation &operation : kestrovaOperations) {
        bool silent =
            strcmp(operation.name, "avr") == 0 || strcmp(operation.name, "read_analog") == 0;
        Run run = calls(user, {{operation.name, "1", "1"}});
        std::string problem;
        if (run.status != 1 || !run.out.empty())
            problem = "status " + std::to_string(run.status) + ", stdout " + show(run.out);
        else if (run.err != (silent ? "" : NOT_FOUND_LINE))
            problem = "stderr " + show(run.err);
        report(std::string(user.name) + ": " + operation.name + " ends with status 1" +
                   (silent ? ", silent" : " and the not-found line"),
               problem);
    }
    std::vector<Transfer> log = requestLog();
    report(std::string(user.name) + ": no request reaches any device",
           log.empty() ? "" : std::to_string(log.size()) + " transfers in the log");

    // The board's node (0660 root:plugdev) is closed to this user, so libusb's scan, which
    // must read a node to list its device, leaves the board out: nothing is listed. The
    // look-alike's node can be read but not written: libusb opens it read-only and the
    // kernel refuses its string query, which the warning reports with the kernel's reason.
    listRow(user, "", [](const std::string &err) -> std::string {
        const char warning[] = "Warning: cannot query manufacturer for VID=0x16c0 PID=0x05dc: "
                               "error sending control message: Operation not permitted\n";
        return err == warning ? "" : "stderr " + show(err);
    });
}

// The line of `kestrova doctor`'s output that starts with `start`, or "".
std::string lineStarting(const std::string &out, const std::string &start)
{
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end;
        if (out.compare(at, start.size(), start) == 0)
            return out.substr(at, end - at);
        at = end + 1;
    }
    return "";
}

// What `kestrova doctor` tells each user on the real kernel and udev: a plugdev member can
// use the board and is told the look-alike is another device; the user outside plugdev is
// told to join it, and, with the rule taken away, to install the rule.
void doctorRows()
{
    const char rule[] = "/etc/udev/rules.d/60-kestrova-daq.rules";
    const char ruleAway[] = "/etc/udev/rules.d/60-kestrova-daq.rules.away";
    std::string board = nodeOf(sysfsDevice(serialOf(BOARD))).substr(strlen("/dev/bus/usb/"));
    std::string lookalike =
        nodeOf(sysfsDevice(serialOf(LOOKALIKE))).substr(strlen("/dev/bus/usb/"));
    struct Case {
        const char *name;
        const User *user;
        bool ruleInstalled;
        int status;
        std::vector<std::pair<std::string, std::string>> lines; // line start, words in it
    } cases[] = {
        {"plugdev member: usable",
         &context.member,
         true,
         0,
         {{"ok      udev rule: ", "installed in /etc/udev/rules.d"},
          {"ok      group: ", "is in plugdev"},
          {"ok      device " + board + ": ", "owner root group plugdev mode 0660"},
          {"warning device " + lookalike + ": ", "another device on the shared ID"},
          {"ok      board " + board + " serial \"KD-0001\": ", "usable"},
          {"ok      result: ", "1 board usable"}}},
        {"outsider: join plugdev",
         &context.outsider,
         true,
         1,
         {{"warning group: ", "is not in plugdev"},
          {"problem device " + board + ": ",
           "cannot open it (Permission denied): join plugdev: sudo usermod -aG plugdev bob"},
          {"problem result: ", "no board can be used"}}},
        {"outsider without the rule: install it",
         &context.outsider,
         false,
         1,
         {{"warning udev rule: ", "is not installed"},
          {"problem device " + board + ": ",
           "cannot open it (Permission denied): install the udev rule"},
          {"problem result: ", ""}}},
    };
    for (const Case &c : cases) {
        if (!c.ruleInstalled)
            rename(rule, ruleAway);
        Run run = runAs(*c.user, {context.cli, "doctor"});
        if (!c.ruleInstalled)
            rename(ruleAway, rule);
        std::string problem;
        if (run.status != c.status || !run.err.empty())
            problem = "status " + std::to_string(run.status) + ", stderr " + show(run.err);
        for (const auto &[start, words] : c.lines) {
            std::string line = lineStarting(run.out, start);
            if (problem.empty() && (line.empty() || line.find(words) == std::string::npos))
                problem = "no line " + show(start + "..." + words);
        }
        if (!problem.empty())
            info(std::string(c.user->name) + ": kestrova doctor: " + show(run.out));
        report(std::string("kestrova doctor, ") + c.name, problem);
    }
}

std::string plug(int board, bool in)
{
    std::string problem = expectOk(control((in ? "plug " : "unplug ") + std::to_string(board)));
    if (problem.empty() && !waitForBoard(board, in))
        problem = "board " + std::to_string(board) + (in ? " never appeared" : " never went away");
    return problem;
}

void hotplugRows()
{
    const User &root = context.root;
    std::string problem = plug(BOARD, false);
    if (problem.empty()) {
        Run run = calls(root, {{"read_all_port", "0", "0"}});
        if (run.status != 1 || run.err != NOT_FOUND_LINE)
            problem = "status " + std::to_string(run.status) + ", stderr " + show(run.err);
    }
    report("unplugged between two calls: the next call reports not found", problem);

    problem = plug(BOARD, true);
    struct stat node;
    std::string description;
    if (problem.empty()) {
        description = describeNode(nodeOf(sysfsDevice(serialOf(BOARD))), &node);
        info("replugged board node " + description);
        Run run = calls(context.member, {{"read_analog", "5", "0"}});
        std::vector<CallResult> results = callResults(run.out);
        if (run.status != 0 || results.size() != 1 || results[0].result != -80)
            problem = "status " + std::to_string(run.status) + ", output " + show(run.out);
        else if ((node.st_mode & 07777) != 0660)
            problem = "node " + description;
    }
    report("replugged: udev sets the node up again and calls work", problem);

    // The board leaves the bus when the vendor request arrives: the transfer fails, so the
    // call returns the previous reply's byte 0 and closes the node; the next finds no board.
    problem = expectOk(control("on " + std::to_string(BOARD) + " vendor 13 unplug"));
    if (problem.empty()) {
        Run run = calls(
            root,
            {{"read_analog", "5", "0"}, {"read_eeprom", "5", "0"}, {"read_eeprom", "5", "0"}});
        std::vector<CallResult> results = callResults(run.out);
        if (run.hung)
            problem = "the call hung";
        else if (results.size() != 2 || run.status != 1 || run.err != NOT_FOUND_LINE)
            problem = "status " + std::to_string(run.status) + ", output " + show(run.out) +
                      ", stderr " + show(run.err);
        else if (results[1].result != -80)
            problem = "returned " + std::to_string(results[1].result) + ", not -80";
        else if (results[1].open != 0)
            problem = "device nodes left open";
        if (problem.empty())
            problem = plug(BOARD, true);
        else
            plug(BOARD, true);
    }
    report("unplugged during a vendor request: returns the previous byte 0, node closed, then "
           "not found",
           problem);

    // The board leaves while the library reads its product string: no board is found.
    problem = expectOk(control("on " + std::to_string(BOARD) + " string 2 unplug"));
    if (problem.empty()) {
        Run run = calls(root, {{"read_all_port", "0", "0"}});
        if (run.hung)
            problem = "the call hung";
        else if (run.status != 1 || run.err != NOT_FOUND_LINE)
            problem = "status " + std::to_string(run.status) + ", stderr " + show(run.err);
        std::string replugged = plug(BOARD, true);
        if (problem.empty())
            problem = replugged;
    }
    report("unplugged while its strings are read: not-found line and status 1", problem);
}

void faultRows()
{
    const User &root = context.root;
    struct {
        const char *name;
        const char *action;
        int minMs, maxMs; // the time the failing call may take
        int logResult;
    } faults[] = {
        {"a board that does not answer: the call returns after the 5000 ms timeout with the "
         "previous reply's byte 0",
         "silent", TIMEOUT_MS - 100, TIMEOUT_MS + 2500, -110},
        {"a stalled request: the call returns at once with the previous reply's byte 0", "stall", 0,
         2000, -32},
    };
    for (const auto &fault : faults) {
        control("reset " + std::to_string(BOARD));
        std::string problem =
            expectOk(control("on " + std::to_string(BOARD) + " vendor 13 " + fault.action));
        requestLog();
        Run run = calls(
            root,
            {{"read_analog", "5", "0"}, {"read_eeprom", "5", "0"}, {"read_analog", "2", "0"}});
        std::vector<CallResult> results = callResults(run.out);
        std::vector<Transfer> vendor = vendorRequests(requestLog());
        if (!problem.empty()) {
        } else if (run.status != 0 || results.size() != 3) {
            problem = "status " + std::to_string(run.status) + ", stderr " + show(run.err);
        } else {
            bool waited = vendor.size() == 3 && vendor[1].result == -110;
            info(std::string(fault.action) + ": the call took " + std::to_string(results[1].ms) +
                 " ms" +
                 (waited ? ", the transfer waited " + std::to_string(vendor[1].waited) +
                               " ms until the kernel gave it up"
                         : ""));
            if (results[1].result != -80)
                problem = "returned " + std::to_string(results[1].result) + ", not -80";
            else if (results[1].ms < fault.minMs || results[1].ms > fault.maxMs)
                problem = "took " + std::to_string(results[1].ms) + " ms";
            else if (vendor.size() != 3 || vendor[1].request != 13 ||
                     vendor[1].result != fault.logResult)
                problem = "the request log does not show the failed request";
            else if (results[2].result != 0x50)
                problem =
                    "the board did not answer the next call: " + std::to_string(results[2].result);
            else if (results[1].open != 0)
                problem = "device nodes left open";
        }
        report(fault.name, problem);
    }
}

// Two boards: the library must use the one libusb lists first, and not even look at the
// other. Run with each board enumerated first.
void twoBoardRows()
{
    std::string problem = plug(SECOND_BOARD, true);
    int firstOfRound1 = 0;
    for (int round = 1; round <= 2; round++) {
        std::vector<int> order;
        for (const std::string &node : boardsInBusOrder())
            if (int board = boardOfNode(node); board != LOOKALIKE)
                order.push_back(board);
        std::string orderText;
        for (int board : order)
            orderText += " " + serialOf(board);
        info("round " + std::to_string(round) + ": boards in libusb's order:" + orderText);

        if (problem.empty() && order.size() != 2)
            problem = std::to_string(order.size()) + " boards found, not 2";
        if (problem.empty() && round == 2 && order[0] == firstOfRound1)
            problem = "replugging did not change the bus order, so this round shows nothing new";
        if (problem.empty()) {
            requestLog();
            Run run = calls(context.root, {{"read_analog", "5", "0"}});
            std::vector<Transfer> log = requestLog();
            std::vector<Transfer> vendor = vendorRequests(log);
            int other = order[1];
            bool otherTouched = false;
            for (const Transfer &t : log)
                otherTouched = otherTouched || t.device == other;
            if (run.status != 0 || vendor.size() != 1)
                problem = "status " + std::to_string(run.status) + ", " +
                          std::to_string(vendor.size()) + " vendor requests";
            else if (vendor[0].device != order[0])
                problem =
                    "board " + serialOf(vendor[0].device) + " used, not " + serialOf(order[0]);
            else if (otherTouched)
                problem = "the second board " + serialOf(other) + " was examined";
        }
        report("two boards (round " + std::to_string(round) + "): the first in bus order is used",
               problem);
        // Replugging the second board gives it a newer node, and with it another place in
        // the bus order: the next round has the other board first.
        if (round == 1 && problem.empty()) {
            firstOfRound1 = order[0];
            problem = plug(order[1], false);
            if (problem.empty())
                problem = plug(order[1], true);
        }
    }
}

int runMode(char **argv)
{
    context.library = argv[0];
    context.cli = argv[1];
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';
    context.self = self;
    context.root = User{"root", 0, 0};
    context.member = lookUp(PLUGDEV_USER);
    context.outsider = lookUp(OUTSIDER);
    if (!openControl(argv[2])) {
        fprintf(stderr, "vm_guest: cannot use %s: %s\n", argv[2], strerror(errno));
        return 2;
    }
    // The emulator may hold lines from the boot; the first answer also shows it is there.
    report("the emulator answers on the control channel", expectOk(control("reset 1")));

    enumerationRows();
    requestRows(context.root);
    requestRows(context.member);
    listRow(context.root, boardLine(BOARD), [](const std::string &err) {
        return err.empty() ? std::string() : "stderr " + show(err);
    });
    // The look-alike's node is root's, so a plugdev member gets a warning for it.
    listRow(context.member, boardLine(BOARD), [](const std::string &err) -> std::string {
        size_t lines = 0;
        for (char c : err)
            lines += c == '\n';
        return lines <= 1 && (err.empty() || err.compare(0, 9, "Warning: ") == 0)
                   ? ""
                   : "stderr " + show(err);
    });
    outsiderRows();
    doctorRows();
    hotplugRows();
    faultRows();
    twoBoardRows();

    printf("vm_guest: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "run") == 0)
        return runMode(argv + 2);
    if (argc >= 3 && strcmp(argv[1], "call") == 0)
        return callMode(argc - 2, argv + 2);
    fprintf(stderr, "usage: vm_guest run LIBRARY CLI CONTROL_TTY\n"
                    "       vm_guest call LIBRARY OPERATION A B [OPERATION A B]...\n");
    return 2;
}
