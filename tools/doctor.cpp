// kestrova doctor, its common part: the library's own view of the devices with the board's
// IDs (their strings, whether the board answers), set against what the platform part found
// the system shows, and the advice for each difference.
//
// Each check prints one line: `ok`, `warning` or `problem`, the check, what was found and,
// unless it is ok, what to do. The exit status is 0 when a board answered, 1 otherwise.
#include "doctor.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "command_line.h"
#include "device_text.h"
#include "doctor_checks.h"
#include "kestrova_board.h"

const char doctorHint[] = "kestrova: no board found; `kestrova doctor` tells why\n";

const char doctorUsage[] = "kestrova doctor";

void printDoctorHelp()
{
    printf("usage: %s\n"
           "Finds out why a board cannot be used and says what to do, one line per check:\n"
           "ok, warning or problem, the check, what was found, then the advice. It checks the\n"
           "libraries loaded and libusb's version; every USB device with the board's IDs\n"
           "16c0:05dc as the system shows it (on Linux: sysfs and /dev/bus/usb, its node's\n"
           "owner, group and mode, whether this user can open it, the udev rule, the plugdev\n"
           "group; on Windows: libusb0.dll, its width and the driver); whether its strings\n"
           "read and match; whether the board answers, and how long a call takes.\n"
           "Exit status: 0 when a board is usable, 1 otherwise.\n",
           doctorUsage);
}

void reportCheck(Verdict verdict, const char *check, const std::string &finding)
{
    const char *word = verdict == Verdict::Ok        ? "ok"
                       : verdict == Verdict::Warning ? "warning"
                                                     : "problem";
    printf("%-7s %s: %s\n", word, check, finding.c_str());
}

std::string printable(const std::string &text)
{
    return "\"" + escaped(text.data(), text.size(), '"') + "\"";
}

std::string unquoted(const std::string &text) { return escaped(text.data(), text.size(), '\0'); }

namespace {

// A call of the fourteen functions (and of kestrova's operations) opens the board, reading its
// strings, and sends one request: seven transfers, about 7 ms on a full-speed board. One that
// takes half a second, seventy times that, is slow enough to notice.
const double SLOW_CALL_S = 0.5;

// libusb 0.1's own string query waits this long; the library then reads the string again
// with a longer timeout.
const double LIBUSB_STRING_TIMEOUT_S = 1.0;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string decimal(double value, int digits)
{
    char text[32];
    snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// The short text of an error with the library's detail of it in parentheses. The detail
// may quote the device's strings (a serial number that was not found).
std::string errorWithDetail(int error)
{
    std::string text = kestrova_strerror(error);
    const char *detail = kestrova_error_detail();
    if (detail[0] != '\0')
        text += " (" + unquoted(detail) + ")";
    return text;
}

std::string deviceName(const kestrova_device &device)
{
    std::string name = device.location;
    if (device.serial[0] != '\0')
        name += " serial " + printable(device.serial);
    return name;
}

const SystemDevice *systemDevice(const SystemView &view, const char *location)
{
    for (const SystemDevice &device : view.devices)
        if (device.location == location)
            return &device;
    return nullptr;
}

const char *stringName(int which)
{
    return which == KESTROVA_STRING_MANUFACTURER ? "manufacturer"
           : which == KESTROVA_STRING_PRODUCT    ? "product"
                                                 : "serial number";
}

std::string failureText(const kestrova_device &device)
{
    std::string text = device.error_text;
    if (device.system_error != 0 && text.find(strerror(device.system_error)) == std::string::npos)
        text += std::string(text.empty() ? "" : ": ") + strerror(device.system_error);
    return text.empty() ? "no reason given" : unquoted(text);
}

// The finding for a board that answered: usable, and whether it is slow, measured as a call
// takes it (its open and one request) and as it answers the one request.
std::string answerFinding(int reading, double callSeconds, double answerSeconds)
{
    std::string finding = "answers (analog channel 0 reads " + std::to_string(reading) + ")";
    if (callSeconds < SLOW_CALL_S)
        return finding + ": usable";
    finding += ", but slow: each call takes " + decimal(callSeconds, 1) +
               " s (its answer to one request took " + decimal(answerSeconds, 2) +
               " s, where a board answers within a few milliseconds";
    if (answerSeconds >= LIBUSB_STRING_TIMEOUT_S)
        finding += "; later than libusb's 1 s for a string, so each string is read twice";
    return finding +
           "): usable; look for what delays every request: USB forwarded over a network or "
           "into a virtual machine (usbip, a remote desktop's USB redirection, a virtual "
           "machine's USB pass-through), or firmware that answers late while it is busy "
           "(with work of its own, or with the requests of another program that uses the "
           "board)";
}

// Opens a usable board and asks it for analog channel 0, with the timeout every call has;
// true when it answered.
bool checkAnswer(const kestrova_device &device, bool first)
{
    std::string check = "board " + deviceName(device);
    if (device.serial[0] == '\0' && !first) {
        reportCheck(Verdict::Warning, check.c_str(),
                    "has no serial number, so it cannot be opened beside the first board");
        return false;
    }
    struct kestrova_board *board = nullptr;
    auto started = std::chrono::steady_clock::now();
    int result = kestrova_open(device.serial[0] != '\0' ? device.serial : nullptr, &board);
    if (result < 0) {
        reportCheck(Verdict::Problem, check.c_str(),
                    "cannot be opened: " + errorWithDetail(result) +
                        ": close any other program that uses it, then unplug it and plug it "
                        "in again");
        return false;
    }
    auto opened = std::chrono::steady_clock::now();
    result = kestrova_read_analog(board, 0);
    double answerSeconds = secondsSince(opened);
    double callSeconds = secondsSince(started);
    std::string detail = result < 0 ? errorWithDetail(result) : "";
    kestrova_close(board);
    if (result < 0) {
        reportCheck(Verdict::Problem, check.c_str(),
                    "does not answer: " + detail +
                        ": unplug it and plug it in again; if it stays, its firmware does not "
                        "run (reflash it)");
        return false;
    }
    reportCheck(callSeconds < SLOW_CALL_S ? Verdict::Ok : Verdict::Warning, check.c_str(),
                answerFinding(result, callSeconds, answerSeconds));
    return true;
}

// What the library's search made of one device with the board's IDs.
void explainDevice(const kestrova_device &device, const SystemView &view)
{
    std::string check = std::string("strings ") + device.location;
    const SystemDevice *seen = systemDevice(view, device.location);
    switch (device.outcome) {
    case KESTROVA_OUTCOME_USABLE:
        reportCheck(Verdict::Ok, check.c_str(),
                    "manufacturer " + printable(device.manufacturer) + " product " +
                        printable(device.product) + ": the board" +
                        (device.failed_string == KESTROVA_STRING_SERIAL
                             ? " (its serial number cannot be read, so it is opened as the "
                               "first board)"
                             : ""));
        return;
    case KESTROVA_OUTCOME_CANNOT_OPEN:
        if (seen == nullptr || !seen->reported)
            reportCheck(Verdict::Problem, check.c_str(),
                        "libusb cannot open the device to read them (" + failureText(device) +
                            "): " + view.accessAdvice);
        return;
    case KESTROVA_OUTCOME_STRINGS_UNREADABLE:
        if (seen != nullptr && isOtherDevice(*seen)) {
            reportCheck(Verdict::Warning, check.c_str(),
                        std::string("its ") + stringName(device.failed_string) +
                            " string cannot be read (" + failureText(device) +
                            "), but the kernel read other strings than the board's: another "
                            "device on the shared ID 16c0:05dc, not a board");
            return;
        }
        if (device.system_error == EACCES || device.system_error == EPERM) {
            if (seen != nullptr && seen->reported)
                return; // its node's line says why: a node this user may read, not write
            reportCheck(Verdict::Problem, check.c_str(),
                        std::string("its ") + stringName(device.failed_string) +
                            " string cannot be read (" + failureText(device) +
                            "): this user may not send it requests: " + view.accessAdvice);
            return;
        }
        reportCheck(Verdict::Problem, check.c_str(),
                    std::string("its ") + stringName(device.failed_string) +
                        " string cannot be read (" + failureText(device) +
                        "): unplug it and plug it in again (another port, no unpowered hub); "
                        "if it stays, the board's firmware does not answer string requests");
        return;
    default: {
        // The search stops reading at the first string that differs.
        std::string strings = "manufacturer " + printable(device.manufacturer);
        if (device.product[0] != '\0')
            strings += " product " + printable(device.product);
        reportCheck(Verdict::Warning, check.c_str(),
                    strings + ", not the board's " + printable(KESTROVA_MANUFACTURER) + " " +
                        printable(KESTROVA_PRODUCT) +
                        ": another device on the shared ID 16c0:05dc, not a board; if it is "
                        "the board, its firmware is not the Kestrova32 DAQ's");
    }
    }
}

int KESTROVA_BOARD_CALL collect(const struct kestrova_device *device, void *context)
{
    static_cast<std::vector<kestrova_device> *>(context)->push_back(*device);
    return 0;
}

bool visited(const std::vector<kestrova_device> &devices, const std::string &location)
{
    for (const kestrova_device &device : devices)
        if (location == device.location)
            return true;
    return false;
}

// The library's search and each board's answer; returns how many boards answered.
int checkLibraryView(const SystemView &view)
{
    std::vector<kestrova_device> devices;
    int found = kestrova_enumerate(nullptr, collect, &devices);
    if (found < 0)
        reportCheck(Verdict::Problem, "search",
                    "the library's search failed: " + errorWithDetail(found));
    for (const SystemDevice &device : view.devices)
        if (device.canOpen && !visited(devices, device.location))
            reportCheck(Verdict::Problem, ("strings " + device.location).c_str(),
                        "libusb does not list the device though this user can open its node: "
                        "unplug it and plug it in again");
    int usable = 0;
    bool first = true;
    for (const kestrova_device &device : devices) {
        explainDevice(device, view);
        if (device.outcome == KESTROVA_OUTCOME_USABLE) {
            usable += checkAnswer(device, first) ? 1 : 0;
            first = false;
        }
    }
    if (devices.empty() && view.known && view.devices.empty())
        reportCheck(Verdict::Problem, "search",
                    "no USB device with the board's IDs 16c0:05dc: " + noDeviceAdvice());
    else if (devices.empty() && !view.known)
        reportCheck(Verdict::Problem, "search", "the library finds no board: " + noDeviceAdvice());
    return usable;
}

} // namespace

int runDoctor(int argc, char **argv)
{
    CommandSyntax<NoOptions> syntax;
    syntax.name = "doctor";
    syntax.unknown = "takes no arguments, not";
    NoOptions none;
    std::string problem;
    if (!readCommandLine(syntax, argc, argv, &none, &problem))
        return refuseCommandLine(problem);
    SystemView view;
    checkPlatform(&view);
    int usable = checkLibraryView(view);
    if (usable == 0) {
        reportCheck(Verdict::Problem, "result", "no board can be used; the lines above say why");
        return EXIT_NO_BOARD;
    }
    reportCheck(Verdict::Ok, "result",
                std::to_string(usable) + (usable == 1 ? " board" : " boards") + " usable");
    return EXIT_DONE;
}
