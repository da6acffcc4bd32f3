/*
 * A USB device as Linux shows it in sysfs, worked out from its descriptors: the attributes of
 * the device's folder (1-1), of its interface's folder (1-1:1.0) and their uevent lines, in
 * the kernel's formats (drivers/usb/core/sysfs.c and its documentation, ABI
 * sysfs-bus-usb), and the root hub's descriptors and strings.
 */
#ifndef KESTROVA_USB_SYSFS_H
#define KESTROVA_USB_SYSFS_H

#include <string>
#include <vector>

struct SysfsAttribute {
    std::string name;
    std::string value; // the file's content, newline included
};

// What sysfs shows of one device besides its descriptors.
struct SysfsDevice {
    std::vector<unsigned char> descriptors; // device descriptor, then the configuration set
    std::string name; // "1-1", or "usb1" for the root hub
    std::string devpath; // "1" for 1-1, "0" for the root hub
    int busnum;
    int devnum;
    int speedMbps; // 12 for a full-speed device, 480 for a USB 2.0 root hub
    int maxchild; // ports of a hub, 0 for another device
    int configuration; // 0: not configured
    const char *removable; // "removable", "fixed" or "unknown"
};

// The attributes of the device's folder that hold no string descriptor: those of the active
// configuration are empty when it has none, as the kernel shows them.
std::vector<SysfsAttribute> deviceAttributes(const SysfsDevice &device);

// The lines of the device's uevent after SUBSYSTEM and DEVTYPE: MAJOR, MINOR, DEVNAME, PRODUCT,
// TYPE, BUSNUM, DEVNUM ("NAME=VALUE" each).
std::vector<std::string> deviceUevent(const SysfsDevice &device);

// The folder name of interface 0 of configuration 1 ("1-1:1.0"), its attributes and its
// uevent lines after SUBSYSTEM and DEVTYPE.
std::string interfaceName(const SysfsDevice &device);
std::vector<SysfsAttribute> interfaceAttributes(const SysfsDevice &device);
std::vector<std::string> interfaceUevent(const SysfsDevice &device);

// The endpoint folders of interface 0 ("ep_81" ...) and their attributes, one per endpoint
// descriptor after the interface descriptor.
struct SysfsEndpoint {
    std::string name;
    std::vector<SysfsAttribute> attributes;
};
std::vector<SysfsEndpoint> interfaceEndpoints(const SysfsDevice &device);

// The root hub every bus starts with: a USB 2.0 root hub of an xHCI controller, as Linux
// describes its own (1d6b:0002, the running kernel's release in its strings and bcdDevice).
std::vector<unsigned char> rootHubDescriptors(); // device descriptor, then the configuration set
std::string rootHubManufacturer(); // "Linux RELEASE xhci-hcd"
const char *rootHubProduct();
const char *rootHubSerial();

#endif // KESTROVA_USB_SYSFS_H
