/*
 * KestrovaBoard: boards found once, kept open, one control transfer per operation, and
 * every failure an error code. The boards are found with the search of the fourteen
 * functions (usbExamineCandidate of opendevice) and spoken to with their request codes
 * (protocol.h).
 *
 * Handles live in a fixed table, so the library allocates nothing. Two locks: busLock
 * around libusb's global bus lists and the table (list, open, close), and one lock per
 * handle around its transfers. When both are held, busLock is taken first.
 */
#include "kestrova_board.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "board_internal.h"
#include "lock.h"
#include "opendevice.h"
#include "protocol.h"

enum {
    MAX_OPEN_BOARDS = 128, // handles open at once; one more open gives NO_MEMORY
    DETAIL_SIZE = 512,
    MAX_REQUEST = 255,
    MAX_FIELD = 0xFFFF, // wValue and wIndex are 16-bit fields of the setup packet
    PORTS = 4
};

static_assert(static_cast<int>(KESTROVA_TEXT_MAX) == static_cast<int>(DEVICE_STRING_SIZE),
              "a listed string holds whatever the search reads");

// libusb's negative results: Debian's libusb 0.1 passes the kernel's errno value on, and
// libusb-win32 uses the same classic values except for a timeout, which it reports as 116.
#if defined(_WIN32)
static const int USB_TIMED_OUT = 116;
#else
static const int USB_TIMED_OUT = ETIMEDOUT;
#endif

// Every member has an initialiser, so the table below is initialised statically, before
// any code runs, like busLock.
struct kestrova_board {
    bool inUse = false; // set and cleared under busLock (and the handle's lock when cleared)
    HeldMutex lock = HELD_MUTEX_INIT; // guards the fields below
    usb_dev_handle *usb = nullptr;
    int timeoutMs = 0;
    bool disconnected = false; // the board went away: nothing more is sent on this handle
    char location[KESTROVA_LOCATION_MAX] = {};
    char serial[KESTROVA_TEXT_MAX] = {}; // as read when it was opened, for a reconnection
};

static HeldMutex busLock = HELD_MUTEX_INIT;
static struct kestrova_board boards[MAX_OPEN_BOARDS];
static thread_local char detail[DETAIL_SIZE];

// Stores the detailed text of an error for kestrova_error_detail and returns the error.
static int fail(int error, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(detail, sizeof detail, format, arguments);
    va_end(arguments);
    return error;
}

// Copies text into a field of `size` bytes, cutting it short where needed; the terminator
// always fits.
static void copyText(char *field, size_t size, const char *text)
{
    size_t length = strlen(text);
    if (length > size - 1)
        length = size - 1;
    memcpy(field, text, length);
    field[length] = '\0';
}

// The bus location of a device, "BBB/DDD" on Linux: its bus and node names in libusb.
static void describeLocation(const struct usb_bus *bus, const struct usb_device *device,
                             char location[KESTROVA_LOCATION_MAX])
{
    copyText(location, KESTROVA_LOCATION_MAX, bus->dirname);
    size_t used = strlen(location);
    copyText(location + used, KESTROVA_LOCATION_MAX - used, "/");
    used = strlen(location);
    copyText(location + used, KESTROVA_LOCATION_MAX - used, device->filename);
}

// The serial number as a pattern that only the serial itself matches: every character
// the matcher gives a meaning gets a backslash. False when it is too long for any board.
static bool exactPattern(const char *serial, char *pattern, size_t size)
{
    if (strlen(serial) >= KESTROVA_TEXT_MAX)
        return false;
    size_t used = 0;
    for (const char *c = serial; *c != '\0'; c++) {
        if (used + 3 > size) // an escape, the character and the terminator
            return false;
        if (strchr("?*[\\", *c) != NULL)
            pattern[used++] = '\\';
        pattern[used++] = *c;
    }
    pattern[used] = '\0';
    return true;
}

static void fillInfo(struct kestrova_board_info *info, const struct usb_device_descriptor &d,
                     const struct DeviceStrings &strings, const char *location)
{
    info->vendor_id = d.idVendor;
    info->product_id = d.idProduct;
    copyText(info->manufacturer, sizeof info->manufacturer, strings.manufacturer);
    copyText(info->product, sizeof info->product, strings.product);
    copyText(info->serial, sizeof info->serial, strings.serial);
    copyText(info->location, sizeof info->location, location);
}

// The outcome of a walk over the buses.
struct Search {
    const char *serialPattern;         // NULL accepts any serial number
    struct kestrova_board_info *infos; // listing: up to `capacity` boards found
    int capacity;
    struct kestrova_board *keep;       // opening: the first board found stays open here
    int found;
    int status;    // OPEN_STATUS_* of the last candidate, as usbOpenDevice reports it
    bool refused;  // some candidate could not be opened or queried
    char refusal[DETAIL_SIZE]; // which one and why, the last of them
};

// Walks every bus as usbOpenDevice does: candidates are the devices with the board's IDs,
// and a candidate is a board when its strings pass usbExamineCandidate with the board's
// names. A board is listed and closed, or, when the search keeps one, the first stays open.
// The caller starts the search with nothing found. Runs under busLock.
static void searchBoards(struct Search *search)
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus *bus = usb_get_busses(); bus != NULL; bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev != NULL; dev = dev->next) {
            const struct usb_device_descriptor &descriptor = dev->descriptor;
            if (descriptor.idVendor != boardVendorId() || descriptor.idProduct != boardProductId())
                continue;
            char location[KESTROVA_LOCATION_MAX];
            describeLocation(bus, dev, location);

            usb_dev_handle *candidate = usb_open(dev);
            if (candidate == NULL) {
                search->status = OPEN_STATUS_ACCESS;
                search->refused = true;
                snprintf(search->refusal, sizeof search->refusal,
                         "cannot open the board at %s: %s", location, usb_strerror());
                continue;
            }
            struct DeviceStrings strings;
            bool isBoard = usbExamineCandidate(candidate, &descriptor, vendor, product,
                                               search->serialPattern, &strings, NULL,
                                               &search->status) != 0;
            if (!isBoard && search->status == OPEN_STATUS_ACCESS) {
                search->refused = true;
                snprintf(search->refusal, sizeof search->refusal,
                         "cannot read the strings of the device at %s: %s", location,
                         usb_strerror());
            }
            if (isBoard && search->keep != NULL) {
                search->keep->usb = candidate;
                copyText(search->keep->location, KESTROVA_LOCATION_MAX, location);
                copyText(search->keep->serial, KESTROVA_TEXT_MAX, strings.serial);
                search->found = 1;
                return;
            }
            if (isBoard && search->found < search->capacity)
                fillInfo(&search->infos[search->found], descriptor, strings, location);
            if (isBoard)
                search->found++;
            usb_close(candidate);
        }
    }
}

#if !defined(_WIN32)
// fork() in one thread while another holds a lock would leave the child with a lock that no
// thread of its own can release. So fork waits for every lock: busLock, then the lock of each
// open handle (a transfer in flight ends first), and both processes release them.
static void lockAllForFork(void)
{
    pthread_mutex_lock(&busLock);
    for (struct kestrova_board &board : boards)
        if (board.inUse)
            pthread_mutex_lock(&board.lock);
}

static void unlockAllAfterFork(void)
{
    for (struct kestrova_board &board : boards)
        if (board.inUse)
            pthread_mutex_unlock(&board.lock);
    pthread_mutex_unlock(&busLock);
}

static void prepareForFork(void)
{
    registerForkHandlersOnce<lockAllForFork, unlockAllAfterFork>();
}
#else
static void prepareForFork(void) {}
#endif

// True when `board` is one of the table's handles. It may still be closed.
static bool isHandle(const struct kestrova_board *board)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(board);
    uintptr_t first = reinterpret_cast<uintptr_t>(&boards[0]);
    uintptr_t end = reinterpret_cast<uintptr_t>(&boards[MAX_OPEN_BOARDS]);
    return address >= first && address < end && (address - first) % sizeof boards[0] == 0;
}

static int errorOfTransfer(int usbResult)
{
    if (usbResult == -USB_TIMED_OUT)
        return KESTROVA_ERROR_TIMEOUT;
    switch (-usbResult) {
    case EPIPE:
        return KESTROVA_ERROR_STALL;
    case ENODEV:
#if defined(ESHUTDOWN)
    case ESHUTDOWN: // the host controller went away with the board
#endif
        return KESTROVA_ERROR_DISCONNECTED;
    case ENOMEM:
        return KESTROVA_ERROR_NO_MEMORY;
    default:
        return KESTROVA_ERROR_IO;
    }
}

// One vendor request on an open board. Returns the number of reply bytes (0..4), all of
// them stored in reply and the rest of it zero, or a negative error.
static int transfer(struct kestrova_board *board, int request, int value, int index,
                    unsigned char reply[REPLY_LENGTH])
{
    if (!isHandle(board))
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "not a board handle of kestrova_open");
    char received[REPLY_LENGTH] = {0};
    int result;
    int cancelState = lockHeld(&board->lock);
    if (!board->inUse) {
        result = fail(KESTROVA_ERROR_INVALID_ARGUMENT, "the board handle is closed");
    } else if (board->disconnected) {
        result = fail(KESTROVA_ERROR_DISCONNECTED,
                      "the board at %s went away: close it and open it again", board->location);
    } else {
        result = usb_control_msg(board->usb, VENDOR_REQUEST_TYPE, request, value, index, received,
                                 REPLY_LENGTH, board->timeoutMs);
        if (result < 0) {
            int usbResult = result;
            result = fail(errorOfTransfer(usbResult),
                          "request %d to the board at %s failed: %s (libusb %d)", request,
                          board->location, strerror(-usbResult), usbResult);
            board->disconnected = result == KESTROVA_ERROR_DISCONNECTED;
        } else if (result > REPLY_LENGTH) {
            result = REPLY_LENGTH;
        }
    }
    unlockHeld(&board->lock, cancelState);
    memcpy(reply, received, REPLY_LENGTH);
    return result;
}

// A typed operation: one request, byte 0 of the reply unsigned.
static int operation(struct kestrova_board *board, int request, int value, int index)
{
    unsigned char reply[REPLY_LENGTH];
    int received = transfer(board, request, value, index, reply);
    if (received < 0)
        return received;
    if (received == 0)
        return fail(KESTROVA_ERROR_IO, "the board answered request %d with no data", request);
    return reply[0];
}

static bool fitsField(int value) { return value >= 0 && value <= MAX_FIELD; }
static bool isPort(int port) { return port >= 0 && port < PORTS; }

static int invalid(const char *what, int value)
{
    return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "%s %d is out of range: nothing was sent", what,
                value);
}

// Checks the arguments the wire cannot carry, in order; 0 when all fit.
static int checkPort(int port) { return isPort(port) ? 0 : invalid("port", port); }
static int checkField(const char *what, int value) { return fitsField(value) ? 0 : invalid(what, value); }

int boardIdentity(struct kestrova_board *board, char serial[KESTROVA_TEXT_MAX], int *timeoutMs)
{
    if (!isHandle(board))
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "not a board handle of kestrova_open");
    int result = 0;
    int cancelState = lockHeld(&board->lock);
    if (board->inUse) {
        copyText(serial, KESTROVA_TEXT_MAX, board->serial);
        *timeoutMs = board->timeoutMs;
    } else {
        result = fail(KESTROVA_ERROR_INVALID_ARGUMENT, "the board handle is closed");
    }
    unlockHeld(&board->lock, cancelState);
    return result;
}

int boardFail(int error, const char *text) { return fail(error, "%s", text); }

extern "C" {

int KESTROVA_BOARD_CALL kestrova_list(struct kestrova_board_info *infos, int capacity)
{
    if (capacity < 0 || (capacity > 0 && infos == NULL))
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "no room for %d entries", capacity);
    prepareForFork();
    struct Search search = {NULL, infos, capacity, NULL, 0, OPEN_STATUS_NOT_FOUND, false, ""};
    int cancelState = lockHeld(&busLock);
    searchBoards(&search);
    unlockHeld(&busLock, cancelState);
    // A board that cannot be opened is no reason to fail when others were found.
    if (search.found == 0 && search.refused)
        return fail(KESTROVA_ERROR_ACCESS, "%s", search.refusal);
    return search.found;
}

int KESTROVA_BOARD_CALL kestrova_open(const char *serial, struct kestrova_board **board)
{
    if (board == NULL)
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "no place for the handle");
    *board = NULL;
    char pattern[2 * KESTROVA_TEXT_MAX];
    if (serial != NULL && !exactPattern(serial, pattern, sizeof pattern))
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT,
                    "the serial number is longer than any board's (%d characters)",
                    KESTROVA_TEXT_MAX - 1);
    prepareForFork();

    int cancelState = lockHeld(&busLock);
    struct kestrova_board *slot = NULL;
    for (struct kestrova_board &candidate : boards)
        if (!candidate.inUse) {
            slot = &candidate;
            break;
        }
    int result = 0;
    if (slot == NULL) {
        result = fail(KESTROVA_ERROR_NO_MEMORY, "%d boards are open already", MAX_OPEN_BOARDS);
    } else {
        struct Search search = {serial != NULL ? pattern : NULL, NULL, 0, slot, 0,
                                OPEN_STATUS_NOT_FOUND, false, ""};
        searchBoards(&search);
        if (search.found == 1) {
            slot->timeoutMs = KESTROVA_DEFAULT_TIMEOUT_MS;
            slot->disconnected = false;
            slot->inUse = true;
            *board = slot;
        } else if (search.status == OPEN_STATUS_ACCESS) {
            result = fail(KESTROVA_ERROR_ACCESS, "%s", search.refusal);
        } else if (serial != NULL) {
            result = fail(KESTROVA_ERROR_NOT_FOUND, "no board with the serial number \"%s\"",
                          serial);
        } else {
            result = fail(KESTROVA_ERROR_NOT_FOUND,
                          "no board found (USB ID 16c0:05dc, \"%s\", \"%s\")", vendor, product);
        }
    }
    unlockHeld(&busLock, cancelState);
    return result;
}

void KESTROVA_BOARD_CALL kestrova_close(struct kestrova_board *board)
{
    if (!isHandle(board))
        return;
    int outer = lockHeld(&busLock);
    if (board->inUse) {
        int inner = lockHeld(&board->lock); // a transfer in flight ends first
        usb_close(board->usb);
        board->usb = NULL;
        board->inUse = false;
        unlockHeld(&board->lock, inner);
    }
    unlockHeld(&busLock, outer);
}

int KESTROVA_BOARD_CALL kestrova_set_timeout(struct kestrova_board *board, int milliseconds)
{
    if (!isHandle(board))
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "not a board handle of kestrova_open");
    if (milliseconds <= 0)
        return invalid("timeout", milliseconds);
    int result = 0;
    int cancelState = lockHeld(&board->lock);
    if (board->inUse)
        board->timeoutMs = milliseconds;
    else
        result = fail(KESTROVA_ERROR_INVALID_ARGUMENT, "the board handle is closed");
    unlockHeld(&board->lock, cancelState);
    return result;
}

int KESTROVA_BOARD_CALL kestrova_read_analog(struct kestrova_board *board, int channel)
{
    if (int error = checkField("channel", channel))
        return error;
    return operation(board, REQUEST_READ_ANALOG, channel, 0);
}

int KESTROVA_BOARD_CALL kestrova_set_bit(struct kestrova_board *board, int port, int bit,
                                         int state)
{
    if (int error = checkPort(port))
        return error;
    if (int error = checkField("bit", bit))
        return error;
    if (int error = checkField("state", state))
        return error;
    return operation(board, REQUEST_SET_BIT_PORT_A + port, bit, state);
}

int KESTROVA_BOARD_CALL kestrova_read_bit(struct kestrova_board *board, int port, int bit)
{
    if (int error = checkPort(port))
        return error;
    if (int error = checkField("bit", bit))
        return error;
    return operation(board, REQUEST_READ_BIT_PORT_A + port, bit, 0);
}

int KESTROVA_BOARD_CALL kestrova_set_port(struct kestrova_board *board, int port, int value)
{
    if (int error = checkPort(port))
        return error;
    if (int error = checkField("value", value))
        return error;
    return operation(board, REQUEST_SET_PORT, port, value);
}

int KESTROVA_BOARD_CALL kestrova_read_port(struct kestrova_board *board, int port)
{
    if (int error = checkPort(port))
        return error;
    return operation(board, REQUEST_READ_PORT, port, 0);
}

int KESTROVA_BOARD_CALL kestrova_write_eeprom(struct kestrova_board *board, int address,
                                              int value)
{
    if (int error = checkField("address", address))
        return error;
    if (int error = checkField("value", value))
        return error;
    return operation(board, REQUEST_WRITE_EEPROM, value, address);
}

int KESTROVA_BOARD_CALL kestrova_read_eeprom(struct kestrova_board *board, int address)
{
    if (int error = checkField("address", address))
        return error;
    return operation(board, REQUEST_READ_EEPROM, address, 0);
}

int KESTROVA_BOARD_CALL kestrova_request(struct kestrova_board *board, int request, int value,
                                         int index, unsigned char reply[4])
{
    if (request < 0 || request > MAX_REQUEST)
        return invalid("request", request);
    if (int error = checkField("value", value))
        return error;
    if (int error = checkField("index", index))
        return error;
    if (reply == NULL)
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "no room for the reply: nothing was sent");
    return transfer(board, request, value, index, reply);
}

const char *KESTROVA_BOARD_CALL kestrova_strerror(int error)
{
    switch (error) {
    case KESTROVA_ERROR_NOT_FOUND:
        return "no Kestrova32 DAQ board found";
    case KESTROVA_ERROR_ACCESS:
        return "a board was found but cannot be opened or queried";
    case KESTROVA_ERROR_IO:
        return "the transfer failed";
    case KESTROVA_ERROR_TIMEOUT:
        return "the board did not answer within the timeout";
    case KESTROVA_ERROR_STALL:
        return "the board refused the request";
    case KESTROVA_ERROR_DISCONNECTED:
        return "the board went away: close it and open it again";
    case KESTROVA_ERROR_INVALID_ARGUMENT:
        return "invalid argument: nothing was sent";
    case KESTROVA_ERROR_NO_MEMORY:
        return "out of memory";
    default:
        return error >= 0 ? "no error" : "unknown error";
    }
}

const char *KESTROVA_BOARD_CALL kestrova_error_detail(void)
{
    return detail;
}

} // extern "C"
