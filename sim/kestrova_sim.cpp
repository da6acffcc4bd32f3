/*
 * kestrova-sim [OPTIONS] -- COMMAND [ARGS...]
 *
 * Runs COMMAND against simulated Kestrova32 DAQ boards on the real Linux USB stack: a
 * umockdev test bed stands in for the kernel (sysfs and the usbfs device nodes), so the
 * real library and the real libusb 0.1 run unmodified in COMMAND. Control transfers on a
 * board's node arrive here and are answered from the shared board model.
 */
#include <errno.h>
#include <libgen.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "board_model.h"
#include "sim_options.h"

namespace {

const char UMOCKDEV_PRELOAD[] = "libumockdev-preload.so.0";
const char NODE_COUNTER[] = "libkestrova-sim-nodes.so";
const int BUS = 1;
const int FIRST_DEVNUM = 2; // 001 is left for a root hub, as on a real bus

const int GET_DESCRIPTOR = 6;
const int STRING_DESCRIPTOR_TYPE = 3;
const int LANGUAGE_US_ENGLISH = 0x0409;
const int STANDARD_IN = 0x80;   // device-to-host, standard, device
const int TYPE_MASK = 0x60;
const int TYPE_VENDOR = 0x40;
const int DIRECTION_IN = 0x80;

enum StringIndex { MANUFACTURER_STRING = 1, PRODUCT_STRING = 2, SERIAL_STRING = 3 };

// One device on the simulated bus, with the firmware state of a board.
struct SimDevice {
    std::string node; // "BBB/DDD"
    DeviceSettings settings;
    BoardModel board; // the firmware state; only boards get vendor requests in practice
};

std::mutex stateLock; // handlers may run on more than one thread of umockdev
FILE *requestLog;

void fail(const std::string &message)
{
    fprintf(stderr, "kestrova-sim: %s\n", message.c_str());
    exit(2);
}

// Lower-case hex for the log; umockdev's device descriptions want upper case.
std::string hex(const std::vector<unsigned char> &bytes, const char *separator,
                const char *format = "%02x")
{
    std::string text;
    char digits[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(digits, sizeof digits, format, bytes[i]);
        if (i > 0)
            text += separator;
        text += digits;
    }
    return text;
}

std::vector<unsigned char> deviceDescriptor(const DeviceSettings &settings)
{
    return {18, 1, 0x10, 0x01, 0xFF, 0, 0, 8,
            static_cast<unsigned char>(settings.vid), static_cast<unsigned char>(settings.vid >> 8),
            static_cast<unsigned char>(settings.pid), static_cast<unsigned char>(settings.pid >> 8),
            0x00, 0x01, MANUFACTURER_STRING, PRODUCT_STRING,
            static_cast<unsigned char>(settings.serial ? SERIAL_STRING : 0), 1};
}

// One configuration with one vendor-specific interface and no endpoints besides endpoint 0.
std::vector<unsigned char> configurationDescriptor()
{
    return {9, 2, 18, 0, 1, 1, 0, 0x80, 50,
            9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
}

std::vector<unsigned char> stringDescriptor(const std::string &text)
{
    size_t units = text.size() < 126 ? text.size() : 126; // bLength is one byte
    std::vector<unsigned char> descriptor = {static_cast<unsigned char>(2 + 2 * units),
                                             STRING_DESCRIPTOR_TYPE};
    for (size_t i = 0; i < units; i++) {
        descriptor.push_back(static_cast<unsigned char>(text[i]));
        descriptor.push_back(0);
    }
    return descriptor;
}

// The string descriptor the device holds at `index`, or false when it has none.
bool deviceString(const SimDevice &device, int index, std::vector<unsigned char> *descriptor)
{
    switch (index) {
    case 0:
        *descriptor = {4, STRING_DESCRIPTOR_TYPE, LANGUAGE_US_ENGLISH & 0xFF,
                       LANGUAGE_US_ENGLISH >> 8};
        return true;
    case MANUFACTURER_STRING:
        *descriptor = stringDescriptor(device.settings.manufacturer);
        return true;
    case PRODUCT_STRING:
        *descriptor = stringDescriptor(device.settings.product);
        return true;
    case SERIAL_STRING:
        if (!device.settings.serial)
            return false;
        *descriptor = stringDescriptor(*device.settings.serial);
        return true;
    default:
        return false;
    }
}

bool stalls(const DeviceSettings &settings, int bRequest)
{
    for (int code : settings.stalledRequests)
        if (code == bRequest)
            return true;
    return false;
}

// Answers one control transfer: fills `reply` and returns the byte count, or -errno.
int answerTransfer(SimDevice *device, const struct usbdevfs_ctrltransfer &transfer,
                   std::vector<unsigned char> *reply)
{
    Fault fault = device->settings.fault;
    if (fault == Fault::NoAnswer)
        return -ETIMEDOUT;

    if ((transfer.bRequestType & TYPE_MASK) == TYPE_VENDOR) {
        // The firmware answers every request it knows with data, so it only takes IN requests.
        if (fault == Fault::StallVendor || stalls(device->settings, transfer.bRequest) ||
            (transfer.bRequestType & DIRECTION_IN) == 0)
            return -EPIPE;
        unsigned char answer[BOARD_REPLY_LENGTH];
        int length = boardAnswer(&device->board, transfer.bRequest, transfer.wValue,
                                 transfer.wIndex, answer);
        if (length < 0)
            return -EPIPE;
        reply->assign(answer, answer + length);
    } else if (transfer.bRequestType == STANDARD_IN && transfer.bRequest == GET_DESCRIPTOR &&
               transfer.wValue >> 8 == STRING_DESCRIPTOR_TYPE) {
        int index = transfer.wValue & 0xFF;
        if (fault == Fault::NoStrings || (fault == Fault::StallStrings && index == 0))
            return -EPIPE;
        if (!deviceString(*device, index, reply))
            return -EPIPE;
    } else {
        return -EPIPE; // no other request is part of this board's firmware
    }
    if (reply->size() > transfer.wLength)
        reply->resize(transfer.wLength);
    return static_cast<int>(reply->size());
}

void logTransfer(const SimDevice &device, const struct usbdevfs_ctrltransfer &transfer,
                 int result, const std::vector<unsigned char> &reply)
{
    if (requestLog == nullptr)
        return;
    fprintf(requestLog,
            "dev=%s bmRequestType=0x%02x bRequest=%u wValue=0x%04x wIndex=0x%04x wLength=%u "
            "timeout=%u result=%d reply=%s\n",
            device.node.c_str(), transfer.bRequestType, transfer.bRequest, transfer.wValue,
            transfer.wIndex, transfer.wLength, transfer.timeout, result, hex(reply, " ").c_str());
    fflush(requestLog); // a host may read the log between its calls
}

gboolean handleControl(SimDevice *device, UMockdevIoctlClient *client)
{
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    GError *error = nullptr;
    UMockdevIoctlData *setup =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_ctrltransfer), &error);
    if (setup == nullptr) {
        fprintf(stderr, "kestrova-sim: %s\n", error->message);
        g_error_free(error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    struct usbdevfs_ctrltransfer transfer;
    memcpy(&transfer, setup->data, sizeof transfer);

    std::vector<unsigned char> reply;
    int result;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        result = answerTransfer(device, transfer, &reply);
        if (result > 0) {
            UMockdevIoctlData *data = umockdev_ioctl_data_resolve(
                setup, offsetof(struct usbdevfs_ctrltransfer, data), transfer.wLength, &error);
            if (data == nullptr) {
                fprintf(stderr, "kestrova-sim: %s\n", error->message);
                g_error_free(error);
                result = -EFAULT;
                reply.clear();
            } else {
                memcpy(data->data, reply.data(), reply.size());
            }
        }
        logTransfer(*device, transfer, result, reply);
    }
    if (result < 0)
        umockdev_ioctl_client_complete(client, -1, -result);
    else
        umockdev_ioctl_client_complete(client, result, 0);
    return TRUE;
}

gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    if (umockdev_ioctl_client_get_request(client) == USBDEVFS_CONTROL)
        return handleControl(static_cast<SimDevice *>(user), client);
    // libusb also asks for connection and hub information it can do without.
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

std::string describeDevice(const SimDevice &device)
{
    int devnum = atoi(device.node.c_str() + 4);
    char path[128];
    snprintf(path, sizeof path, "/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", BUS, BUS,
             devnum - 1);
    std::vector<unsigned char> node = deviceDescriptor(device.settings);
    std::vector<unsigned char> config = configurationDescriptor();
    node.insert(node.end(), config.begin(), config.end());

    char ids[512];
    snprintf(ids, sizeof ids,
             "P: %s\nN: bus/usb/%s=%s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
             "E: DEVNAME=/dev/bus/usb/%s\nE: BUSNUM=%03d\nE: DEVNUM=%03d\n"
             "A: busnum=%d\nA: devnum=%d\nA: idVendor=%04x\nA: idProduct=%04x\n",
             path, device.node.c_str(), hex(node, "", "%02X").c_str(), device.node.c_str(), BUS,
             devnum, BUS, devnum, device.settings.vid, device.settings.pid);
    std::string text = ids;
    text += "A: manufacturer=" + device.settings.manufacturer + "\n";
    text += "A: product=" + device.settings.product + "\n";
    if (device.settings.serial)
        text += "A: serial=" + *device.settings.serial + "\n";
    text += "H: descriptors=" + hex(node, "", "%02X") + "\n";
    return text;
}

// Another vendor's device, placed before the boards on the bus. Every second one has the
// board's vendor ID and strings but another product ID.
DeviceSettings otherDevice(int number)
{
    DeviceSettings settings;
    if (number % 2 == 0) {
        settings.pid = 0x05DD;
    } else {
        settings.vid = 0x1D6B;
        settings.pid = 0x0002;
        settings.manufacturer = "Linux Foundation";
        settings.product = "Other device " + std::to_string(number);
    }
    settings.serial = "OTHER-" + std::to_string(number);
    return settings;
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
std::vector<SimDevice> busDevices(const SimOptions &options, const std::string &root)
{
    std::vector<SimDevice> devices;
    for (int other = 1; other <= options.others; other++)
        devices.push_back(SimDevice{"", otherDevice(other), {}});
    for (const DeviceSettings &settings : options.boards)
        devices.push_back(SimDevice{"", settings, {}});

    std::vector<std::string> order = predictedBusOrder(root, devices.size());
    for (size_t i = 0; i < devices.size(); i++) {
        char bus[16];
        snprintf(bus, sizeof bus, "%03d/", BUS);
        devices[i].node = bus + order[i];
        boardReset(&devices[i].board);
    }
    return devices;
}

void addToTestbed(UMockdevTestbed *testbed, SimDevice *device)
{
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, describeDevice(*device).c_str(), &error))
        fail(std::string("cannot add a device: ") + error->message);

    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), device);
    std::string path = "/dev/bus/usb/" + device->node;
    if (!umockdev_testbed_attach_ioctl(testbed, path.c_str(), handler, &error))
        fail("cannot attach to " + path + ": " + error->message);
    g_object_unref(handler);
}

void checkBusOrder(const std::string &root, const std::vector<SimDevice> &devices)
{
    std::vector<std::string> actual = directoryOrder(root + "/dev/bus/usb/001");
    for (size_t i = 0; i < devices.size(); i++)
        if (i >= actual.size() || devices[i].node.substr(4) != actual[i])
            fail("the bus order of the test bed differs from the predicted one");
}

// The node counter sits beside kestrova-sim in the build tree and in KESTROVA_SIM_LIBRARY_DIR
// (relative to the binary's folder) once installed, so an installed prefix keeps working
// wherever it is moved.
std::string nodeCounterPath()
{
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0)
        fail(std::string("cannot find myself: ") + strerror(errno));
    self[length] = '\0';
    std::string folder = dirname(self);
    const std::string candidates[] = {folder + "/" + NODE_COUNTER,
                                      folder + "/" KESTROVA_SIM_LIBRARY_DIR "/" + NODE_COUNTER};
    for (const std::string &candidate : candidates)
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    fail("missing " + candidates[1] + " (nor is it beside kestrova-sim)");
    return "";
}

// The preload of COMMAND: the node counter first, so that it sees the opens and closes that
// umockdev's preload then redirects into the test bed.
void setPreload()
{
    std::string preload = nodeCounterPath() + ":" + UMOCKDEV_PRELOAD;
    if (const char *existing = getenv("LD_PRELOAD"))
        if (existing[0] != '\0')
            preload = preload + ":" + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
}

// Writes one line per node, in bus order, from the events the node counter recorded.
void writeCounts(const std::string &path, const std::string &eventsPath,
                 const std::vector<SimDevice> &devices)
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
    for (const SimDevice &device : devices)
        fprintf(out, "dev=%s opens=%d closes=%d\n", device.node.c_str(),
                counts[device.node].first, counts[device.node].second);
    fclose(out);
}

volatile sig_atomic_t childPid;

void forwardSignal(int signal)
{
    if (childPid > 0)
        kill(childPid, signal);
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
        execvp(argv[0], argv.data());
        fprintf(stderr, "kestrova-sim: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    // The test bed must outlive COMMAND, so signals meant to stop it are passed on.
    childPid = child;
    signal(SIGINT, forwardSignal);
    signal(SIGTERM, forwardSignal);
    signal(SIGHUP, forwardSignal);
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
    SimOptions options;
    std::string error;
    if (!parseSimOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error))
        fail(error);
    if (options.help) {
        if (fputs(simUsage(), stdout) == EOF || fflush(stdout) != 0)
            fail(std::string("cannot write the help: ") + strerror(errno));
        return 0;
    }

    if (!options.logPath.empty()) {
        requestLog = fopen(options.logPath.c_str(), "w");
        if (requestLog == nullptr)
            fail("cannot write " + options.logPath + ": " + strerror(errno));
    }

    UMockdevTestbed *testbed = umockdev_testbed_new();
    char *rootDir = umockdev_testbed_get_root_dir(testbed);
    std::string root = rootDir;
    g_free(rootDir);

    std::vector<SimDevice> devices = busDevices(options, root);
    for (SimDevice &device : devices)
        addToTestbed(testbed, &device);
    if (!devices.empty())
        checkBusOrder(root, devices);

    std::string nodes;
    for (const SimDevice &device : devices)
        nodes += (nodes.empty() ? "" : " ") + device.node;
    setenv("KESTROVA_SIM_NODES", nodes.c_str(), 1);
    if (!options.countsPath.empty())
        writeCounts(options.countsPath, "", devices); // the nodes in bus order, none opened yet
    std::string eventsPath = root + "/node-events";
    setenv("KESTROVA_SIM_EVENTS", eventsPath.c_str(), 1);
    setPreload();
    int status = runCommand(options.command);

    if (!options.countsPath.empty())
        writeCounts(options.countsPath, eventsPath, devices);
    if (requestLog != nullptr)
        fclose(requestLog);
    g_object_unref(testbed); // removes the test bed's directory
    return status;
}
