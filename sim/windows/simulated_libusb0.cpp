/*
 * libusb0.dll with simulated Kestrova32 DAQ boards, for developing a Windows host program
 * without the board: put it next to the program in place of libusb-win32's. It offers
 * libusb-win32's functions that the library calls (libusb0.def) and answers them the way
 * kestrova-sim's boards answer on Linux, from the same board model and the same fault logic.
 *
 * The environment variable KESTROVA_SIM holds kestrova-sim's options (--boards 2 --log
 * requests.txt ...); unset, it means one board with the defaults. The simulation is set up on
 * the first libusb call and lasts as long as the process. A bad KESTROVA_SIM makes every call
 * fail and is reported once, on stderr, or through OutputDebugString when the process has no
 * stderr (a GUI host).
 */
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <lusb0_usb.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "board_model.h"
#include "device_answer.h"
#include "option_words.h"
#include "sim_bus.h"
#include "sim_options.h"

struct usb_dev_handle {
    struct SimulatedDevice *device;
};

// One device on the simulated bus, with the firmware state of a board, and the
// libusb-win32 record the host walks to it.
struct SimulatedDevice {
    std::string name; // "BBB/DDD", as the request log names it
    DeviceSettings settings;
    BoardModel board; // only boards get vendor requests in practice
    struct usb_device node;
    UsbDeviceState usb; // configured, as the driver leaves a device
};

namespace {

const char SETTINGS_VARIABLE[] = "KESTROVA_SIM";

// libusb's own string query: its GET_DESCRIPTOR requests.
const int STRING_QUERY_LENGTH = 255;
const int STRING_QUERY_TIMEOUT = 1000;
// libusb-win32 reports a time-out as -116, its own number, not as the C runtime's ETIMEDOUT.
const int LIBUSB_WIN32_TIMED_OUT = 116;

struct Simulation {
    std::string problem; // what is wrong with KESTROVA_SIM; empty when the boards are there
    struct usb_bus bus;
    std::deque<SimulatedDevice> devices; // a deque keeps the nodes where they are
    FILE *log = nullptr;
    bool busesFound = false;
    bool devicesFound = false;
};

std::mutex simulationLock; // every entry point holds it
Simulation *simulation; // made on the first call, left to the end of the process
char lastError[512] = "no error";

int fail(int error, const std::string &text)
{
    snprintf(lastError, sizeof lastError, "%s", text.c_str());
    return -error;
}

std::string settingsText()
{
    DWORD size = GetEnvironmentVariableA(SETTINGS_VARIABLE, nullptr, 0);
    if (size == 0)
        return "";
    std::vector<char> text(size);
    DWORD length = GetEnvironmentVariableA(SETTINGS_VARIABLE, text.data(), size);
    return length < size ? std::string(text.data(), length) : std::string();
}

// The one line on a bad KESTROVA_SIM, where the developer will see it.
void reportProblem(const std::string &problem)
{
    std::string line = "simulated libusb0.dll: " + problem + "\n";
    HANDLE errorHandle = GetStdHandle(STD_ERROR_HANDLE);
    if (errorHandle == nullptr || errorHandle == INVALID_HANDLE_VALUE) {
        OutputDebugStringA(line.c_str());
        return;
    }
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

// Sets up the devices from KESTROVA_SIM, or returns what is wrong with it.
std::string setUp(Simulation *s)
{
    std::string text = settingsText();
    std::vector<std::string> words;
    std::string error;
    SimOptions options;
    const std::string bad =
        std::string("bad ") + SETTINGS_VARIABLE + " \"" + escapeText(text) + "\": ";
    if (!splitOptionWords(text, &words, &error) || !parseSimSettings(words, &options, &error))
        return bad + error;
    // Both belong to kestrova-sim's own process, which a DLL does not have.
    if (!options.countsPath.empty())
        return bad + "--counts is kestrova-sim's alone";
    if (!options.controlPath.empty())
        return bad + "--control is kestrova-sim's alone";
    // Windows has no device node whose mode could let a program read but not write it.
    for (const DeviceSettings &board : options.boards)
        if (board.fault == Fault::ReadOnly)
            return bad + "the fault read-only is kestrova-sim's alone";
    if (!options.logPath.empty()) {
        s->log = fopen(options.logPath.c_str(), "w");
        if (s->log == nullptr)
            return bad + "cannot write " + escapeText(options.logPath) + ": " + strerror(errno);
    }

    memset(&s->bus, 0, sizeof s->bus);
    snprintf(s->bus.dirname, sizeof s->bus.dirname, "%s", SIM_BUS_NAME);
    struct usb_device *previous = nullptr;
    int devnum = FIRST_DEVNUM;
    for (const DeviceSettings &settings : busSettings(options)) {
        s->devices.push_back(SimulatedDevice{"", settings, {}, {}, {}});
        SimulatedDevice &device = s->devices.back();
        boardReset(&device.board);
        struct usb_device &node = device.node;
        snprintf(node.filename, sizeof node.filename, "%03d", devnum);
        device.name = std::string(SIM_BUS_NAME) + "/" + node.filename;
        std::vector<unsigned char> descriptor = deviceDescriptor(settings);
        memcpy(&node.descriptor, descriptor.data(), sizeof node.descriptor);
        node.bus = &s->bus;
        node.devnum = static_cast<unsigned char>(devnum++);
        node.dev = &device;
        node.prev = previous;
        if (previous != nullptr)
            previous->next = &node;
        else
            s->bus.devices = &node;
        previous = &node;
    }
    return "";
}

// The simulation, set up on the first call. Returns null, with the error text set, when
// KESTROVA_SIM is bad; the problem is reported on the first call only.
Simulation *current()
{
    if (simulation == nullptr) {
        simulation = new Simulation;
        simulation->problem = setUp(simulation);
        if (!simulation->problem.empty())
            reportProblem(simulation->problem);
    }
    if (!simulation->problem.empty()) {
        fail(EINVAL, simulation->problem);
        return nullptr;
    }
    return simulation;
}

// libusb's text for a failed transfer (-errno), in the words of Linux's libusb, so that a
// host sees the same warnings as under kestrova-sim.
std::string transferErrorText(int result)
{
    const TransferError *error = transferErrorByNumber(-result);
    std::string text = error != nullptr ? error->text : "error " + std::to_string(-result);
    return "error sending control message: " + text;
}

// One control transfer on the simulated device, logged once it is answered. Called with the
// lock held; a late answer is waited for with the lock released, as a slow device does not
// hold up the others.
int transfer(Simulation *s, usb_dev_handle *handle, const SetupPacket &setup, char *bytes,
             std::unique_lock<std::mutex> *lock)
{
    if (handle == nullptr || handle->device == nullptr)
        return fail(EINVAL, "invalid device handle");
    if (setup.wLength < 0 || (setup.wLength > 0 && bytes == nullptr))
        return fail(EINVAL, "invalid transfer buffer");
    SimulatedDevice &device = *handle->device;
    ControlAnswer answer = answerControl(device.settings, &device.board, &device.usb, setup);
    if (answer.delayMs > 0) {
        lock->unlock();
        Sleep(static_cast<DWORD>(answer.delayMs));
        lock->lock();
    }
    if (s->log != nullptr) {
        fprintf(s->log, "%s\n",
                requestLogLine(device.name, setup, answer.result, answer.data).c_str());
        fflush(s->log); // a host may read the log between its calls
    }
    if (answer.result < 0) {
        snprintf(lastError, sizeof lastError, "%s", transferErrorText(answer.result).c_str());
        return answer.result == -ETIMEDOUT ? -LIBUSB_WIN32_TIMED_OUT : answer.result;
    }
    if (!answer.data.empty())
        memcpy(bytes, answer.data.data(), answer.data.size());
    return answer.result;
}

using Lock = std::unique_lock<std::mutex>;

} // namespace

// The libusb-win32 entry points.

void usb_init(void)
{
    Lock lock(simulationLock);
    current();
}

int usb_find_busses(void)
{
    Lock lock(simulationLock);
    Simulation *s = current();
    if (s == nullptr)
        return -EINVAL;
    // The number of buses new since the last call, as libusb counts them.
    int changes = s->busesFound ? 0 : 1;
    s->busesFound = true;
    return changes;
}

int usb_find_devices(void)
{
    Lock lock(simulationLock);
    Simulation *s = current();
    if (s == nullptr)
        return -EINVAL;
    int changes = s->devicesFound ? 0 : static_cast<int>(s->devices.size());
    s->devicesFound = true;
    return changes;
}

struct usb_bus *usb_get_busses(void)
{
    Lock lock(simulationLock);
    Simulation *s = current();
    return s != nullptr && s->busesFound ? &s->bus : nullptr;
}

usb_dev_handle *usb_open(struct usb_device *dev)
{
    Lock lock(simulationLock);
    if (current() == nullptr)
        return nullptr;
    if (dev == nullptr || dev->dev == nullptr) {
        fail(EINVAL, "invalid device");
        return nullptr;
    }
    SimulatedDevice *device = static_cast<SimulatedDevice *>(dev->dev);
    if (device->settings.fault == Fault::NoOpen) {
        fail(EACCES, "failed to open device " + device->name + ": Permission denied");
        return nullptr;
    }
    return new usb_dev_handle{device};
}

int usb_close(usb_dev_handle *dev)
{
    Lock lock(simulationLock);
    if (current() == nullptr)
        return -EINVAL;
    if (dev == nullptr)
        return fail(EINVAL, "invalid device handle");
    delete dev;
    return 0;
}

int usb_control_msg(usb_dev_handle *dev, int requesttype, int request, int value, int index,
                    char *bytes, int size, int timeout)
{
    Lock lock(simulationLock);
    Simulation *s = current();
    if (s == nullptr)
        return -EINVAL;
    // What fits the setup packet, as on the wire.
    const SetupPacket setup = {requesttype & 0xFF, request & 0xFF, value & 0xFFFF,
                               index & 0xFFFF,     size,           timeout};
    return transfer(s, dev, setup, bytes, &lock);
}

// As libusb does it: the first language of the language list, then the string in that
// language, each unit outside ASCII as '?'.
int usb_get_string_simple(usb_dev_handle *dev, int index, char *buf, size_t buflen)
{
    Lock lock(simulationLock);
    Simulation *s = current();
    if (s == nullptr)
        return -EINVAL;
    if (buf == nullptr || buflen == 0)
        return fail(EINVAL, "invalid string buffer");
    char descriptor[STRING_QUERY_LENGTH];
    SetupPacket setup = {usb::STANDARD_IN,    usb::GET_DESCRIPTOR, usb::STRING_DESCRIPTOR << 8, 0,
                         STRING_QUERY_LENGTH, STRING_QUERY_TIMEOUT};
    int length = transfer(s, dev, setup, descriptor, &lock);
    if (length < 0)
        return length;
    if (length < 4)
        return fail(EIO, "invalid language list");
    setup.wValue = (usb::STRING_DESCRIPTOR << 8) | (index & 0xFF);
    setup.wIndex = (descriptor[2] & 0xFF) | ((descriptor[3] & 0xFF) << 8);
    length = transfer(s, dev, setup, descriptor, &lock);
    if (length < 0)
        return length;
    if (length < 2 || descriptor[1] != usb::STRING_DESCRIPTOR)
        return fail(EIO, "invalid string descriptor");
    // A descriptor that claims more than arrived is refused, as libusb 0.1 refuses it.
    int end = descriptor[0] & 0xFF;
    if (end > length)
        return fail(EFBIG, "string descriptor longer than its reply");
    size_t stored = 0;
    for (int unit = 2; unit + 1 < end && stored + 1 < buflen; unit += 2)
        buf[stored++] = descriptor[unit + 1] != 0 ? '?' : descriptor[unit];
    buf[stored] = '\0';
    return static_cast<int>(stored);
}

char *usb_strerror(void)
{
    Lock lock(simulationLock);
    return lastError;
}
