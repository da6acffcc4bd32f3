/*
 * Plays the libusb 0.1 API in memory, so that code written against it can run without hardware. A
 * test builds buses and devices with the standin functions, and the usb_ entry points then walk,
 * open and query those records. A transfer is logged, waits outside the lock if a delay is set,
 * and is answered from the device's script and its simulated board. One mutex guards the shared
 * state, but the bus and device lists are handed out as plain pointers. Plugs and unplugs reach
 * those lists only when usb_find_busses runs.
 */
#include "usb_standin.h"

#include "device_answer.h" // what kestrova-sim's devices answer, faults included

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

// `device` is an index into `entries`. Closing clears `open` but leaves the object in `handles`,
// so a second close or a late transfer finds a valid object and gets EBADF.
struct usb_dev_handle {
    int device;
    bool open;
    // Replugging the device does not clear this: the old handle keeps failing with ENODEV and a
    // new usb_open is needed.
    bool dead = false; // its device was unplugged while it was open
};

namespace {

// An Entry must stay at its address: `node` is linked into its bus's list, and `node.dev` points
// back at the Entry for usb_open.
struct Entry {
    int index = 0;
    struct usb_device node {};
    StandinDevice script;
    bool plugged = true;
    bool listed = true; // in its bus's device list: follows `plugged` at the next rescan
};

// Recursive because standinSetTransferFault calls standinDevice while already holding it.
std::recursive_mutex standinMutex;
std::deque<usb_bus> buses; // deques keep element addresses stable as they grow
std::deque<Entry> entries;
std::deque<usb_dev_handle> handles; // never freed before a reset, so a stale handle is caught
std::vector<StandinRequest> requests;
std::vector<int> opensPerDevice;
StandinCounts counts{};
std::vector<int> pendingPlugs; // devices unplugged or plugged in since the last rescan, in order
int transferDelayMicros = 0;
int rescanDelayMicros = 0;
char lastError[128] = "no error";

using Lock = std::lock_guard<std::recursive_mutex>;

// Counts a call in `now` while it is under way, and the most ever under way at once in `most`.
struct UnderWay {
    // A reference into `counts`, so the destructor lowers the same counter that the constructor
    // raised, on whichever path the call returns.
    int &now;
    UnderWay(int &now, int &most) : now(now)
    {
        Lock lock(standinMutex);
        // Raising the counter and comparing it with the peak happen under one lock, so two calls
        // that start together cannot miss a peak of 2.
        if (++now > most)
            most = now;
    }
    ~UnderWay()
    {
        Lock lock(standinMutex);
        now--;
    }
};

// On Windows in whole milliseconds, rounded up: MinGW's sleep_for rounds a shorter wait down
// to none.
void sleepMicros(int micros)
{
    if (micros <= 0)
        return;
#if defined(_WIN32)
    // For example, 1 microsecond gives 1000 / 1000 = 1 ms, and 1500 give 2499 / 1000 = 2 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds((micros + 999) / 1000));
#else
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
#endif
}

// Index of the string in the descriptor table (1 manufacturer, 2 product, 3 serial), or 0.
int stringIndex(const StandinDevice &device, StandinString which)
{
    // The positions are fixed, not packed: a device with only a product string reports 0, 2, 0.
    // Index 0 in a USB device descriptor means that there is no such string.
    switch (which) {
    case STANDIN_MANUFACTURER:
        return device.manufacturer != nullptr ? 1 : 0;
    case STANDIN_PRODUCT:
        return device.product != nullptr ? 2 : 0;
    case STANDIN_SERIAL:
        return device.serial != nullptr ? 3 : 0;
    }
    return 0;
}

// The string behind a descriptor index and its StandinString bit; nullptr when there is none.
const char *stringAt(const StandinDevice &device, int index, int *which)
{
    const char *texts[] = {device.manufacturer, device.product, device.serial};
    const int bits[] = {STANDIN_MANUFACTURER, STANDIN_PRODUCT, STANDIN_SERIAL};
    // `which` is written only when a string is found, so callers set it to 0 beforehand.
    if (index < 1 || index > 3 || texts[index - 1] == nullptr)
        return nullptr;
    *which = bits[index - 1];
    return texts[index - 1];
}

// Takes a positive errno, keeps the text for usb_strerror and returns the negated errno, so a
// caller can fail in a single return statement.
int fail(int error, const char *text)
{
    snprintf(lastError, sizeof lastError, "%s", text);
    return -error;
}

// Gives null for a null or closed handle, but still the entry for a dead one; callers test `dead`
// themselves to answer ENODEV rather than EBADF.
Entry *entryOf(usb_dev_handle *handle)
{
    if (handle == nullptr || !handle->open)
        return nullptr;
    return &entries[handle->device];
}

// The end of a bus's device list, where a device is added.
struct usb_device **lastLink(usb_bus &bus, struct usb_device **previous)
{
    // Walking the links rather than the nodes lets an empty list need no special case: the result
    // is then the bus's own `devices` field, and `previous` is null.
    struct usb_device **link = &bus.devices;
    *previous = nullptr;
    while (*link != nullptr) {
        *previous = *link;
        link = &(*link)->next;
    }
    return link;
}

// Cuts the reply to the room the caller offers and returns the bytes copied: an 18-byte reply into
// a size of 4 copies and returns 4.
int copyReply(const unsigned char *data, int length, char *bytes, int size)
{
    int n = length < size ? length : size;
    if (n > 0) // an empty reply may come with no data pointer at all
        memcpy(bytes, data, n);
    return n;
}

// A device of kestrova-sim with the stand-in device's strings and its transfer fault, which
// is one of kestrova-sim's (TransferFault). `request` is the vendor request being answered.
DeviceSettings simulatedDevice(const StandinDevice &device, int request)
{
    // Built anew for each answer, so a change to the device's script takes effect at the next
    // transfer.
    DeviceSettings settings;
    settings.manufacturer = device.manufacturer != nullptr ? device.manufacturer : "";
    settings.product = device.product != nullptr ? device.product : "";
    if (device.serial != nullptr)
        settings.serial = device.serial;
    switch (device.transferFault) {
    case TransferFault::Fail:
        settings.fault = Fault::StallVendor;
        break;
    case TransferFault::Empty:
        settings.fault = Fault::ReplyLength;
        settings.faultValue = 0;
        break;
    case TransferFault::TimeOut:
        // Naming just the current request code as unanswered is enough, because these settings
        // serve a single answer.
        settings.unansweredRequests = {request};
        break;
    // For vendor requests usb_control_msg returns these two errors before it gets here. A string
    // request does get here, and is answered without a fault.
    case TransferFault::Shutdown: // kestrova-sim's --fault errno=ESHUTDOWN is the bus's own
    case TransferFault::OutOfMemory:
    case TransferFault::None:
        break;
    }
    return settings;
}

// The device's answer, as kestrova-sim's device_answer gives it, copied to `bytes`.
int answer(StandinDevice &device, const SetupPacket &setup, char *bytes, const char *failure)
{
    // The board is passed by address from the device's script, so its state lasts from one
    // transfer to the next although the settings do not.
    ControlAnswer answer =
        answerControl(simulatedDevice(device, setup.bRequest), &device.board, setup);
    if (answer.never)
        return fail(STANDIN_TIMED_OUT, "stand-in: error sending control message: timed out");
    // The result is already a negated errno and fail() negates again, so the sign is flipped
    // first: -32 goes in as 32 and comes back as -32.
    if (answer.result < 0)
        return fail(-answer.result, failure);
    return copyReply(answer.data.data(), static_cast<int>(answer.data.size()), bytes,
                     setup.wLength);
}

// The stand-in's own string scripting (a raw reply, a failing or absent string) comes first;
// a string it leaves alone is answered as kestrova-sim's devices answer it.
int stringDescriptor(StandinDevice &device, const SetupPacket &setup, char *bytes)
{
    // A raw descriptor answers whichever string index was asked for, and takes precedence over
    // `failQueries`.
    if (device.rawDescriptor)
        return copyReply(device.rawDescriptor->data(),
                         static_cast<int>(device.rawDescriptor->size()), bytes, setup.wLength);
    // The low byte of wValue is the string index: 0x0302 asks for string 2, the product. Index 0
    // asks for the language list, which has no text of its own, so it skips the check below.
    int index = setup.wValue & 0xFF;
    int which = 0;
    if (index != 0 && (stringAt(device, index, &which) == nullptr || (device.failQueries & which)))
        return fail(EPIPE, "stand-in: string descriptor stalled");
    return answer(device, setup, bytes, "stand-in: string descriptor stalled");
}

} // namespace

// Destroys the buses, device nodes and handles that earlier calls gave out, so no library call may
// be under way and none of those pointers may be used afterwards.
void standinReset()
{
    Lock lock(standinMutex);
    buses.clear();
    entries.clear();
    handles.clear();
    requests.clear();
    opensPerDevice.clear();
    pendingPlugs.clear();
    counts = StandinCounts{};
    transferDelayMicros = 0;
    rescanDelayMicros = 0;
    snprintf(lastError, sizeof lastError, "no error");
}

// Returns an index counted from 0, while the directory name counts from 1: the first bus is "001"
// and has index 0.
int standinAddBus()
{
    Lock lock(standinMutex);
    buses.emplace_back();
    usb_bus &bus = buses.back();
    snprintf(bus.dirname, sizeof bus.dirname, "%03zu", buses.size());
    if (buses.size() > 1) {
        usb_bus &previous = buses[buses.size() - 2];
        previous.next = &bus;
        bus.prev = &previous;
    }
    return static_cast<int>(buses.size()) - 1;
}

void standinNameBus(int busNumber, const char *name)
{
    Lock lock(standinMutex);
    usb_bus &bus = buses.at(busNumber);
    snprintf(bus.dirname, sizeof bus.dirname, "%s", name);
}

// The device appears in its bus's list at once, without a rescan, unlike one that is replugged.
// Device numbers run across all buses: the first device on a second bus follows the last one added
// to the first.
int standinAddDevice(int busNumber, const StandinDevice &device)
{
    Lock lock(standinMutex);
    usb_bus &bus = buses.at(busNumber);
    entries.emplace_back();
    Entry &entry = entries.back();
    // This copies the script but only the pointers to its strings, so the texts must outlive the
    // device. Later changes to the script go through standinDevice.
    entry.script = device;
    boardReset(&entry.script.board);
    int index = static_cast<int>(entries.size()) - 1;
    entry.index = index;
    opensPerDevice.push_back(0);

    struct usb_device &node = entry.node;
    snprintf(node.filename, sizeof node.filename, "%03d", index + 1);
    node.bus = &bus;
    node.devnum = static_cast<unsigned char>(index + 1);
    node.descriptor.bLength = USB_DT_DEVICE_SIZE;
    node.descriptor.bDescriptorType = USB_DT_DEVICE;
    node.descriptor.idVendor = device.idVendor;
    node.descriptor.idProduct = device.idProduct;
    // Scripted indexes may disagree with the strings the device has; an index without a string
    // stalls when it is queried.
    if (device.stringIndexes) {
        node.descriptor.iManufacturer = (*device.stringIndexes)[0];
        node.descriptor.iProduct = (*device.stringIndexes)[1];
        node.descriptor.iSerialNumber = (*device.stringIndexes)[2];
    } else {
        node.descriptor.iManufacturer =
            static_cast<unsigned char>(stringIndex(device, STANDIN_MANUFACTURER));
        node.descriptor.iProduct = static_cast<unsigned char>(stringIndex(device, STANDIN_PRODUCT));
        node.descriptor.iSerialNumber =
            static_cast<unsigned char>(stringIndex(device, STANDIN_SERIAL));
    }
    node.dev = &entry;

    struct usb_device *previous;
    *lastLink(bus, &previous) = &node;
    node.prev = previous;
    return index;
}

// The node stays in its bus's list until the next rescan. Open handles turn dead but still count
// as open, so they still have to be closed.
void standinUnplug(int device)
{
    Lock lock(standinMutex);
    Entry &entry = entries.at(device);
    if (!entry.plugged)
        return;
    entry.plugged = false;
    pendingPlugs.push_back(device);
    for (usb_dev_handle &handle : handles)
        if (handle.device == device && handle.open)
            handle.dead = true;
}

void standinReplug(int device)
{
    Lock lock(standinMutex);
    Entry &entry = entries.at(device);
    if (entry.plugged)
        return;
    entry.plugged = true;
    // The board loses its state as in a power cycle, so values written before the unplug are gone.
    boardReset(&entry.script.board);
    pendingPlugs.push_back(device);
}

// Brings the device lists up to date with the plugs and unplugs since the last rescan. Only a
// rescan changes the lists, as with libusb: the library walks them without the stand-in's lock.
static void applyPendingPlugs()
{
    // A device may be pending more than once; what counts is its state now, not each event.
    // Unplugged and replugged between two rescans, it is still listed and plugged, so neither
    // branch runs and it keeps its place.
    for (int device : pendingPlugs) {
        Entry &entry = entries.at(device);
        struct usb_device &node = entry.node;
        if (entry.listed && !entry.plugged) {
            if (node.prev != nullptr)
                node.prev->next = node.next;
            else
                node.bus->devices = node.next;
            if (node.next != nullptr)
                node.next->prev = node.prev;
            // The node may be added again later as the tail, and lastLink finds the end of a list
            // by a null `next`.
            node.next = node.prev = nullptr;
        } else if (!entry.listed && entry.plugged) {
            struct usb_device *previous;
            *lastLink(*node.bus, &previous) = &node;
            node.prev = previous;
        }
        entry.listed = entry.plugged;
    }
    pendingPlugs.clear();
}

// The lock covers the lookup, not the use of the returned reference. To change the fault while
// other threads make transfers, use standinSetTransferFault, which writes under the lock.
StandinDevice &standinDevice(int device)
{
    Lock lock(standinMutex);
    return entries.at(device).script;
}

std::vector<StandinRequest> standinRequests()
{
    Lock lock(standinMutex);
    return requests;
}

int standinOpens(int device)
{
    Lock lock(standinMutex);
    return opensPerDevice.at(device);
}

StandinCounts standinCounts()
{
    Lock lock(standinMutex);
    return counts;
}

void standinSetTransferDelayMicros(int micros)
{
    Lock lock(standinMutex);
    transferDelayMicros = micros;
}

void standinSetRescanDelayMicros(int micros)
{
    Lock lock(standinMutex);
    rescanDelayMicros = micros;
}

void standinSetTransferFault(int device, TransferFault fault)
{
    Lock lock(standinMutex);
    standinDevice(device).transferFault = fault;
}

// Works for a closed handle too, since handles are kept until the reset; null gives -1.
int standinDeviceOf(usb_dev_handle *handle)
{
    Lock lock(standinMutex);
    return handle != nullptr ? handle->device : -1;
}

// The libusb 0.1 entry points.

void usb_init(void)
{
    Lock lock(standinMutex);
    counts.initCalls++;
}

int usb_find_busses(void)
{
    UnderWay rescan(counts.rescansNow, counts.maxRescansAtOnce);
    int delay = 0;
    {
        Lock lock(standinMutex);
        counts.rescans++;
        applyPendingPlugs();
        delay = rescanDelayMicros;
    }
    // The wait is outside the lock so that rescans from several threads can overlap and show in
    // `maxRescansAtOnce`. The lists have already changed by then.
    sleepMicros(delay);
    return 0;
}

// Nothing is left to do here: usb_find_busses has already brought the device lists up to date.
int usb_find_devices(void) { return 0; }

struct usb_bus *usb_get_busses(void)
{
    Lock lock(standinMutex);
    return buses.empty() ? nullptr : &buses.front();
}

usb_dev_handle *usb_open(struct usb_device *dev)
{
    Lock lock(standinMutex);
    Entry *entry = static_cast<Entry *>(dev->dev);
    // A refused open returns before any counter moves, so it appears neither in `opens` nor in
    // standinOpens.
    if (entry->script.refuseOpen) {
        fail(EACCES, "stand-in: could not open device: Permission denied");
        errno = EACCES; // as libusb's open(2) of the device node leaves it
        return nullptr;
    }
    int index = entry->index;
    handles.push_back(usb_dev_handle{index, true});
    opensPerDevice[index]++;
    counts.opens++;
    counts.openNow++;
    if (counts.openNow > counts.maxOpenAtOnce)
        counts.maxOpenAtOnce = counts.openNow;
    return &handles.back();
}

int usb_close(usb_dev_handle *dev)
{
    Lock lock(standinMutex);
    // Null and repeated closes are counted apart in `badCloses`, leaving `openNow` and `closes`
    // matched to real opens.
    if (dev == nullptr || !dev->open) {
        counts.badCloses++;
        return fail(EBADF, "stand-in: handle is not open");
    }
    dev->open = false;
    counts.closes++;
    counts.openNow--;
    return 0;
}

int usb_get_string_simple(usb_dev_handle *dev, int index, char *buf, size_t buflen)
{
    Lock lock(standinMutex);
    counts.simpleStringQueries++;
    Entry *entry = entryOf(dev);
    if (entry == nullptr)
        return fail(EBADF, "stand-in: handle is not open");
    if (dev->dead)
        return fail(ENODEV, "stand-in: No such device");
    int which = 0;
    const char *text = stringAt(entry->script, index, &which);
    // `failSimpleStrings` breaks only this function; the same string can still be read as a
    // descriptor through usb_control_msg.
    if (text == nullptr || entry->script.failSimpleStrings || (entry->script.failQueries & which))
        return fail(EPIPE, "stand-in: string query stalled");
    if (buflen == 0)
        return fail(EINVAL, "stand-in: no room");
    size_t length = strlen(text);
    // Leaves room for the terminator: "ABCDE" with a buflen of 4 becomes "ABC" and returns 3.
    if (length > buflen - 1)
        length = buflen - 1;
    memcpy(buf, text, length);
    buf[length] = '\0';
    return static_cast<int>(length);
}

int usb_control_msg(usb_dev_handle *dev, int requesttype, int request, int value, int index,
                    char *bytes, int size, int timeout)
{
    UnderWay transfer(counts.transfersNow, counts.maxTransfersAtOnce);
    int delay = 0;
    {
        Lock lock(standinMutex);
        Entry *entry = entryOf(dev);
        if (entry == nullptr)
            return fail(EBADF, "stand-in: handle is not open");
        // Logged before the outcome is known, so failed and timed-out transfers appear too, but
        // those on a closed handle do not. The masks keep the 16 bits a setup packet holds: 65543
        // is logged as 7, and -1 as 0xFFFF.
        requests.push_back(StandinRequest{dev->device, requesttype, request, value & 0xFFFF,
                                          index & 0xFFFF, size, timeout});
        delay = transferDelayMicros;
    }
    // With the lock released, other threads can start transfers, close this handle or unplug its
    // device, so the handle is looked up again afterwards.
    sleepMicros(delay);

    Lock lock(standinMutex);
    Entry *entry = entryOf(dev);
    if (entry == nullptr)
        return fail(EBADF, "stand-in: handle closed during the transfer");
    if (dev->dead)
        return fail(ENODEV, "stand-in: error sending control message: No such device");
    StandinDevice &device = entry->script;
    SetupPacket setup{requesttype, request, value & 0xFFFF, index & 0xFFFF, size, timeout};
    // String requests branch off first, since they are standard requests that the vendor-type
    // check below would refuse.
    if (isStringRequest(setup))
        return stringDescriptor(device, setup, bytes);
    if (requesttype != (USB_ENDPOINT_IN | USB_TYPE_VENDOR | USB_RECIP_DEVICE))
        return fail(EPIPE, "stand-in: unsupported request");
    if (device.transferFault == TransferFault::Shutdown) {
#if defined(ESHUTDOWN) // not in libusb-win32's errno values
        return fail(ESHUTDOWN, "stand-in: error sending control message: "
                               "Cannot send after transport endpoint shutdown");
#else
        return fail(EIO, "stand-in: error sending control message: shut down");
#endif
    }
    if (device.transferFault == TransferFault::OutOfMemory)
        return fail(ENOMEM, "stand-in: error sending control message: Cannot allocate memory");
    return answer(device, setup, bytes, "stand-in: error sending control message: Broken pipe");
}

// All threads share this one buffer and successes do not clear it, so the text belongs to the
// latest failure of any call and must be read before another one fails.
char *usb_strerror(void)
{
    Lock lock(standinMutex);
    return lastError;
}
