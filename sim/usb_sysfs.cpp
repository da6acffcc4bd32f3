#include "usb_sysfs.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/utsname.h>

namespace {

// usbfs's character-device major: node BBB/DDD is minor (BBB - 1) * 128 + DDD - 1.
const int USB_DEVICE_MAJOR = 189;

const int LINUX_FOUNDATION = 0x1D6B;
const int ROOT_HUB_2_0 = 0x0002;
enum RootHubString { HUB_SERIAL = 1, HUB_PRODUCT = 2, HUB_MANUFACTURER = 3 };

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *pattern, ...)
{
    char text[128];
    va_list values;
    va_start(values, pattern);
    vsnprintf(text, sizeof text, pattern, values);
    va_end(values);
    return text;
}

int word(const std::vector<unsigned char> &bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8;
}

// Offsets in the device descriptor, then in the configuration descriptor that follows it,
// then in the first interface descriptor after that.
const size_t DEVICE = 0, CONFIG = 18, INTERFACE = 27;

std::string bcdDevice(const SysfsDevice &device)
{
    return format("%04x\n", word(device.descriptors, DEVICE + 12));
}

std::string product(const SysfsDevice &device)
{
    const std::vector<unsigned char> &d = device.descriptors;
    return format("%x/%x/", word(d, DEVICE + 8), word(d, DEVICE + 10)) +
           format("%x", word(d, DEVICE + 12));
}

std::string type(const std::vector<unsigned char> &d, size_t at)
{
    return format("%d/%d/%d", d[at], d[at + 1], d[at + 2]);
}

std::string modalias(const SysfsDevice &device)
{
    const std::vector<unsigned char> &d = device.descriptors;
    return format("usb:v%04Xp%04Xd%04X", word(d, DEVICE + 8), word(d, DEVICE + 10),
                  word(d, DEVICE + 12)) +
           format("dc%02Xdsc%02Xdp%02X", d[DEVICE + 4], d[DEVICE + 5], d[DEVICE + 6]) +
           format("ic%02Xisc%02Xip%02X", d[INTERFACE + 5], d[INTERFACE + 6], d[INTERFACE + 7]) +
           format("in%02X", d[INTERFACE + 2]);
}

// The kernel's release, "6.1.0-18-amd64", as its root hubs name themselves.
std::string kernelRelease()
{
    struct utsname names;
    return uname(&names) == 0 ? names.release : "6.1.0";
}

} // namespace

std::vector<SysfsAttribute> deviceAttributes(const SysfsDevice &device)
{
    const std::vector<unsigned char> &d = device.descriptors;
    const bool configured = device.configuration != 0;
    auto active = [&](const std::string &value) { return configured ? value : std::string(); };
    int minor = (device.busnum - 1) * 128 + device.devnum - 1;
    std::vector<SysfsAttribute> attributes = {
        {"bDeviceClass", format("%02x\n", d[DEVICE + 4])},
        {"bDeviceSubClass", format("%02x\n", d[DEVICE + 5])},
        {"bDeviceProtocol", format("%02x\n", d[DEVICE + 6])},
        {"bMaxPacketSize0", format("%d\n", d[DEVICE + 7])},
        {"bcdDevice", bcdDevice(device)},
        {"bNumConfigurations", format("%d\n", d[DEVICE + 17])},
        {"version", format("%2x.%02x\n", d[DEVICE + 3], d[DEVICE + 2])},
        {"speed", format("%d\n", device.speedMbps)},
        {"rx_lanes", "1\n"},
        {"tx_lanes", "1\n"},
        {"devpath", device.devpath + "\n"},
        {"maxchild", format("%d\n", device.maxchild)},
        {"quirks", "0x0\n"},
        {"avoid_reset_quirk", "0\n"},
        {"authorized", "1\n"},
        {"removable", std::string(device.removable) + "\n"},
        {"ltm_capable", "no\n"},
        {"urbnum", "0\n"},
        {"dev", format("%d:%d\n", USB_DEVICE_MAJOR, minor)},
        // The active configuration's: empty when there is none.
        {"configuration", ""}, // the board has no configuration string
        {"bConfigurationValue", active(format("%u\n", d[CONFIG + 5]))},
        {"bNumInterfaces", active(format("%2d\n", d[CONFIG + 4]))},
        {"bmAttributes", active(format("%2x\n", d[CONFIG + 7]))},
        {"bMaxPower", active(format("%dmA\n", d[CONFIG + 8] * 2))},
    };
    if (device.maxchild > 0) {
        attributes.push_back({"authorized_default", "1\n"});
        attributes.push_back({"interface_authorized_default", "1\n"});
    }
    return attributes;
}

std::vector<std::string> deviceUevent(const SysfsDevice &device)
{
    int minor = (device.busnum - 1) * 128 + device.devnum - 1;
    return {format("MAJOR=%d", USB_DEVICE_MAJOR),
            format("MINOR=%d", minor),
            format("DEVNAME=bus/usb/%03d/%03d", device.busnum, device.devnum),
            "DRIVER=usb",
            "PRODUCT=" + product(device),
            "TYPE=" + type(device.descriptors, DEVICE + 4),
            format("BUSNUM=%03d", device.busnum),
            format("DEVNUM=%03d", device.devnum)};
}

std::string interfaceName(const SysfsDevice &device)
{
    // A root hub's interfaces are named after bus and port 0: usb1 has 1-0:1.0.
    std::string name = device.maxchild > 0 && device.devpath == "0"
                           ? std::to_string(device.busnum) + "-0"
                           : device.name;
    return name +
           format(":%d.%d", device.descriptors[CONFIG + 5], device.descriptors[INTERFACE + 2]);
}

std::vector<SysfsAttribute> interfaceAttributes(const SysfsDevice &device)
{
    const std::vector<unsigned char> &d = device.descriptors;
    return {
        {"bInterfaceNumber", format("%02x\n", d[INTERFACE + 2])},
        {"bAlternateSetting", format("%2d\n", d[INTERFACE + 3])},
        {"bNumEndpoints", format("%02x\n", d[INTERFACE + 4])},
        {"bInterfaceClass", format("%02x\n", d[INTERFACE + 5])},
        {"bInterfaceSubClass", format("%02x\n", d[INTERFACE + 6])},
        {"bInterfaceProtocol", format("%02x\n", d[INTERFACE + 7])},
        {"modalias", modalias(device) + "\n"},
        {"supports_autosuspend", "1\n"},
        {"authorized", "1\n"},
    };
}

std::vector<std::string> interfaceUevent(const SysfsDevice &device)
{
    std::vector<std::string> lines = {
        "PRODUCT=" + product(device), "TYPE=" + type(device.descriptors, DEVICE + 4),
        "INTERFACE=" + type(device.descriptors, INTERFACE + 5), "MODALIAS=" + modalias(device)};
    if (device.maxchild > 0)
        lines.insert(lines.begin(), "DRIVER=hub");
    return lines;
}

std::vector<SysfsEndpoint> interfaceEndpoints(const SysfsDevice &device)
{
    static const char *const types[] = {"Control", "Isoc", "Bulk", "Interrupt"};
    const std::vector<unsigned char> &d = device.descriptors;
    const int speedFull = device.speedMbps <= 12;
    std::vector<SysfsEndpoint> endpoints;
    for (size_t at = INTERFACE + d[INTERFACE]; at + 7 <= d.size() && d[at] >= 2; at += d[at]) {
        if (d[at + 1] != 5) // ENDPOINT
            continue;
        int address = d[at + 2], attributes = d[at + 3], interval = d[at + 6];
        int type = attributes & 3;
        // bInterval in frames at full speed, as 2^(n-1) microframes at high speed (periodic).
        int us =
            speedFull || type == 0 || type == 2 ? interval * 1000 : (1 << (interval - 1)) * 125;
        std::string period = us % 1000 == 0 ? format("%dms\n", us / 1000) : format("%dus\n", us);
        endpoints.push_back({format("ep_%02x", address),
                             {{"bLength", format("%02x\n", d[at])},
                              {"bEndpointAddress", format("%02x\n", address)},
                              {"bmAttributes", format("%02x\n", attributes)},
                              {"bInterval", format("%02x\n", interval)},
                              {"wMaxPacketSize", format("%04x\n", word(d, at + 4))},
                              {"interval", period},
                              {"type", std::string(types[type]) + "\n"},
                              {"direction", address & 0x80 ? "in\n" : "out\n"}}});
    }
    return endpoints;
}

std::vector<unsigned char> rootHubDescriptors()
{
    std::string release = kernelRelease();
    int major = 0, minor = 0;
    sscanf(release.c_str(), "%d.%d", &major, &minor);
    auto bcd = [](int n) { return static_cast<unsigned char>((n / 10 % 10) << 4 | n % 10); };
    return {// device: USB 2.0, hub class with a single transaction translator, 64-byte ep 0
            18, 1, 0x00, 0x02, 9, 0, 1, 64, LINUX_FOUNDATION & 0xFF, LINUX_FOUNDATION >> 8,
            ROOT_HUB_2_0, 0, bcd(minor), bcd(major), HUB_MANUFACTURER, HUB_PRODUCT, HUB_SERIAL, 1,
            // configuration 1: self-powered, remote wakeup, no power drawn from the bus
            9, 2, 25, 0, 1, 1, 0, 0xE0, 0,
            // interface 0: the hub class, one endpoint
            9, 4, 0, 0, 1, 9, 0, 0, 0,
            // endpoint 0x81: interrupt IN, the port change bitmap, every 256 ms
            7, 5, 0x81, 3, 4, 0, 12};
}

std::string rootHubManufacturer() { return "Linux " + kernelRelease() + " xhci-hcd"; }
const char *rootHubProduct() { return "xHCI Host Controller"; }
const char *rootHubSerial() { return "0000:00:14.0"; }
