/*
 * A libusb-1.0 host under kestrova-sim: libusb-1.0 sends every control transfer as a URB
 * (SUBMITURB, then REAPURBNDELAY; DISCARDURB when its time limit runs out).
 *
 *     kestrova-sim --boards N --log LOG [FAULTS] -- libusb1_host SUITE LOG
 *
 * Suites: `requests` (one board per case of the request table, each in its power-on state:
 * enumerate, open, send the case's vendor request, read the strings, check the replies and
 * the log), `stall` (--stall-request 13), `no-answer` (--fault no-answer: libusb's own time
 * limit discards the URB), `raw-urb` (the usbfs calls made directly, the blocking REAPURB
 * included). Prints one line per failed check and exits 1 if there was any.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>
#include <libusb.h>

#include <fstream>
#include <string>
#include <vector>

#include "request_cases.h"
#include "request_log.h"
#include "simulated_nodes.h"

namespace {

const int VENDOR_IN = 0xC0;
const unsigned TIMEOUT_MS = 1000;

// The lines of the request log that were added since the last call.
std::vector<std::string> freshLogLines(const char *path)
{
    static size_t seen = 0;
    std::vector<std::string> all;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen, all.size())),
                                   all.end());
    seen = all.size();
    return fresh;
}

std::string logLine(const std::string &node, int requestType, int request, int value, int index,
                    int length, int result, const std::string &reply)
{
    char line[256];
    snprintf(line, sizeof line,
             "dev=%s bmRequestType=0x%02x bRequest=%d wValue=0x%04x wIndex=0x%04x wLength=%d "
             "timeout=0 result=%d reply=%s",
             node.c_str(), requestType, request, value, index, length, result, reply.c_str());
    return line;
}

std::string nodeOf(libusb_device *device)
{
    char node[16];
    snprintf(node, sizeof node, "%03d/%03d", libusb_get_bus_number(device),
             libusb_get_device_address(device));
    return node;
}

// The simulated boards, opened, in bus order (KESTROVA_SIM_NODES).
struct Boards {
    libusb_context *context = nullptr;
    std::vector<libusb_device_handle *> handles;
    std::vector<std::string> nodes;
};

Boards openBoards()
{
    Boards boards;
    boards.nodes = simulatedNodes();
    if (libusb_init(&boards.context) != 0) {
        check(false, "libusb_init failed");
        return boards;
    }
    libusb_device **list;
    // The simulated devices and the bus's root hub, which libusb-1.0 finds in sysfs.
    ssize_t count = libusb_get_device_list(boards.context, &list);
    check(count == static_cast<ssize_t>(boards.nodes.size()) + 1,
          "libusb lists " + std::to_string(count) + " devices");
    for (const std::string &node : boards.nodes) {
        libusb_device_handle *handle = nullptr;
        for (ssize_t i = 0; i < count; i++) {
            libusb_device_descriptor descriptor;
            if (nodeOf(list[i]) != node || libusb_get_device_descriptor(list[i], &descriptor) != 0)
                continue;
            check(descriptor.idVendor == 0x16C0 && descriptor.idProduct == 0x05DC,
                  node + " has other IDs");
            int opened = libusb_open(list[i], &handle);
            check(opened == 0, "cannot open " + node + ": " + libusb_error_name(opened));
            if (handle != nullptr)
                check(libusb_claim_interface(handle, 0) == 0, "cannot claim interface 0");
        }
        check(handle != nullptr, "libusb does not list " + node);
        boards.handles.push_back(handle);
    }
    libusb_free_device_list(list, 1);
    return boards;
}

void closeBoards(Boards *boards)
{
    for (libusb_device_handle *handle : boards->handles)
        if (handle != nullptr) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
    libusb_exit(boards->context);
}

std::string hexBytes(const unsigned char *bytes, int length)
{
    std::string text;
    for (int i = 0; i < length; i++) {
        char digits[4];
        snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += (i > 0 ? " " : "") + std::string(digits);
    }
    return text;
}

// Each case of the request table on a board of its own, so that each finds the power-on
// state the table assumes; then the board's strings through libusb's string query.
void suiteRequests(const char *log)
{
    Boards boards = openBoards();
    const size_t cases = sizeof requestCases / sizeof requestCases[0];
    check(boards.handles.size() == cases, "wants --boards " + std::to_string(cases));
    freshLogLines(log);
    for (size_t i = 0; i < cases && i < boards.handles.size(); i++) {
        const RequestCase &request = requestCases[i];
        currentCase = request.label;
        if (boards.handles[i] == nullptr)
            continue;
        unsigned char reply[4] = {};
        int got =
            libusb_control_transfer(boards.handles[i], VENDOR_IN, request.bRequest, request.wValue,
                                    request.wIndex, reply, sizeof reply, TIMEOUT_MS);
        check(got == 4, "the transfer returned " + std::to_string(got));
        check(static_cast<signed char>(reply[0]) == request.result,
              "byte 0 is " + std::to_string(static_cast<signed char>(reply[0])));
        const unsigned char echo[] = {static_cast<unsigned char>(request.bRequest),
                                      static_cast<unsigned char>(request.wValue),
                                      static_cast<unsigned char>(request.wIndex)};
        check(memcmp(reply + 1, echo, sizeof echo) == 0, "reply " + hexBytes(reply, 4));
        std::vector<std::string> lines = freshLogLines(log);
        std::string expected = logLine(boards.nodes[i], VENDOR_IN, request.bRequest, request.wValue,
                                       request.wIndex, 4, 4, hexBytes(reply, 4));
        check(lines.size() == 1 && lines[0] == expected,
              "logged [" + (lines.empty() ? "" : lines[0]) + "], expected [" + expected + "]");
    }

    currentCase = "strings";
    const struct {
        int index;
        const char *text;
    } strings[] = {{1, "Kestrova USB"}, {2, "Kestrova32 DAQ"}, {3, "KD-0001"}};
    for (const auto &string : strings) {
        unsigned char text[256];
        int got =
            libusb_get_string_descriptor_ascii(boards.handles[0], string.index, text, sizeof text);
        check(got == static_cast<int>(strlen(string.text)) &&
                  memcmp(text, string.text, strlen(string.text)) == 0,
              "string " + std::to_string(string.index) + " read as " + std::to_string(got));
        // The language list (its first language only), then the string in that language.
        std::vector<std::string> lines = freshLogLines(log);
        check(lines.size() == 2 &&
                  lines[0] == logLine(boards.nodes[0], 0x80, 6, 0x0300, 0, 4, 4, "04 03 09 04"),
              "language list logged as [" + (lines.empty() ? "" : lines[0]) + "]");
        char prefix[128];
        snprintf(prefix, sizeof prefix, "bRequest=6 wValue=0x%04x wIndex=0x0409 wLength=255",
                 0x0300 + string.index);
        check(lines.size() == 2 && lines[1].find(prefix) != std::string::npos &&
                  lines[1].find(" result=" + std::to_string(2 + 2 * strlen(string.text))) !=
                      std::string::npos,
              "string logged as [" + (lines.size() < 2 ? "" : lines[1]) + "]");
    }
    closeBoards(&boards);
}

// A stalled vendor request is LIBUSB_ERROR_PIPE; the next request goes through.
void suiteStall(const char *log)
{
    currentCase = "stall";
    Boards boards = openBoards();
    freshLogLines(log);
    unsigned char reply[4] = {};
    if (boards.handles.empty() || boards.handles[0] == nullptr)
        return;
    int got = libusb_control_transfer(boards.handles[0], VENDOR_IN, 13, 5, 0, reply, 4, TIMEOUT_MS);
    check(got == LIBUSB_ERROR_PIPE, std::string("the stall gave ") + libusb_error_name(got));
    got = libusb_control_transfer(boards.handles[0], VENDOR_IN, 6, 2, 0, reply, 4, TIMEOUT_MS);
    check(got == 4 && reply[0] == 0x50, "read_analog after the stall gave " + std::to_string(got));
    std::vector<std::string> lines = freshLogLines(log);
    check(lines.size() == 2 &&
              lines[0] == logLine(boards.nodes[0], VENDOR_IN, 13, 5, 0, 4, -EPIPE, ""),
          "the stall logged as [" + (lines.empty() ? "" : lines[0]) + "]");
    closeBoards(&boards);
}

// A board that never answers: libusb's time limit discards the URB (LIBUSB_ERROR_TIMEOUT),
// and the handle stays usable for the next transfer, which times out the same way.
void suiteNoAnswer(const char *)
{
    currentCase = "no-answer";
    Boards boards = openBoards();
    if (boards.handles.empty() || boards.handles[0] == nullptr)
        return;
    for (int attempt = 0; attempt < 2; attempt++) {
        unsigned char reply[4] = {};
        int got = libusb_control_transfer(boards.handles[0], VENDOR_IN, 6, 0, 0, reply, 4, 100);
        check(got == LIBUSB_ERROR_TIMEOUT, std::string("gave ") + libusb_error_name(got));
    }
    closeBoards(&boards);
}

// The usbfs calls without libusb: submit, the blocking reap (which hands back the URB's own
// address), a reap with nothing left, a discard of a finished URB, a URB to an endpoint the
// board does not have.
void suiteRawUrb(const char *)
{
    currentCase = "raw-urb";
    std::vector<std::string> nodes = simulatedNodes();
    int fd = nodes.empty() ? -1 : open(("/dev/bus/usb/" + nodes[0]).c_str(), O_RDWR);
    check(fd >= 0, "cannot open the node");
    if (fd < 0)
        return;
    unsigned char buffer[8 + 4] = {VENDOR_IN, 6, 3, 0, 0, 0, 4, 0};
    struct usbdevfs_urb urb = {};
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.endpoint = 0;
    urb.buffer = buffer;
    urb.buffer_length = sizeof buffer;
    check(ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0, std::string("submit: ") + strerror(errno));
    void *reaped = nullptr;
    check(ioctl(fd, USBDEVFS_REAPURB, &reaped) == 0, std::string("reap: ") + strerror(errno));
    check(reaped == &urb, "the reap handed back another address");
    check(urb.status == 0 && urb.actual_length == 4 && buffer[8] == 0x70 && buffer[9] == 6,
          "status " + std::to_string(urb.status) + ", length " + std::to_string(urb.actual_length) +
              ", reply " + hexBytes(buffer + 8, 4));
    check(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped) < 0 && errno == EAGAIN,
          "a reap with nothing submitted did not fail with EAGAIN");
    check(ioctl(fd, USBDEVFS_DISCARDURB, &urb) < 0 && errno == EINVAL,
          "discarding a reaped URB did not fail with EINVAL");
    struct usbdevfs_urb bulk = urb;
    bulk.type = USBDEVFS_URB_TYPE_BULK;
    bulk.endpoint = 0x81;
    check(ioctl(fd, USBDEVFS_SUBMITURB, &bulk) < 0 && errno == ENOENT,
          "a URB to endpoint 0x81 did not fail with ENOENT");
    close(fd);
}

const struct {
    const char *name;
    void (*run)(const char *log);
} suites[] = {
    {"requests", suiteRequests},
    {"stall", suiteStall},
    {"no-answer", suiteNoAnswer},
    {"raw-urb", suiteRawUrb},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s SUITE LOG (under kestrova-sim --log LOG)\n", argv[0]);
        return 2;
    }
    for (const auto &suite : suites)
        if (strcmp(suite.name, argv[1]) == 0) {
            suite.run(argv[2]);
            printf("%s: %d failed checks\n", suite.name, failed);
            return failed == 0 ? 0 : 1;
        }
    fprintf(stderr, "%s: unknown suite %s\n", argv[0], argv[1]);
    return 2;
}
