// kestrova doctor on Linux: the libraries mapped into this process, the devices with the
// board's IDs as the kernel shows them in sysfs (not only those libusb 0.1 lists: it hides a
// device whose node it cannot open), each node's owner, group and mode and whether this
// user can open it, the udev rule and the plugdev group.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "doctor_checks.h"
#include "number_text.h"

namespace {

const char ruleName[] = "60-kestrova-daq.rules";
const char ruleGroup[] = "plugdev";
const mode_t ruleMode = 0660;

// Where udev reads rules from, the first one winning for a file name found in several.
const char *const ruleFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                   "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                   "/lib/udev/rules.d"};

const char sysfsDevices[] = "/sys/bus/usb/devices";

std::string fileName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The files mapped into this process whose names start with one of the libraries' names.
std::vector<std::string> mappedLibraries()
{
    std::vector<std::string> paths;
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return paths;
    char line[4096];
    while (fgets(line, sizeof line, maps) != nullptr) {
        char *path = strchr(line, '/');
        if (path == nullptr)
            continue;
        path[strcspn(path, "\n")] = '\0';
        std::string name = fileName(path);
        bool ours = startsWith(name, "libKestrovaDAQ") || startsWith(name, "libKestrovaBoard") ||
                    startsWith(name, "libusb");
        if (ours && std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    }
    fclose(maps);
    return paths;
}

void checkLibraries()
{
    if (getenv("KESTROVA_SIM_NODES") != nullptr)
        reportCheck(Verdict::Ok, "simulator",
                    "running under kestrova-sim: the USB devices below are simulated ones");
    std::vector<std::string> paths = mappedLibraries();
    if (paths.empty()) {
        reportCheck(Verdict::Warning, "libraries", "cannot read /proc/self/maps");
        return;
    }
    bool libusb01 = false;
    bool libusb10 = false;
    for (const std::string &path : paths) {
        std::string name = fileName(path);
        libusb01 = libusb01 || startsWith(name, "libusb-0.1");
        libusb10 = libusb10 || startsWith(name, "libusb-1.0");
        reportCheck(Verdict::Ok, ("library " + name.substr(0, name.find(".so"))).c_str(),
                    printable(path));
    }
    if (!libusb01) {
        reportCheck(Verdict::Problem, "libusb",
                    "no libusb 0.1 library is loaded: install libusb 0.1 (Debian: libusb-0.1-4)");
        return;
    }
    // The file name carries the version of the library's interface (libusb-0.1.so.4.4.4 for
    // 0.1.12); libusb-compat is the same interface on libusb-1.0, whose version it can give.
    std::string version = "libusb 0.1";
    for (const std::string &path : paths) {
        char *real = realpath(path.c_str(), nullptr);
        std::string name = fileName(real != nullptr ? real : path);
        free(real);
        if (startsWith(name, "libusb-0.1"))
            version += " (" + name + ")";
    }
    struct OneVersion {
        unsigned short major, minor, micro, nano;
    };
    using VersionFunction = const OneVersion *(*)();
    auto versionOf = reinterpret_cast<VersionFunction>(dlsym(RTLD_DEFAULT, "libusb_get_version"));
    if (libusb10 && versionOf != nullptr) {
        const OneVersion *v = versionOf();
        version += ", libusb-compat on libusb " + std::to_string(v->major) + "." +
                   std::to_string(v->minor) + "." + std::to_string(v->micro);
    }
    reportCheck(Verdict::Ok, "libusb", version);
}

std::string readAttribute(const std::string &folder, const char *name, bool *present)
{
    std::string path = folder + "/" + name;
    FILE *file = fopen(path.c_str(), "r");
    *present = file != nullptr;
    if (file == nullptr)
        return "";
    char text[512] = "";
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
    return text;
}

// A 16-bit number of sysfs (an ID, a bus or device number) in `base`; *ok turns false when it
// is missing or no such number.
int attributeNumber(const std::string &folder, const char *name, int base, bool *ok)
{
    bool present = false;
    std::string text = readAttribute(folder, name, &present);
    int value = 0;
    *ok = *ok && present && parseDigits(text.c_str(), base, 0xFFFF, &value);
    return value;
}

struct RuleState {
    std::string folder; // where the rule is installed, empty when it is not
};

RuleState checkRule()
{
    RuleState state;
    for (const char *folder : ruleFolders) {
        std::string path = std::string(folder) + "/" + ruleName;
        if (access(path.c_str(), F_OK) == 0) {
            state.folder = folder;
            break;
        }
    }
    if (state.folder.empty())
        reportCheck(Verdict::Warning, "udev rule",
                    std::string(ruleName) +
                        " is not installed (looked in /etc/udev/rules.d, /run/udev/rules.d, "
                        "/usr/local/lib/udev/rules.d, /usr/lib/udev/rules.d, /lib/udev/rules.d), "
                        "so only root can open the board: install it (the kestrova-tools "
                        "package does; from the source: sudo cp packaging/linux/" +
                        ruleName +
                        " /etc/udev/rules.d/), then sudo udevadm control --reload && sudo "
                        "udevadm trigger");
    else
        reportCheck(Verdict::Ok, "udev rule",
                    std::string(ruleName) + " installed in " + state.folder);
    return state;
}

enum class Membership { Root, Member, AddedNotActive, NotMember, NoGroup };

Membership checkGroup(std::string *user)
{
    struct passwd *account = getpwuid(geteuid());
    *user = account != nullptr ? account->pw_name : std::to_string(geteuid());
    if (geteuid() == 0) {
        reportCheck(Verdict::Ok, "group",
                    "running as root, which the nodes' owner, group and mode do not limit");
        return Membership::Root;
    }
    struct group *entry = getgrnam(ruleGroup);
    if (entry == nullptr) {
        reportCheck(Verdict::Warning, "group",
                    "this system has no group plugdev, which the udev rule gives the board to: "
                    "sudo groupadd plugdev && sudo usermod -aG plugdev " +
                        unquoted(*user) + ", then log out and in again");
        return Membership::NoGroup;
    }
    gid_t wanted = entry->gr_gid;
    bool listed = false;
    for (char **member = entry->gr_mem; *member != nullptr; member++)
        listed = listed || *user == *member;
    if (account != nullptr && account->pw_gid == wanted)
        listed = true;
    gid_t groups[256];
    int count = getgroups(256, groups);
    bool active = getegid() == wanted;
    for (int i = 0; i < count; i++)
        active = active || groups[i] == wanted;
    if (active) {
        reportCheck(Verdict::Ok, "group", "user " + printable(*user) + " is in plugdev");
        return Membership::Member;
    }
    if (listed) {
        reportCheck(Verdict::Warning, "group",
                    "user " + printable(*user) +
                        " was added to plugdev, but this login session started before: log "
                        "out and in again (or run newgrp plugdev)");
        return Membership::AddedNotActive;
    }
    reportCheck(Verdict::Warning, "group",
                "user " + printable(*user) +
                    " is not in plugdev, which the udev rule gives the board to: sudo usermod "
                    "-aG plugdev " +
                    unquoted(*user) +
                    ", then log out and in again (at the machine's own seat the rule's uaccess "
                    "tag gives access without it)");
    return Membership::NotMember;
}

std::string accountName(uid_t uid)
{
    struct passwd *account = getpwuid(uid);
    return account != nullptr ? account->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    struct group *entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// What to do when root may not open a node (`path`, empty when none is known) for writing:
// the node's owner, group and mode do not limit root, so what refuses it is above them.
// Without write access the node could still be read (`readable`), which nodev would prevent.
std::string rootAdvice(const std::string &path, bool readable)
{
    std::string node = path.empty() ? "/dev/bus/usb/BBB/DDD" : path;
    std::string advice = "root is refused as well, so the node's owner, group and mode are not "
                         "the cause: look for what restricts root here: a container's device "
                         "rules (";
    advice += readable ? "they let it read the node only; pass it in read-write: docker run "
                         "--device=" +
                             node + ":rw"
                       : "pass the node in: docker run --device=" + node;
    advice += "), a security module (SELinux, AppArmor: see the audit log)";
    if (!readable)
        advice += ", or /dev mounted nodev";
    return advice;
}

// What to do about a node this user cannot open for writing, from the rule and the group
// found; `node` is its status and `path` its name when a node is known.
std::string accessAdvice(const RuleState &rule, Membership membership, const std::string &user,
                         const struct stat *node, const std::string &path, bool readable)
{
    if (membership == Membership::Root)
        return rootAdvice(path, readable);
    if (rule.folder.empty())
        return "install the udev rule (see the udev rule line above)";
    bool ruleApplied = node != nullptr && groupName(node->st_gid) == ruleGroup &&
                       (node->st_mode & ruleMode) == ruleMode;
    if (node != nullptr && !ruleApplied)
        return "the udev rule has not been applied to this node: sudo udevadm control --reload "
               "&& sudo udevadm trigger, or unplug the board and plug it in again (the rule "
               "leaves a device with other strings alone)";
    switch (membership) {
    case Membership::NotMember:
    case Membership::NoGroup:
        return "join plugdev: sudo usermod -aG plugdev " + unquoted(user) +
               ", then log out and in again";
    case Membership::AddedNotActive:
        return "log out and in again, so that this session is in plugdev";
    default:
        return "the node's owner, group and mode do not let this user open it: ask the "
               "administrator";
    }
}

std::string modeText(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Every device folder of sysfs with the board's IDs, in bus order.
std::vector<std::string> boardFolders(bool *known)
{
    std::vector<std::string> folders;
    DIR *dir = opendir(sysfsDevices);
    // Without a USB bus at all (usbcore not loaded) sysfs has no folder for it.
    *known = dir != nullptr || (errno == ENOENT && access("/sys/bus", F_OK) == 0);
    if (dir == nullptr)
        return folders;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || strchr(entry->d_name, ':') != nullptr)
            continue; // interfaces have a colon in their names
        std::string folder = std::string(sysfsDevices) + "/" + entry->d_name;
        bool ok = true;
        int vendor = attributeNumber(folder, "idVendor", 16, &ok);
        int product = attributeNumber(folder, "idProduct", 16, &ok);
        if (ok && vendor == KESTROVA_VENDOR_ID && product == KESTROVA_PRODUCT_ID)
            folders.push_back(folder);
    }
    closedir(dir);
    std::sort(folders.begin(), folders.end());
    return folders;
}

void checkDevice(const std::string &folder, const RuleState &rule, Membership membership,
                 const std::string &user, SystemView *view)
{
    bool ok = true;
    int bus = attributeNumber(folder, "busnum", 10, &ok);
    int number = attributeNumber(folder, "devnum", 10, &ok);
    std::string sysName = fileName(folder);
    if (!ok || bus > 999 || number > 999) {
        reportCheck(Verdict::Warning, ("device " + sysName).c_str(),
                    "sysfs gives no bus and device number for it");
        return;
    }
    char location[32]; // "BBB/DDD", room for any int the compiler sees
    snprintf(location, sizeof location, "%03d/%03d", bus, number);
    SystemDevice device;
    device.location = location;
    bool hasManufacturer = false;
    bool hasProduct = false;
    bool hasSerial = false;
    device.manufacturer = readAttribute(folder, "manufacturer", &hasManufacturer);
    device.product = readAttribute(folder, "product", &hasProduct);
    std::string serial = readAttribute(folder, "serial", &hasSerial);
    device.stringsKnown = hasManufacturer && hasProduct;

    std::string what = "16c0:05dc";
    if (device.stringsKnown)
        what += " " + printable(device.manufacturer) + " " + printable(device.product);
    if (hasSerial)
        what += " serial " + printable(serial);
    std::string node = "/dev/bus/usb/" + device.location;
    std::string check = "device " + device.location;
    struct stat status;
    if (stat(node.c_str(), &status) != 0) {
        int error = errno;
        reportCheck(Verdict::Problem, check.c_str(),
                    what + ": its node " + node + " is missing (" + strerror(error) +
                        "): /dev must be the kernel's devtmpfs (in a container, pass "
                        "/dev/bus/usb in)");
        device.reported = true;
        view->devices.push_back(device);
        return;
    }
    what += ", node " + node + " owner " + unquoted(accountName(status.st_uid)) + " group " +
            unquoted(groupName(status.st_gid)) + " mode " + modeText(status.st_mode);
    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    int error = errno;
    bool denied = fd < 0 && (error == EACCES || error == EPERM);
    // libusb 0.1 falls back to reading a node it may not write: it then lists the device, but
    // the kernel refuses it every request (EPERM).
    int readFd = denied ? open(node.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    bool readable = readFd >= 0;
    if (readable)
        close(readFd);
    if (fd >= 0) {
        close(fd);
        device.canOpen = true;
        reportCheck(Verdict::Ok, check.c_str(), what + ": this user can open it");
    } else if (isOtherDevice(device)) {
        device.reported = true;
        reportCheck(Verdict::Warning, check.c_str(),
                    what + ": this user cannot open it (" + strerror(error) +
                        "); its strings are not the board's, so it is another device on the "
                        "shared ID, which the udev rule leaves alone");
    } else {
        std::string advice = denied ? accessAdvice(rule, membership, user, &status, node, readable)
                                    : "unplug the board and plug it in again";
        if (view->accessAdvice.empty())
            view->accessAdvice = advice;
        device.reported = true;
        std::string finding =
            readable ? "this user can read it but not write it (" + std::string(strerror(error)) +
                           "), so libusb lists the board but may not send it "
                           "requests: "
                     : "this user cannot open it (" + std::string(strerror(error)) + "): ";
        reportCheck(Verdict::Problem, check.c_str(), what + ": " + finding + advice);
    }
    view->devices.push_back(device);
}

} // namespace

void checkPlatform(SystemView *view)
{
    checkLibraries();
    RuleState rule = checkRule();
    std::string user;
    Membership membership = checkGroup(&user);
    std::vector<std::string> folders = boardFolders(&view->known);
    if (!view->known)
        reportCheck(Verdict::Warning, "devices",
                    std::string("cannot read ") + sysfsDevices +
                        ", so only the devices libusb lists are known");
    // checkDevice keeps the advice for the first node this user cannot open; without one,
    // the advice follows from the rule and the group alone.
    for (const std::string &folder : folders)
        checkDevice(folder, rule, membership, user, view);
    if (view->accessAdvice.empty())
        view->accessAdvice = accessAdvice(rule, membership, user, nullptr, "", false);
    std::sort(view->devices.begin(), view->devices.end(),
              [](const SystemDevice &a, const SystemDevice &b) { return a.location < b.location; });
}

std::string noDeviceAdvice()
{
    return "plug the board in (a cable that carries data; a hub with its own power), and "
           "check that the kernel sees it (dmesg, lsusb); in a virtual machine or container, "
           "pass the device through";
}
