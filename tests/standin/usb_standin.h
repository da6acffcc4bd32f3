/*
 * An in-memory stand-in for the libusb 0.1 functions the library calls. Linked in place of
 * -lusb, it holds a scripted tree of buses and devices, can fail opens, string queries and
 * transfers, records every control transfer and counts opens and closes. Its devices answer
 * control transfers as kestrova-sim's do, through the same device_answer and board model
 * (sim/board), and its transfer faults are kestrova-sim's; only the finer scripting of the
 * device search (a string that fails, is absent or comes back raw) and a transfer that runs
 * out of memory are its own. All entry
 * points are thread-safe. On Windows the same code is the stand-in libusb0.dll
 * (tests/windows), compiled against our lusb0_usb.h.
 */
#ifndef KESTROVA_USB_STANDIN_H
#define KESTROVA_USB_STANDIN_H

#if defined(_WIN32)
#include <lusb0_usb.h> // built as a stand-in libusb0.dll
#else
#include <usb.h>
#endif

#include <errno.h>

#include <array>
#include <optional>
#include <vector>

#include "board_model.h"
#include "kestrova_identity.h" // the board's identity

// Strings of a device, for failQueries.
enum StandinString {
    STANDIN_MANUFACTURER = 1 << 0,
    STANDIN_PRODUCT = 1 << 1,
    STANDIN_SERIAL = 1 << 2
};

// Each is a fault of kestrova-sim (its --fault and --no-answer-request options).
enum class TransferFault {
    None,
    Fail, // stall-vendor: vendor requests stall and deliver nothing
    Empty, // reply-length=0: vendor requests succeed with 0 bytes
    TimeOut, // every vendor request unanswered: libusb's timeout error
    Shutdown, // errno=ESHUTDOWN: vendor requests fail as when the host controller went away
    // The stand-in's own: vendor requests fail with ENOMEM, as when the kernel has no memory
    // for the transfer's buffer.
    OutOfMemory
};

// libusb's timeout error, negated: libusb-win32 reports 116, Linux's libusb 0.1 ETIMEDOUT.
#if defined(_WIN32)
const int STANDIN_TIMED_OUT = 116;
#else
const int STANDIN_TIMED_OUT = ETIMEDOUT;
#endif

struct StandinDevice {
    unsigned short idVendor = KESTROVA_VENDOR_ID;
    unsigned short idProduct = KESTROVA_PRODUCT_ID;
    // nullptr: the device has no such string (its descriptor index is 0).
    const char *manufacturer = KESTROVA_MANUFACTURER;
    const char *product = KESTROVA_PRODUCT;
    const char *serial = "KD-0001";
    // When set, the iManufacturer, iProduct and iSerialNumber the device descriptor announces
    // instead of 1, 2 and 3 (0 for an absent string). Index k of 1-3 still reads the k-th
    // string above, whichever field names it; any other index stalls.
    std::optional<std::array<unsigned char, 3>> stringIndexes;

    bool refuseOpen = false;
    int failQueries = 0; // StandinString bits: both ways of reading them fail
    bool failSimpleStrings = false; // usb_get_string_simple fails, so the direct read runs
    // When set, the reply to every direct string-descriptor read.
    std::optional<std::vector<unsigned char>> rawDescriptor;
    TransferFault transferFault = TransferFault::None;

    BoardModel board{};
};

// A board that refuses to be opened.
inline StandinDevice refusingOpen()
{
    StandinDevice device;
    device.refuseOpen = true;
    return device;
}

// A device with the board's IDs and these strings (nullptr: none).
inline StandinDevice withStrings(const char *manufacturer, const char *product)
{
    StandinDevice device;
    device.manufacturer = manufacturer;
    device.product = product;
    return device;
}

// One control transfer as it would cross the wire.
struct StandinRequest {
    int device; // index in the order devices were added
    int requestType;
    int request;
    int value;
    int index;
    int length;
    int timeout;
};

struct StandinCounts {
    int initCalls;
    int rescans; // usb_find_busses calls
    int opens;
    int closes;
    int openNow; // handles open at this moment
    int maxOpenAtOnce;
    int badCloses; // closes of a handle that was already closed
    int simpleStringQueries;
    int transfersNow; // usb_control_msg calls under way at this moment
    int maxTransfersAtOnce;
    int rescansNow; // usb_find_busses calls under way at this moment
    int maxRescansAtOnce;
};

// Empties the tree, the log and the counters.
void standinReset();
// Adds a bus at the end of the bus list and returns its number (0, 1, ...).
int standinAddBus();
// Renames a bus (its dirname: "001", "002", ... at first), the part of its devices' locations
// before the slash; libusb-win32's names are longer than 31 characters.
void standinNameBus(int bus, const char *name);
// Adds a device at the end of the bus's device list (the board model is reset) and returns
// its device index. The returned index stays valid until standinReset.
int standinAddDevice(int bus, const StandinDevice &device);
StandinDevice &standinDevice(int device);

std::vector<StandinRequest> standinRequests();
// Opens of one device.
int standinOpens(int device);
StandinCounts standinCounts();
// Makes every vendor request take this long, to widen windows in which calls could overlap.
void standinSetTransferDelayMicros(int micros);
// Makes every usb_find_busses take this long, so that two searches at once meet in it.
void standinSetRescanDelayMicros(int micros);
// Sets the transfer fault of a device, also while another thread is transferring.
void standinSetTransferFault(int device, TransferFault fault);
// The device a handle belongs to, or -1.
int standinDeviceOf(usb_dev_handle *handle);
// Takes a device off its bus, as unplugging does: the next rescan no longer lists it, and
// its open handles answer every request with -ENODEV until they are closed.
void standinUnplug(int device);
// Puts an unplugged device back in its power-on state; the next rescan lists it at the end of
// its bus. Handles opened before it went away stay dead.
void standinReplug(int device);

#endif // KESTROVA_USB_STANDIN_H
