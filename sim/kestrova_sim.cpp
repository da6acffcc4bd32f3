/*
 * kestrova-sim [OPTIONS] -- COMMAND [ARGS...]
 *
 * Runs COMMAND against simulated Kestrova32 DAQ boards on the real Linux USB stack: a
 * umockdev test bed stands in for the kernel (sysfs and the usbfs device nodes), so the
 * real library and the real libusb 0.1 run unmodified in COMMAND. Control transfers on a
 * board's node arrive here and are answered from the shared board model.
 */
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_model.h"
#include "device_answer.h"
#include "sim_bus.h"
#include "sim_help.h"
#include "sim_options.h"
#include "usb_sysfs.h"

namespace {

const char UMOCKDEV_PRELOAD[] = "libumockdev-preload.so.0";
const char NODE_COUNTER[] = "libkestrova-sim-nodes.so";

// One device on the simulated bus, with the firmware state of a board; it can be unplugged
// and plugged in again.
struct BusDevice {
    std::string node; // "BBB/DDD"
    DeviceSettings settings;
    BoardModel board; // the firmware state; only boards get vendor requests in practice
    UsbDeviceState usb; // configured, as the kernel leaves a device it has enumerated
    bool plugged = true;
    // Counts the unplugs. A handle opened before the last unplug stays dead after a replug,
    // as a file descriptor of a real device node does.
    unsigned generation = 0;
    bool rootHub = false; // the bus's root hub: in sysfs only, with no device node
};

// The generation of the device that a client (one open handle) connected to.
const char CLIENT_GENERATION[] = "kestrova-sim-generation";

std::mutex stateLock; // guards the devices and the log: handlers run on umockdev's threads
FILE *requestLog;
UMockdevTestbed *testbed;
std::string controlPath; // the control pipe once it exists
int hubPorts; // of the root hub: at least one per device

// Removes what this run made outside the files it was asked to write: the control pipe and
// the test bed's directory.
void cleanUp()
{
    if (!controlPath.empty())
        unlink(controlPath.c_str());
    controlPath.clear();
    if (testbed != nullptr)
        g_object_unref(testbed); // removes the test bed's directory
    testbed = nullptr;
}

void fail(const std::string &message)
{
    fprintf(stderr, "kestrova-sim: %s\n", message.c_str());
    cleanUp();
    exit(2);
}

void logEvent(const char *event, const BusDevice &device)
{
    if (requestLog == nullptr)
        return;
    fprintf(requestLog, "event=%s dev=%s\n", event, device.node.c_str());
    fflush(requestLog);
}

// The bytes in upper-case hex, as umockdev's device descriptions want them.
std::string hex(const std::vector<unsigned char> &bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes) {
        snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

void showConfiguration(const BusDevice &device, bool hadInterface);

ControlAnswer answer(BusDevice *device, const SetupPacket &setup)
{
    std::lock_guard<std::mutex> guard(stateLock);
    int before = device->usb.configuration;
    ControlAnswer given = answerControl(device->settings, &device->board, &device->usb, setup);
    if (device->usb.configuration != before && device->plugged)
        showConfiguration(*device, before != 0);
    return given;
}

void logAnswer(const BusDevice &device, const SetupPacket &setup, const ControlAnswer &answer)
{
    std::lock_guard<std::mutex> guard(stateLock);
    if (requestLog == nullptr)
        return;
    fprintf(requestLog, "%s\n",
            requestLogLine(device.node, setup, answer.result, answer.data).c_str());
    fflush(requestLog); // a host may read the log between its calls
}

// Resolves `length` bytes at the pointer that sits at `offset` in `data`; on failure reports
// it and finishes the call with EFAULT.
UMockdevIoctlData *resolveOrFault(UMockdevIoctlClient *client, UMockdevIoctlData *data,
                                  size_t offset, size_t length)
{
    GError *error = nullptr;
    UMockdevIoctlData *resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (resolved == nullptr) {
        fprintf(stderr, "kestrova-sim: %s\n", escapeText(error->message).c_str());
        g_error_free(error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    return resolved;
}

void completeWith(UMockdevIoctlClient *client, int result)
{
    if (result < 0)
        umockdev_ioctl_client_complete(client, -1, -result);
    else
        umockdev_ioctl_client_complete(client, result, 0);
}

// USBDEVFS_CONTROL, the synchronous control transfer of libusb 0.1.
void handleControl(BusDevice *device, UMockdevIoctlClient *client)
{
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *request =
        resolveOrFault(client, arg, 0, sizeof(struct usbdevfs_ctrltransfer));
    if (request == nullptr)
        return;
    struct usbdevfs_ctrltransfer transfer;
    memcpy(&transfer, request->data, sizeof transfer);
    SetupPacket setup = {transfer.bRequestType, transfer.bRequest,
                         transfer.wValue,       transfer.wIndex,
                         transfer.wLength,      static_cast<int>(transfer.timeout)};
    ControlAnswer given = answer(device, setup);
    if (given.delayMs > 0)
        g_usleep(static_cast<gulong>(given.delayMs) * 1000);
    logAnswer(*device, setup, given); // once it is given
    if (given.result > 0) {
        UMockdevIoctlData *data = resolveOrFault(
            client, request, offsetof(struct usbdevfs_ctrltransfer, data), transfer.wLength);
        if (data == nullptr)
            return;
        memcpy(data->data, given.data.data(), given.data.size());
    }
    completeWith(client, given.result);
}

// A URB that was submitted and not yet reaped. Only control URBs on endpoint 0 get this far,
// and those the kernel completes in the order they were submitted.
struct SubmittedUrb {
    UMockdevIoctlData *urb; // the caller's struct usbdevfs_urb; a reference is held
    int status; // 0 or -errno once complete
    int actualLength;
    gint64 due; // g_get_monotonic_time() at which it completes
    bool never; // completes only when it is discarded
};

std::map<UMockdevIoctlClient *, std::deque<SubmittedUrb>> submittedUrbs; // under stateLock

const int SETUP_PACKET_LENGTH = 8;

// USBDEVFS_SUBMITURB, how libusb-1.0 sends every transfer. The answer is worked out at once
// and handed over when the URB is reaped, after the device's delay.
void submitUrb(BusDevice *device, UMockdevIoctlClient *client)
{
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *urbData = resolveOrFault(client, arg, 0, sizeof(struct usbdevfs_urb));
    if (urbData == nullptr)
        return;
    struct usbdevfs_urb urb;
    memcpy(&urb, urbData->data, sizeof urb);
    if ((urb.endpoint & 0x7F) != 0) {
        umockdev_ioctl_client_complete(client, -1, ENOENT); // the board has endpoint 0 only
        return;
    }
    if (urb.type != USBDEVFS_URB_TYPE_CONTROL || urb.buffer_length < SETUP_PACKET_LENGTH) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    UMockdevIoctlData *buffer =
        resolveOrFault(client, urbData, offsetof(struct usbdevfs_urb, buffer),
                       static_cast<size_t>(urb.buffer_length));
    if (buffer == nullptr)
        return;
    const unsigned char *packet = buffer->data;
    SetupPacket setup = {packet[0],
                         packet[1],
                         packet[2] | packet[3] << 8,
                         packet[4] | packet[5] << 8,
                         packet[6] | packet[7] << 8,
                         0};
    if (SETUP_PACKET_LENGTH + setup.wLength > urb.buffer_length) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    ControlAnswer given = answer(device, setup);
    logAnswer(*device, setup, given);
    if (!given.data.empty())
        memcpy(buffer->data + SETUP_PACKET_LENGTH, given.data.data(), given.data.size());
    SubmittedUrb submitted = {
        urbData, given.result < 0 ? given.result : 0, static_cast<int>(given.data.size()),
        g_get_monotonic_time() + given.delayMs * G_TIME_SPAN_MILLISECOND, given.never};
    g_object_ref(urbData);
    {
        std::lock_guard<std::mutex> guard(stateLock);
        submittedUrbs[client].push_back(submitted);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

// USBDEVFS_REAPURB and REAPURBNDELAY: hands back the oldest URB once it is complete. The
// blocking form waits for one that completes after a delay; one that a real kernel would
// leave waiting for good fails with EAGAIN, since no other call on the handle could end it.
void reapUrb(UMockdevIoctlClient *client, bool wait)
{
    SubmittedUrb reaped;
    for (;;) {
        std::unique_lock<std::mutex> guard(stateLock);
        std::deque<SubmittedUrb> &queue = submittedUrbs[client];
        gint64 now = g_get_monotonic_time();
        if (queue.empty() || queue.front().never || (queue.front().due > now && !wait)) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return;
        }
        if (queue.front().due <= now) {
            reaped = queue.front();
            queue.pop_front();
            break;
        }
        gint64 due = queue.front().due;
        guard.unlock();
        g_usleep(static_cast<gulong>(due - now));
    }
    struct usbdevfs_urb urb;
    memcpy(&urb, reaped.urb->data, sizeof urb);
    urb.status = reaped.status;
    urb.actual_length = reaped.actualLength;
    memcpy(reaped.urb->data, &urb, sizeof urb);
    UMockdevIoctlData *slot =
        resolveOrFault(client, umockdev_ioctl_client_get_arg(client), 0, sizeof(void *));
    if (slot != nullptr) {
        umockdev_ioctl_data_set_ptr(slot, 0, reaped.urb);
        umockdev_ioctl_client_complete(client, 0, 0);
    }
    g_object_unref(reaped.urb);
}

// USBDEVFS_DISCARDURB: a URB not yet complete completes at once with -ENOENT, as the kernel
// completes a cancelled URB; libusb-1.0 discards a transfer when its time limit runs out.
void discardUrb(UMockdevIoctlClient *client)
{
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *urbData = resolveOrFault(client, arg, 0, sizeof(struct usbdevfs_urb));
    if (urbData == nullptr)
        return;
    std::lock_guard<std::mutex> guard(stateLock);
    gint64 now = g_get_monotonic_time();
    for (SubmittedUrb &submitted : submittedUrbs[client])
        if (submitted.urb->client_addr == urbData->client_addr &&
            (submitted.never || submitted.due > now)) {
            submitted.never = false;
            submitted.due = now;
            submitted.status = -ENOENT;
            submitted.actualLength = 0;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    umockdev_ioctl_client_complete(client, -1, EINVAL); // unknown, or complete already
}

// The URBs of a handle that is closed are gone with it.
void onClientVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
    std::lock_guard<std::mutex> guard(stateLock);
    auto found = submittedUrbs.find(client);
    if (found == submittedUrbs.end())
        return;
    for (SubmittedUrb &submitted : found->second)
        g_object_unref(submitted.urb);
    submittedUrbs.erase(found);
}

// USBDEVFS_CLAIMINTERFACE and RELEASEINTERFACE: the board has interface 0 only.
void claimInterface(UMockdevIoctlClient *client)
{
    UMockdevIoctlData *number =
        resolveOrFault(client, umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned));
    if (number == nullptr)
        return;
    unsigned interface;
    memcpy(&interface, number->data, sizeof interface);
    completeWith(client, interface == 0 ? 0 : -ENOENT);
}

// Sends the standard request that an ioctl of the kernel's stands for, as the kernel does,
// and finishes the ioctl with its result (a stall taken for success where `stallIsSuccess`).
// Such requests are logged as the transfers they are.
void sendStandardRequest(BusDevice *device, UMockdevIoctlClient *client, const SetupPacket &setup,
                         bool stallIsSuccess = false)
{
    ControlAnswer given = answer(device, setup);
    if (given.delayMs > 0)
        g_usleep(static_cast<gulong>(given.delayMs) * 1000);
    logAnswer(*device, setup, given);
    bool failed = given.result < 0 && !(stallIsSuccess && given.result == -EPIPE);
    completeWith(client, failed ? given.result : 0);
}

// One unsigned number, the argument of several usbfs ioctls; false when it is unreadable.
bool numberArgument(UMockdevIoctlClient *client, unsigned *number)
{
    UMockdevIoctlData *data =
        resolveOrFault(client, umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned));
    if (data == nullptr)
        return false;
    memcpy(number, data->data, sizeof *number);
    return true;
}

const int KERNEL_TIMEOUT_MS = 5000; // USB_CTRL_SET_TIMEOUT, the kernel's own limit

// USBDEVFS_SETCONFIGURATION: the kernel refuses a configuration the descriptors do not have
// (EINVAL), then sends SET_CONFIGURATION. -1 unconfigures the device, as 0 does.
void setConfiguration(BusDevice *device, UMockdevIoctlClient *client)
{
    unsigned value;
    if (!numberArgument(client, &value))
        return;
    int configuration = static_cast<int>(value);
    if (configuration == -1)
        configuration = 0;
    if (configuration != 0 && configuration != 1) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    sendStandardRequest(
        device, client,
        {usb::TYPE_STANDARD, usb::SET_CONFIGURATION, configuration, 0, 0, KERNEL_TIMEOUT_MS});
}

// USBDEVFS_SETINTERFACE: interface 0 has alternate setting 0 only. As the kernel does for an
// interface of one setting, a stall of the request is taken for success.
void setInterface(BusDevice *device, UMockdevIoctlClient *client)
{
    UMockdevIoctlData *data = resolveOrFault(client, umockdev_ioctl_client_get_arg(client), 0,
                                             sizeof(struct usbdevfs_setinterface));
    if (data == nullptr)
        return;
    struct usbdevfs_setinterface set;
    memcpy(&set, data->data, sizeof set);
    bool configured;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        configured = device->usb.configuration != 0;
    }
    if (!configured || set.interface != 0 || set.altsetting != 0) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    sendStandardRequest(device, client,
                        {usb::RECIPIENT_INTERFACE, usb::SET_INTERFACE, 0, 0, 0, KERNEL_TIMEOUT_MS},
                        true);
}

// USBDEVFS_CLEAR_HALT: endpoint 0 is the only one (ENOENT for others, as the kernel says).
void clearHalt(BusDevice *device, UMockdevIoctlClient *client)
{
    unsigned endpoint;
    if (!numberArgument(client, &endpoint))
        return;
    if ((endpoint & 0x7F) != 0) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return;
    }
    sendStandardRequest(device, client,
                        {usb::RECIPIENT_ENDPOINT, usb::CLEAR_FEATURE, usb::ENDPOINT_HALT,
                         static_cast<int>(endpoint), 0, KERNEL_TIMEOUT_MS});
}

// A handle opened before the device's last unplug, or while it is unplugged.
bool isGone(const BusDevice &device, UMockdevIoctlClient *client)
{
    std::lock_guard<std::mutex> guard(stateLock);
    void *generation = g_object_get_data(G_OBJECT(client), CLIENT_GENERATION);
    return !device.plugged || GPOINTER_TO_UINT(generation) != device.generation + 1;
}

void onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    std::lock_guard<std::mutex> guard(stateLock);
    const BusDevice *device = static_cast<BusDevice *>(user);
    g_object_set_data(G_OBJECT(client), CLIENT_GENERATION,
                      GUINT_TO_POINTER(device->generation + 1));
}

gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    BusDevice *device = static_cast<BusDevice *>(user);
    if (isGone(*device, client)) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_CONTROL:
        handleControl(device, client);
        break;
    case USBDEVFS_SUBMITURB:
        submitUrb(device, client);
        break;
    case USBDEVFS_REAPURB:
        reapUrb(client, true);
        break;
    case USBDEVFS_REAPURBNDELAY:
        reapUrb(client, false);
        break;
    case USBDEVFS_DISCARDURB:
        discardUrb(client);
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        claimInterface(client);
        break;
    case USBDEVFS_SETCONFIGURATION:
        setConfiguration(device, client);
        break;
    case USBDEVFS_SETINTERFACE:
        setInterface(device, client);
        break;
    case USBDEVFS_CLEAR_HALT:
        clearHalt(device, client);
        break;
    case USBDEVFS_RESET:
        // The kernel enumerates the device again and gives it back its configuration.
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    case USBDEVFS_GETDRIVER:
        umockdev_ioctl_client_complete(client, -1, ENODATA); // no kernel driver is bound
        break;
    default:
        // libusb also asks for connection and hub information it can do without.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    return TRUE;
}

const char HUB_PATH[] = "/devices/pci0000:00/0000:00:14.0/usb1"; // the bus's root hub
const size_t MIN_HUB_PORTS = 4;

// The device's directory below /sys: the port of the root hub it is on is its devnum - 1.
std::string devicePath(const BusDevice &device)
{
    if (device.rootHub)
        return HUB_PATH;
    int devnum = atoi(device.node.c_str() + 4);
    char path[128];
    snprintf(path, sizeof path, "%s/%d-%d", HUB_PATH, SIM_BUS_NUMBER, devnum - 1);
    return path;
}

std::vector<unsigned char> descriptorsOf(const BusDevice &device)
{
    if (device.rootHub)
        return rootHubDescriptors();
    std::vector<unsigned char> all = deviceDescriptor(device.settings);
    std::vector<unsigned char> config = configurationDescriptor();
    all.insert(all.end(), config.begin(), config.end());
    return all;
}

// What sysfs shows of the device, as Linux shows a full-speed device on a root hub port.
SysfsDevice sysfsOf(const BusDevice &device)
{
    int devnum = atoi(device.node.c_str() + 4);
    std::string path = devicePath(device);
    SysfsDevice sysfs;
    sysfs.descriptors = descriptorsOf(device);
    sysfs.name = path.substr(path.rfind('/') + 1);
    sysfs.devpath = device.rootHub ? "0" : std::to_string(devnum - 1);
    sysfs.busnum = SIM_BUS_NUMBER;
    sysfs.devnum = devnum;
    sysfs.speedMbps = device.rootHub ? 480 : 12;
    sysfs.maxchild = device.rootHub ? hubPorts : 0;
    sysfs.configuration = device.usb.configuration;
    sysfs.removable = device.rootHub ? "unknown" : "removable";
    return sysfs;
}

std::string describeDevice(const BusDevice &device)
{
    int devnum = atoi(device.node.c_str() + 4);
    std::string path = devicePath(device);
    SysfsDevice sysfs = sysfsOf(device);
    unsigned vid = sysfs.descriptors[8] | sysfs.descriptors[9] << 8;
    unsigned pid = sysfs.descriptors[10] | sysfs.descriptors[11] << 8;
    const std::string descriptors = hex(sysfs.descriptors);
    // The root hub has no device node: libusb 0.1 lists the nodes, and so sees the
    // simulated devices only.
    std::string node = device.rootHub ? "" : "N: bus/usb/" + device.node + "=" + descriptors + "\n";
    char ids[512];
    snprintf(ids, sizeof ids,
             "P: %s\n%sE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
             "E: DEVNAME=/dev/bus/usb/%s\nE: BUSNUM=%03d\nE: DEVNUM=%03d\n"
             "A: busnum=%d\nA: devnum=%d\nA: idVendor=%04x\nA: idProduct=%04x\n",
             path.c_str(), node.c_str(), device.node.c_str(), SIM_BUS_NUMBER, devnum,
             SIM_BUS_NUMBER, devnum, vid, pid);
    std::string text = ids;
    for (const std::string &line : deviceUevent(sysfs))
        if (line.compare(0, 8, "DEVNAME=") != 0 && line.compare(0, 7, "BUSNUM=") != 0 &&
            line.compare(0, 7, "DEVNUM=") != 0)
            text += "E: " + line + "\n";
    return text + "H: descriptors=" + descriptors + "\n";
}

std::string testbedRoot; // the test bed's folder, in which /sys and /dev are

// Writes the attributes into the folder `path` (below /sys) as plain files, as
// umockdev_testbed_set_attribute does but without its atomic replacement of each file, which
// costs several system calls per attribute and forty attributes per device.
void writeAttributes(const std::string &path, const std::vector<SysfsAttribute> &attributes)
{
    for (const SysfsAttribute &attribute : attributes) {
        std::string file = testbedRoot + path + "/" + attribute.name;
        FILE *out = fopen(file.c_str(), "w");
        bool written = out != nullptr && fwrite(attribute.value.data(), 1, attribute.value.size(),
                                                out) == attribute.value.size();
        if (out == nullptr || fclose(out) != 0 || !written)
            fprintf(stderr, "kestrova-sim: cannot write %s: %s\n", escapeText(file).c_str(),
                    strerror(errno));
    }
}

// The folder of the device's interface, there while the device is configured.
std::string interfacePath(const BusDevice &device)
{
    return "/sys" + devicePath(device) + "/" + interfaceName(sysfsOf(device));
}

bool addInterface(const BusDevice &device, GError **error)
{
    SysfsDevice sysfs = sysfsOf(device);
    std::string path = devicePath(device) + "/" + interfaceName(sysfs);
    std::string text = "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    for (const std::string &line : interfaceUevent(sysfs))
        text += "E: " + line + "\n";
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), error))
        return false;
    writeAttributes("/sys" + path, interfaceAttributes(sysfs));
    for (const SysfsEndpoint &endpoint : interfaceEndpoints(sysfs)) {
        std::string folder = "/sys" + path + "/" + endpoint.name;
        g_mkdir_with_parents((testbedRoot + folder).c_str(), 0755);
        writeAttributes(folder, endpoint.attributes);
    }
    if (device.rootHub)
        umockdev_testbed_set_attribute_link(testbed, ("/sys" + path).c_str(), "driver",
                                            "../../../../../bus/usb/drivers/hub");
    return true;
}

// The attributes that follow the device's configuration, and its interface's folder, as
// the kernel shows them after SET_CONFIGURATION. Called with stateLock held.
void showConfiguration(const BusDevice &device, bool hadInterface)
{
    writeAttributes("/sys" + devicePath(device), deviceAttributes(sysfsOf(device)));
    bool configured = device.usb.configuration != 0;
    GError *error = nullptr;
    if (configured && !hadInterface && !addInterface(device, &error)) {
        fprintf(stderr, "kestrova-sim: cannot add an interface: %s\n",
                escapeText(error->message).c_str());
        g_error_free(error);
    } else if (!configured && hadInterface) {
        umockdev_testbed_remove_device(testbed, interfacePath(device).c_str());
    }
}

// Puts the device into the test bed's sysfs and /dev, its interface too while it is
// configured. The strings are set as attributes of their own, as the kernel shows them,
// since umockdev's text form has no room for a newline.
bool addDevice(const BusDevice &device, GError **error)
{
    if (!umockdev_testbed_add_from_string(testbed, describeDevice(device).c_str(), error))
        return false;
    std::string path = "/sys" + devicePath(device);
    std::string manufacturer =
        device.rootHub ? rootHubManufacturer() : device.settings.manufacturer;
    std::string product = device.rootHub ? rootHubProduct() : device.settings.product;
    std::optional<std::string> serial = device.settings.serial;
    if (device.rootHub)
        serial = rootHubSerial();
    std::vector<SysfsAttribute> attributes = deviceAttributes(sysfsOf(device));
    attributes.push_back({"manufacturer", manufacturer + "\n"});
    attributes.push_back({"product", product + "\n"});
    if (serial)
        attributes.push_back({"serial", *serial + "\n"});
    writeAttributes(path, attributes);
    umockdev_testbed_set_attribute_link(testbed, path.c_str(), "driver",
                                        device.rootHub ? "../../../../bus/usb/drivers/usb"
                                                       : "../../../../../bus/usb/drivers/usb");
    return device.usb.configuration == 0 || addInterface(device, error);
}

// Takes the device out of sysfs, its interface first; the node goes as udev would remove it.
void removeDevice(const BusDevice &device)
{
    if (device.usb.configuration != 0)
        umockdev_testbed_remove_device(testbed, interfacePath(device).c_str());
    umockdev_testbed_remove_device(testbed, ("/sys" + devicePath(device)).c_str());
    char *root = umockdev_testbed_get_root_dir(testbed);
    unlink((std::string(root) + "/dev/bus/usb/" + device.node).c_str());
    g_free(root);
}

std::vector<std::string> directoryOrder(const std::string &path)
{
    std::vector<std::string> names;
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir == nullptr)
        fail("cannot list " + path);
    while (const char *name = g_dir_read_name(dir))
        names.push_back(name);
    g_dir_close(dir);
    return names;
}

// libusb walks a bus in the order in which the bus directory lists its nodes, and that order
// depends on the file system (name hashes on ext4, creation order elsewhere). Creating the
// same names the same way in a scratch directory beside the bus shows the order ahead.
std::vector<std::string> predictedBusOrder(const std::string &root, size_t count)
{
    std::string scratch = root + "/order-probe";
    if (g_mkdir_with_parents(scratch.c_str(), 0700) != 0)
        fail("cannot create " + scratch);
    std::vector<std::string> created;
    for (size_t i = 0; i < count; i++) {
        char name[16];
        snprintf(name, sizeof name, "%03d", FIRST_DEVNUM + static_cast<int>(i));
        created.push_back(name);
        if (!g_file_set_contents((scratch + "/" + name).c_str(), "", 0, nullptr))
            fail("cannot write in " + scratch);
    }
    std::vector<std::string> order = directoryOrder(scratch);
    for (const std::string &name : created)
        remove((scratch + "/" + name).c_str());
    rmdir(scratch.c_str());
    return order;
}

// The devices in bus order: the others first, then the boards. Each gets a node name
// such that libusb meets them in this order.
std::vector<BusDevice> busDevices(const SimOptions &options, const std::string &root)
{
    std::vector<BusDevice> devices;
    for (const DeviceSettings &settings : busSettings(options)) {
        devices.push_back(BusDevice{"", settings, {}, {}});
        boardReset(&devices.back().board);
    }

    std::vector<std::string> order = predictedBusOrder(root, devices.size());
    for (size_t i = 0; i < devices.size(); i++)
        devices[i].node = std::string(SIM_BUS_NAME) + "/" + order[i];
    return devices;
}

void addToTestbed(BusDevice *device)
{
    GError *error = nullptr;
    if (!addDevice(*device, &error))
        fail(std::string("cannot add a device: ") + escapeText(error->message));

    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), device);
    g_signal_connect(handler, "client-connected", G_CALLBACK(onClientConnected), device);
    g_signal_connect(handler, "client-vanished", G_CALLBACK(onClientVanished), device);
    std::string path = "/dev/bus/usb/" + device->node;
    if (!umockdev_testbed_attach_ioctl(testbed, path.c_str(), handler, &error))
        fail("cannot attach to " + path + ": " + escapeText(error->message));
    g_object_unref(handler);
}

// The root hub first, as the kernel adds it before the devices on its ports (device K of
// the bus, devnum K + 1, is on port K). It is in sysfs with its interface, as Linux shows
// it, but has no device node.
void addRootHub(const std::vector<BusDevice> &devices)
{
    hubPorts = devices.size() > MIN_HUB_PORTS ? static_cast<int>(devices.size())
                                              : static_cast<int>(MIN_HUB_PORTS);
    BusDevice hub;
    char node[16];
    snprintf(node, sizeof node, "%s/%03d", SIM_BUS_NAME, FIRST_DEVNUM - 1);
    hub.node = node;
    hub.rootHub = true;
    GError *error = nullptr;
    if (!addDevice(hub, &error))
        fail(std::string("cannot add the root hub: ") + escapeText(error->message));
    // The host controller the hub belongs to, as lsusb -t names it.
    umockdev_testbed_set_attribute_link(testbed, "/sys/devices/pci0000:00/0000:00:14.0", "driver",
                                        "../../../bus/pci/drivers/xhci_hcd");
}

// The nodes of the devices with the fault, space-separated, for the node counter, which
// refuses their opens; a read-only node shows mode 0664, the mode of a USB device node that
// no udev rule of its own has given to a group.
std::string nodesWith(const std::vector<BusDevice> &devices, Fault fault)
{
    std::string nodes;
    for (const BusDevice &device : devices) {
        if (device.settings.fault != fault)
            continue;
        nodes += (nodes.empty() ? "" : " ") + device.node;
        if (fault == Fault::ReadOnly)
            chmod((testbedRoot + "/dev/bus/usb/" + device.node).c_str(), 0664);
    }
    return nodes;
}

void checkBusOrder(const std::string &root, const std::vector<BusDevice> &devices)
{
    std::vector<std::string> actual = directoryOrder(root + "/dev/bus/usb/" + SIM_BUS_NAME);
    for (size_t i = 0; i < devices.size(); i++)
        if (i >= actual.size() || devices[i].node.substr(4) != actual[i])
            fail("the bus order of the test bed differs from the predicted one");
}

// Unplugs or replugs one board: its sysfs directory and device node go and come back, as the
// kernel shows a device that is pulled out and put back in. The board keeps its state.
void applyControl(const std::string &line, std::vector<BusDevice> *devices, size_t boards)
{
    HotPlugCommand command;
    std::string error;
    if (!parseHotPlugLine(line, &command, &error)) {
        fprintf(stderr, "kestrova-sim: %s\n", error.c_str());
        return;
    }
    if (static_cast<size_t>(command.board) > boards) {
        fprintf(stderr, "kestrova-sim: control: there is no board %d\n", command.board);
        return;
    }
    std::lock_guard<std::mutex> guard(stateLock);
    BusDevice &device = (*devices)[devices->size() - boards + command.board - 1];
    if (device.plugged == command.plug) {
        fprintf(stderr, "kestrova-sim: control: board %d is already %s\n", command.board,
                command.plug ? "plugged in" : "unplugged");
        return;
    }
    if (command.plug) {
        device.usb = UsbDeviceState(); // enumerated and configured anew
        GError *gerror = nullptr;
        if (!addDevice(device, &gerror)) {
            fprintf(stderr, "kestrova-sim: cannot plug board %d back in: %s\n", command.board,
                    escapeText(gerror->message).c_str());
            g_error_free(gerror);
            return;
        }
    } else {
        removeDevice(device);
        device.generation++;
    }
    device.plugged = command.plug;
    logEvent(command.plug ? "plug" : "unplug", device);
}

// The longest control line that is parsed, and echoed whole when it is bad; a longer one is
// bad, and its echo is cut to this many characters of escaped text and "...".
const size_t MAX_CONTROL_ECHO = 80;

// The start of a long line, escaped, at most MAX_CONTROL_ECHO characters, then "...".
std::string cutEcho(const std::string &start)
{
    std::string echo;
    for (char c : start) {
        std::string escaped = escapeText(std::string(1, c));
        if (echo.size() + escaped.size() > MAX_CONTROL_ECHO)
            break;
        echo += escaped;
    }
    return echo + "...";
}

// Applies one whole control line. `length` is its length in bytes; `start` holds its first
// bytes (all of it when it is not longer than MAX_CONTROL_ECHO).
void applyControlLine(const std::string &start, size_t length, std::vector<BusDevice> *devices,
                      size_t boards)
{
    if (length <= MAX_CONTROL_ECHO) {
        applyControl(start, devices, boards);
        return;
    }
    fprintf(stderr,
            "kestrova-sim: bad control line '%s' (%zu bytes; want 'unplug K' or 'plug K', K "
            "from 1)\n",
            cutEcho(start).c_str(), length);
}

// Reads control lines while COMMAND runs. A line ends at its newline, or where the last
// writer closes the pipe: the pipe is then opened again for the next writer. A line keeps at
// most MAX_CONTROL_ECHO + 1 bytes and its length, however long it is; a byte on `stop` ends
// the loop.
class ControlReader {
  public:
    ControlReader(std::vector<BusDevice> *devices, size_t boards)
        : devices_(devices), boards_(boards)
    {
    }

    void start(const std::string &path)
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            fail("cannot create the control pipe " + path + ": " + strerror(errno));
        controlPath = path;
        path_ = path;
        fd_ = openPipe();
        if (fd_ < 0 || pipe2(stop_, O_CLOEXEC) != 0)
            fail("cannot open the control pipe " + path + ": " + strerror(errno));
        thread_ = std::thread(&ControlReader::run, this);
    }

    void stop()
    {
        if (stop_[1] < 0)
            return;
        while (write(stop_[1], "", 1) != 1 && errno == EINTR) {
        }
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
        close(stop_[0]);
        close(stop_[1]);
        fd_ = -1;
        stop_[0] = stop_[1] = -1;
    }

  private:
    // Non-blocking, so that the open needs no writer; a pipe opened anew reports no hang-up
    // until a writer has come and gone.
    int openPipe() const { return open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

    void endLine()
    {
        applyControlLine(line_, length_, devices_, boards_);
        line_.clear();
        length_ = 0;
    }

    void take(const char *bytes, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            if (bytes[i] == '\n') {
                endLine();
                continue;
            }
            if (line_.size() <= MAX_CONTROL_ECHO)
                line_ += bytes[i];
            length_++;
        }
    }

    void run()
    {
        for (;;) {
            struct pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(watched, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                fprintf(stderr, "kestrova-sim: poll: %s\n", strerror(errno));
                return;
            }
            if (watched[1].revents != 0)
                return;
            char chunk[4096];
            ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got > 0) {
                take(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // The last writer has closed the pipe: its unfinished line ends here.
            if (length_ > 0)
                endLine();
            close(fd_);
            fd_ = openPipe();
            if (fd_ < 0) {
                fprintf(stderr, "kestrova-sim: cannot open the control pipe again: %s\n",
                        strerror(errno));
                return;
            }
        }
    }

    std::vector<BusDevice> *devices_;
    size_t boards_;
    std::string path_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::string line_; // the line's first bytes
    size_t length_ = 0; // the line's length so far
};

// The preload of COMMAND: the node counter first, so that it sees the opens and closes that
// umockdev's preload then redirects into the test bed.
void setPreload()
{
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0)
        fail(std::string("cannot find myself: ") + strerror(errno));
    self[length] = '\0';
    // Beside kestrova-sim in the build tree; installed, in KESTROVA_SIM_LIBRARY_DIR relative
    // to the binary's folder, so that a moved prefix keeps working.
    std::string folder = dirname(self);
    std::string counter = folder + "/" + NODE_COUNTER;
    if (access(counter.c_str(), R_OK) != 0)
        counter = folder + "/" KESTROVA_SIM_LIBRARY_DIR "/" + NODE_COUNTER;
    if (access(counter.c_str(), R_OK) != 0)
        fail("missing " + counter + " (nor is it beside kestrova-sim)");

    std::string preload = counter + ":" + UMOCKDEV_PRELOAD;
    if (const char *existing = getenv("LD_PRELOAD"))
        if (existing[0] != '\0')
            preload = preload + ":" + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
}

// Writes one line per node, in bus order, from the events the node counter recorded.
void writeCounts(const std::string &path, const std::string &eventsPath,
                 const std::vector<BusDevice> &devices)
{
    std::map<std::string, std::pair<int, int>> counts;
    if (FILE *events = eventsPath.empty() ? nullptr : fopen(eventsPath.c_str(), "r")) {
        char what[8];
        char node[8];
        while (fscanf(events, "%7s %7s", what, node) == 2) {
            if (strcmp(what, "open") == 0)
                counts[node].first++;
            else
                counts[node].second++;
        }
        fclose(events);
    }
    FILE *out = fopen(path.c_str(), "w");
    if (out == nullptr)
        fail("cannot write " + path + ": " + strerror(errno));
    for (const BusDevice &device : devices)
        fprintf(out, "dev=%s opens=%d closes=%d\n", device.node.c_str(), counts[device.node].first,
                counts[device.node].second);
    fclose(out);
}

// The signal dispositions and mask kestrova-sim was started with, for COMMAND: the libraries
// loaded here change them for this process (GLib ignores SIGPIPE), and COMMAND must start as
// it would have without kestrova-sim.
sigset_t givenIgnored;
sigset_t givenMask;

void noteGivenSignals()
{
    sigemptyset(&givenIgnored);
    for (int number = 1; number < NSIG; number++) {
        struct sigaction action;
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            sigaddset(&givenIgnored, number);
    }
    sigprocmask(SIG_SETMASK, nullptr, &givenMask);
}

// In the child, before exec: a handler of kestrova-sim's own ends at exec by itself, so only
// an ignored signal must be set back where it differs from what was given. Async-signal-safe.
void restoreGivenSignals()
{
    for (int number = 1; number < NSIG; number++) {
        struct sigaction action;
        if (sigaction(number, nullptr, &action) != 0)
            continue; // the C library's own signals, and those that cannot be changed
        bool ignored = action.sa_handler == SIG_IGN;
        if (ignored != (sigismember(&givenIgnored, number) == 1))
            signal(number, ignored ? SIG_DFL : SIG_IGN);
    }
    sigprocmask(SIG_SETMASK, &givenMask, nullptr);
}

volatile sig_atomic_t childPid;
volatile sig_atomic_t earlySignal; // one that came before COMMAND was started

void forwardSignal(int signal)
{
    if (childPid > 0)
        kill(childPid, signal);
    else
        earlySignal = signal;
}

// The test bed must outlive COMMAND, and be removed after it, so signals meant to stop
// kestrova-sim are passed on to COMMAND; one that comes before COMMAND runs is passed on as
// soon as it does.
void forwardSignals()
{
    signal(SIGINT, forwardSignal);
    signal(SIGTERM, forwardSignal);
    signal(SIGHUP, forwardSignal);
}

int runCommand(const std::vector<std::string> &command)
{
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        fail(std::string("fork: ") + strerror(errno));
    if (child == 0) {
        restoreGivenSignals();
        execvp(argv[0], argv.data());
        fprintf(stderr, "kestrova-sim: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    childPid = child;
    if (earlySignal != 0)
        kill(child, earlySignal);
    int status;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            fail(std::string("waitpid: ") + strerror(errno));
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char **argv)
{
    noteGivenSignals();
    forwardSignals();
    if (simHelpAsked(std::vector<std::string>(argv + 1, argv + argc))) {
        if (fputs(simUsage(), stdout) == EOF || fflush(stdout) != 0)
            fail(std::string("cannot write the help: ") + strerror(errno));
        return 0;
    }
    SimOptions options;
    std::string error;
    if (!parseSimOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error))
        fail(error);

    if (!options.logPath.empty()) {
        requestLog = fopen(options.logPath.c_str(), "w");
        if (requestLog == nullptr)
            fail("cannot write " + options.logPath + ": " + strerror(errno));
    }

    testbed = umockdev_testbed_new();
    char *rootDir = umockdev_testbed_get_root_dir(testbed);
    std::string root = rootDir;
    g_free(rootDir);
    testbedRoot = root;

    std::vector<BusDevice> devices = busDevices(options, root);
    addRootHub(devices);
    for (BusDevice &device : devices)
        addToTestbed(&device);
    if (!devices.empty())
        checkBusOrder(root, devices);

    std::string nodes;
    for (const BusDevice &device : devices)
        nodes += (nodes.empty() ? "" : " ") + device.node;
    setenv("KESTROVA_SIM_NODES", nodes.c_str(), 1);
    setenv("KESTROVA_SIM_NO_OPEN", nodesWith(devices, Fault::NoOpen).c_str(), 1);
    setenv("KESTROVA_SIM_READ_ONLY", nodesWith(devices, Fault::ReadOnly).c_str(), 1);
    if (!options.countsPath.empty())
        writeCounts(options.countsPath, "", devices); // the nodes in bus order, none opened yet
    std::string eventsPath = root + "/node-events";
    setenv("KESTROVA_SIM_EVENTS", eventsPath.c_str(), 1);
    setPreload();
    ControlReader control(&devices, options.boards.size());
    if (!options.controlPath.empty())
        control.start(options.controlPath);
    int status = runCommand(options.command);
    control.stop();

    if (!options.countsPath.empty())
        writeCounts(options.countsPath, eventsPath, devices);
    if (requestLog != nullptr)
        fclose(requestLog);
    cleanUp();
    return status;
}
