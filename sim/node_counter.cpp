/*
 * Preloaded by kestrova-sim into COMMAND, ahead of umockdev's preload: counts every open and
 * close of a USB device node (/dev/bus/usb/BBB/DDD) as it happens, in the calling thread.
 *
 * umockdev itself reports a client connecting but not reliably one going away, so the
 * counts are taken here. Each open and close is appended as one line ("open BBB/DDD" or
 * "close BBB/DDD") to the file named by KESTROVA_SIM_EVENTS, from which kestrova-sim writes
 * its --counts file; the counts of the current process can also be asked for directly
 * through kestrova_sim_node_counts (find it with dlsym(RTLD_DEFAULT, ...)).
 *
 * It also refuses to open the nodes listed in KESTROVA_SIM_NO_OPEN (EACCES), the simulated
 * devices whose node cannot be opened, and to open those of KESTROVA_SIM_READ_ONLY for
 * writing (EACCES); on such a node opened for reading it refuses every usbfs request but
 * reaping URBs (EPERM), as the kernel does without write access. It says so on stderr when a
 * process is about to open more device nodes at once than umockdev's preload can hold: that
 * open aborts the process.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <mutex>

namespace {

const char NODE_PREFIX[] = "/dev/bus/usb/";
const int MAX_FDS = 4096;
const int MAX_NODES = 256;
const int NODE_NAME_SIZE = 8; // "BBB/DDD" and the terminator

struct NodeCounts {
    char node[NODE_NAME_SIZE];
    int opens;
    int closes;
};

std::mutex countLock;
NodeCounts nodes[MAX_NODES];
int nodeCount;
int nodeOfFd[MAX_FDS]; // index into nodes + 1, 0 for a descriptor that is not a device node
bool readOnlyFd[MAX_FDS]; // a descriptor of a KESTROVA_SIM_READ_ONLY node
int heldNodes; // descriptors of device nodes open in this process now

// umockdev's preload keeps the descriptors of emulated devices in a table of this size
// (FD_MAP_MAX); the open of one more aborts the process ("fd_map_add(): overflow").
const int UMOCKDEV_MAX_OPEN_NODES = 50;

using OpenFunction = int (*)(const char *, int, ...);
using OpenatFunction = int (*)(int, const char *, int, ...);
using CloseFunction = int (*)(int);
using IoctlFunction = int (*)(int, unsigned long, void *);

template <typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Appends one event line with a single write, so that lines of several processes never mix.
void appendEvent(const char *what, const char *node)
{
    const char *path = getenv("KESTROVA_SIM_EVENTS");
    if (path == nullptr)
        return;
    static OpenFunction realOpen = next<OpenFunction>("open");
    static CloseFunction realClose = next<CloseFunction>("close");
    int fd = realOpen(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[32];
    int length = snprintf(line, sizeof line, "%s %s\n", what, node);
    if (write(fd, line, static_cast<size_t>(length)) != length)
        fprintf(stderr, "kestrova-sim: cannot record an event in %s\n", path);
    realClose(fd);
}

int findNode(const char *node)
{
    for (int i = 0; i < nodeCount; i++)
        if (strcmp(nodes[i].node, node) == 0)
            return i;
    return -1;
}

// The device node that `path` names ("BBB/DDD"), or null for any other path.
const char *nodeOf(const char *path)
{
    if (strncmp(path, NODE_PREFIX, sizeof NODE_PREFIX - 1) != 0)
        return nullptr;
    const char *node = path + sizeof NODE_PREFIX - 1;
    return strlen(node) == NODE_NAME_SIZE - 1 ? node : nullptr; // not a bus directory
}

// Whether `node` ("BBB/DDD") is in the space-separated list of the environment variable.
bool listed(const char *variable, const char *node)
{
    const char *list = getenv(variable);
    if (node == nullptr || list == nullptr)
        return false;
    for (const char *entry = list; *entry != '\0'; entry++)
        if ((entry == list || entry[-1] == ' ') && strncmp(entry, node, NODE_NAME_SIZE - 1) == 0 &&
            (entry[NODE_NAME_SIZE - 1] == ' ' || entry[NODE_NAME_SIZE - 1] == '\0'))
            return true;
    return false;
}

bool isReadOnly(const char *node) { return listed("KESTROVA_SIM_READ_ONLY", node); }

// Whether the open of `path` with `flags` is refused; sets errno if so.
bool refusesOpen(const char *path, int flags)
{
    const char *node = nodeOf(path);
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (listed("KESTROVA_SIM_NO_OPEN", node) || (writing && isReadOnly(node))) {
        errno = EACCES;
        return true;
    }
    return false;
}

void noteOpen(const char *path, int fd)
{
    const char *node = nodeOf(path);
    if (fd < 0 || fd >= MAX_FDS || node == nullptr)
        return;
    std::lock_guard<std::mutex> guard(countLock);
    int index = findNode(node);
    if (index < 0) {
        if (nodeCount == MAX_NODES)
            return;
        index = nodeCount++;
        memcpy(nodes[index].node, node, NODE_NAME_SIZE);
    }
    nodes[index].opens++;
    nodeOfFd[fd] = index + 1;
    readOnlyFd[fd] = isReadOnly(node);
    heldNodes++;
    appendEvent("open", node);
}

void noteClose(int fd)
{
    if (fd < 0 || fd >= MAX_FDS)
        return;
    std::lock_guard<std::mutex> guard(countLock);
    int index = nodeOfFd[fd] - 1;
    if (index < 0)
        return;
    nodeOfFd[fd] = 0;
    readOnlyFd[fd] = false;
    heldNodes--;
    nodes[index].closes++;
    appendEvent("close", nodes[index].node);
}

// Whether fd is a descriptor of a KESTROVA_SIM_READ_ONLY node.
bool openedReadOnly(int fd)
{
    if (fd < 0 || fd >= MAX_FDS)
        return false;
    std::lock_guard<std::mutex> guard(countLock);
    return readOnlyFd[fd];
}

// One line before the open that umockdev's preload cannot take, so that its abort is explained.
void warnBeforeTooManyOpen(const char *path)
{
    if (nodeOf(path) == nullptr)
        return;
    std::lock_guard<std::mutex> guard(countLock);
    if (heldNodes < UMOCKDEV_MAX_OPEN_NODES)
        return;
    char line[192];
    int length = snprintf(line, sizeof line,
                          "kestrova-sim: this process holds %d device nodes open, the most that "
                          "umockdev allows; it aborts on opening one more\n",
                          heldNodes);
    if (write(STDERR_FILENO, line, static_cast<size_t>(length)) != length)
        return; // nowhere to say it
}

// Opens through the next definition of open or open64, passing on the mode argument that
// only some flags come with, and notes the descriptor.
int openAndNote(OpenFunction realOpen, const char *path, int flags, va_list arguments)
{
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
    if (refusesOpen(path, flags))
        return -1;
    warnBeforeTooManyOpen(path);
    int fd = realOpen(path, flags, mode);
    noteOpen(path, fd);
    return fd;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void kestrova_sim_node_counts(const char *node, int *opens,
                                                                     int *closes)
{
    std::lock_guard<std::mutex> guard(countLock);
    int index = findNode(node);
    *opens = index < 0 ? 0 : nodes[index].opens;
    *closes = index < 0 ? 0 : nodes[index].closes;
}

__attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    static OpenFunction realOpen = next<OpenFunction>("open");
    va_list arguments;
    va_start(arguments, flags);
    int fd = openAndNote(realOpen, path, flags, arguments);
    va_end(arguments);
    return fd;
}

// Programs built with _FILE_OFFSET_BITS=64 may call this name instead.
__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
    static OpenFunction realOpen = next<OpenFunction>("open64");
    va_list arguments;
    va_start(arguments, flags);
    int fd = openAndNote(realOpen, path, flags, arguments);
    va_end(arguments);
    return fd;
}

// Through openat only absolute paths can name a device node; noteOpen ignores the rest.
__attribute__((visibility("default"))) int openat(int dirfd, const char *path, int flags, ...)
{
    static OpenatFunction realOpenat = next<OpenatFunction>("openat");
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    if (refusesOpen(path, flags))
        return -1;
    warnBeforeTooManyOpen(path);
    int fd = realOpenat(dirfd, path, flags, mode);
    noteOpen(path, fd);
    return fd;
}

// Without write access usbfs takes no request but reaping URBs that were submitted before.
__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    static IoctlFunction realIoctl = next<IoctlFunction>("ioctl");
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (!reaping && openedReadOnly(fd)) {
        errno = EPERM;
        return -1;
    }
    return realIoctl(fd, request, argument);
}

__attribute__((visibility("default"))) int close(int fd)
{
    static CloseFunction realClose = next<CloseFunction>("close");
    noteClose(fd);
    return realClose(fd);
}

} // extern "C"
