/*
 * KestrovaBoard: boards found once, kept open, one control transfer per operation, and
 * every failure an error code. The boards are found with the device search of the core
 * (walkDevices) and spoken to with their request codes (protocol.h).
 *
 * Handles live in a fixed table, so the library allocates nothing. Two kinds of lock, both
 * first come, first served (fair_lock.h): the bus lock around libusb's global bus lists and
 * the table (enumerate, list, open, close), which KestrovaDAQ takes as well (bus_lock.h), and
 * one lock per handle around its transfers. When both are held, the bus lock is taken first.
 */
#include "kestrova_board.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "board_internal.h"
#include "bus_lock.h"
#include "daq_outcome.h"
#include "fair_lock.h"
#include "match.h"
#include "protocol.h"
#include "transfer.h"
#include "walk.h"

enum {
    MAX_OPEN_BOARDS = 128, // handles open at once; one more open gives NO_MEMORY
    SLOT_BITS = 7, // 2^SLOT_BITS == MAX_OPEN_BOARDS
    DETAIL_SIZE = 2 * KESTROVA_TEXT_MAX + 128, // a location, libusb's text and the words around
    MAX_REQUEST = 255,
    MAX_FIELD = 0xFFFF, // wValue and wIndex are 16-bit fields of the setup packet
    PORTS = 4
};
static_assert(1 << SLOT_BITS == MAX_OPEN_BOARDS, "a handle's slot bits cover the table");

// Every member has an initialiser, so the table below is initialised statically, before
// any code runs, like the bus lock.
struct kestrova_board {
    // inUse and generation change under the bus lock and the slot's lock together.
    bool inUse = false;
    uintptr_t generation = 0; // how often the slot was closed: part of every handle to it
    FairLock lock = FAIR_LOCK_INIT; // guards the fields below
    usb_dev_handle *usb = nullptr;
    int timeoutMs = 0;
    bool disconnected = false; // the board went away: nothing more is sent on this handle
    char location[KESTROVA_TEXT_MAX] = {};
    char serial[KESTROVA_TEXT_MAX] = {}; // as read when it was opened, for a reconnection
};

static struct kestrova_board boards[MAX_OPEN_BOARDS];
static thread_local char detail[DETAIL_SIZE];
#if !defined(_WIN32)
static thread_local int daqError; // of this thread's last call of KestrovaDAQ
#endif

// Stores the detailed text of an error for kestrova_error_detail and returns the error.
__attribute__((format(printf, 2, 3))) static int fail(int error, const char *format, ...)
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

static void fillDetails(struct kestrova_board_details *details,
                        const struct kestrova_device &device)
{
    details->vendor_id = device.vendor_id;
    details->product_id = device.product_id;
    copyText(details->manufacturer, sizeof details->manufacturer, device.manufacturer);
    copyText(details->product, sizeof details->product, device.product);
    copyText(details->serial, sizeof details->serial, device.serial);
    copyText(details->location, sizeof details->location, device.location);
}

// Stores `details` in a caller's entry of `size` bytes: the part it has room for, the rest
// of a larger entry zero-filled, its size member kept.
static void storeSized(void *entry, size_t size, const struct kestrova_board_details &details)
{
    size_t known = size < sizeof details ? size : sizeof details;
    memcpy(entry, &details, known);
    if (size > known)
        memset(static_cast<char *>(entry) + known, 0, size - known);
    memcpy(entry, &size, sizeof size);
}

static void fillInfo(struct kestrova_board_info *info, const struct kestrova_device &device)
{
    info->vendor_id = device.vendor_id;
    info->product_id = device.product_id;
    copyText(info->manufacturer, sizeof info->manufacturer, device.manufacturer);
    copyText(info->product, sizeof info->product, device.product);
    copyText(info->serial, sizeof info->serial, device.serial);
    copyText(info->location, sizeof info->location, device.location);
}

// The board's own filter: its IDs and strings, any serial number.
static const struct WalkFilter boardFilter = {KESTROVA_VENDOR_ID, KESTROVA_PRODUCT_ID,
                                              KESTROVA_MANUFACTURER, KESTROVA_PRODUCT, NULL};

// Results of a search for boards, as usbOpenDevice reports its status.
enum SearchStatus { SEARCH_NOT_FOUND, SEARCH_ACCESS };

// The outcome of a walk over the buses.
struct Search {
    struct kestrova_board_info *infos; // listing: up to `capacity` boards found, here
    char *details; // or here, in entries of detailSize bytes
    size_t detailSize;
    int capacity;
    struct kestrova_board *keep; // opening: the first board found stays open here
    int found;
    SearchStatus status; // of the last candidate: a failure to open or read it is ACCESS
    bool refused; // some candidate that is no board could not be opened or queried
    char refusal[DETAIL_SIZE]; // which one and why, the last of them
};

// One candidate of the walk: a board is listed and closed, or, when the search keeps one,
// the first stays open.
static enum WalkStep searchStep(struct Examined *examined, void *context)
{
    struct Search *search = static_cast<struct Search *>(context);
    const struct kestrova_device &device = examined->device;
    bool usable = device.outcome == KESTROVA_OUTCOME_USABLE;
    bool failed = device.outcome == KESTROVA_OUTCOME_CANNOT_OPEN ||
                  device.failed_string != KESTROVA_STRING_NONE;
    search->status = failed ? SEARCH_ACCESS : SEARCH_NOT_FOUND;
    if (device.outcome == KESTROVA_OUTCOME_CANNOT_OPEN) {
        search->refused = true;
        snprintf(search->refusal, sizeof search->refusal, "cannot open the board at %s: %s",
                 device.location, device.error_text);
    } else if (failed && !usable) {
        search->refused = true;
        snprintf(search->refusal, sizeof search->refusal,
                 "cannot read the strings of the device at %s: %s", device.location,
                 device.error_text);
    }
    if (!usable)
        return WALK_ON;
    if (search->keep != NULL) {
        search->keep->usb = examined->handle;
        copyText(search->keep->location, KESTROVA_TEXT_MAX, device.location);
        copyText(search->keep->serial, KESTROVA_TEXT_MAX, device.serial);
        search->found = 1;
        return WALK_KEEP;
    }
    if (search->found < search->capacity && search->infos != NULL) {
        fillInfo(&search->infos[search->found], device);
    } else if (search->found < search->capacity) {
        struct kestrova_board_details details = {};
        fillDetails(&details, device);
        storeSized(search->details + static_cast<size_t>(search->found) * search->detailSize,
                   search->detailSize, details);
    }
    search->found++;
    return WALK_ON;
}

// Walks every bus for boards. The caller starts the search with nothing found and holds
// the bus lock.
static void searchBoards(const struct WalkFilter *filter, struct Search *search)
{
    usb_init();
    walkDevices(filter, searchStep, search);
}

#if !defined(_WIN32)
/*
 * The one lock of the process around libusb 0.1's global bus and device lists, which every
 * search rebuilds (bus_lock.h). On Linux it lives here, in KestrovaBoard, and nowhere else:
 * libKestrovaDAQ links libKestrovaBoard (a DT_NEEDED entry) and takes this lock for the whole
 * of each of its fourteen calls, through kestrova_private_bus_lock.
 * - Not a static copy in each library: that would be two locks over one libusb, and a host
 *   that uses both libraries from two threads would corrupt libusb's lists.
 * - Not found at run time (dlsym of a shared name): Python's ctypes loads each library with
 *   RTLD_LOCAL, which hides one library's symbols from the other.
 * The symbol is private and versioned (KESTROVA_PRIVATE_2 in the version script), so no
 * public header declares it. On Windows both DLLs find the lock by name instead
 * (os/windows/bus_lock.cpp).
 */
static struct FairLock busLock = FAIR_LOCK_INIT;

// fork() in one thread while another holds a lock would leave the child with a lock that no
// thread of its own can release. So fork waits for every lock: the bus lock, then the lock of
// each open handle (a transfer in flight ends first), and both processes release them.
static void lockAllForFork(void)
{
    holdFairForFork(&busLock);
    for (struct kestrova_board &board : boards)
        if (board.inUse)
            holdFairForFork(&board.lock);
}

static void unlockAllInParent(void)
{
    for (struct kestrova_board &board : boards)
        if (board.inUse)
            releaseFairInParent(&board.lock);
    releaseFairInParent(&busLock);
}

static void unlockAllInChild(void)
{
    for (struct kestrova_board &board : boards)
        if (board.inUse)
            resetFairInChild(&board.lock);
    resetFairInChild(&busLock);
}

// The bus lock, with fork() made to wait for the locks from the first call on.
static struct FairLock *bus(void)
{
    static pthread_once_t registered = PTHREAD_ONCE_INIT;
    pthread_once(&registered,
                 [] { pthread_atfork(lockAllForFork, unlockAllInParent, unlockAllInChild); });
    return &busLock;
}
#else
static struct FairLock *bus(void) { return kestrova_private_bus_lock(); }
#endif

// A handle names its slot and the slot's generation at the open; its lowest bit is set, so
// no object's address is a handle. A closed handle keeps naming an older generation, so it
// never reaches the board opened in its slot since (until the generation wraps around,
// after 2^24 closes of one slot with 32-bit pointers).
static struct kestrova_board *handleOf(int slot, uintptr_t generation)
{
    uintptr_t value = (((generation << SLOT_BITS) | static_cast<uintptr_t>(slot)) << 1) | 1;
    return reinterpret_cast<struct kestrova_board *>(value);
}

// The slot a handle names and the generation it was opened in; NULL when it is no handle.
static struct kestrova_board *slotOf(const struct kestrova_board *handle, uintptr_t *generation)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 1) == 0)
        return NULL;
    *generation = value >> (SLOT_BITS + 1);
    return &boards[(value >> 1) & (MAX_OPEN_BOARDS - 1)];
}

// True when the slot holds the board that the handle of `generation` opened. Called with the
// slot's lock or the bus lock held.
static bool isOpen(const struct kestrova_board *slot, uintptr_t generation)
{
    return slot->inUse && slot->generation == generation;
}

static const char notAHandle[] = "not a board handle of kestrova_open";
static const char closedHandle[] = "the board handle is closed";

// One vendor request on an open board. Returns the number of reply bytes (0..4), all of
// them stored in reply and the rest of it zero, or a negative error.
static int transfer(struct kestrova_board *handle, int request, int value, int index,
                    unsigned char reply[REPLY_LENGTH])
{
    uintptr_t generation = 0;
    struct kestrova_board *board = slotOf(handle, &generation);
    if (board == NULL)
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "%s", notAHandle);
    char received[REPLY_LENGTH] = {0};
    int result;
    int cancelState = lockFair(&board->lock);
    if (!isOpen(board, generation)) {
        result = fail(KESTROVA_ERROR_INVALID_ARGUMENT, "%s", closedHandle);
    } else if (board->disconnected) {
        result = fail(KESTROVA_ERROR_DISCONNECTED,
                      "the board at %s went away: close it and open it again", board->location);
    } else {
        result = vendorTransfer(board->usb, request, value, index, received, board->timeoutMs);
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
    unlockFair(&board->lock, cancelState);
    memcpy(reply, received, REPLY_LENGTH);
    return result;
}

// A typed operation: one request, byte 0 of the reply unsigned.
static int operation(struct kestrova_board *board, int request, int value, int index)
{
    unsigned char reply[REPLY_LENGTH] = {0};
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
static int checkField(const char *what, int value)
{
    return fitsField(value) ? 0 : invalid(what, value);
}

int boardIdentity(struct kestrova_board *handle, char serial[KESTROVA_TEXT_MAX], int *timeoutMs)
{
    uintptr_t generation = 0;
    struct kestrova_board *board = slotOf(handle, &generation);
    if (board == NULL)
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "%s", notAHandle);
    int result = 0;
    int cancelState = lockFair(&board->lock);
    if (isOpen(board, generation)) {
        copyText(serial, KESTROVA_TEXT_MAX, board->serial);
        *timeoutMs = board->timeoutMs;
    } else {
        result = fail(KESTROVA_ERROR_INVALID_ARGUMENT, "%s", closedHandle);
    }
    unlockFair(&board->lock, cancelState);
    return result;
}

int boardFail(int error, const char *text) { return fail(error, "%s", text); }

extern "C" {

#if !defined(_WIN32)
struct FairLock *kestrova_private_bus_lock(void) { return bus(); }
#endif

// Lists the boards into `search` (its room for entries already set).
static int listBoards(struct Search *search)
{
    int cancelState = lockFair(bus());
    searchBoards(&boardFilter, search);
    unlockFair(bus(), cancelState);
    // A board that cannot be opened is no reason to fail when others were found.
    if (search->found == 0 && search->refused)
        return fail(KESTROVA_ERROR_ACCESS, "%s", search->refusal);
    return search->found;
}

#if defined(_WIN32)
// KestrovaDAQ.dll leaves the outcome beside the bus lock (bus_lock.h); the export stays for
// a host that hands one itself.
void kestrova_private_note_daq_call(int error, const char *text)
{
    int cancelState = lockFair(bus());
    noteDaqOutcome(error, text);
    unlockFair(bus(), cancelState);
}

int KESTROVA_BOARD_CALL kestrova_daq_last_error(void)
{
    char text[DAQ_DETAIL_MAX];
    int cancelState = lockFair(bus());
    int error = daqOutcome(text);
    unlockFair(bus(), cancelState);
    if (error != 0)
        fail(error, "%s", text);
    return error;
}
#else
void kestrova_private_note_daq_call(int error, const char *text)
{
    daqError = error;
    if (error != 0)
        fail(error, "%s", text);
}

int KESTROVA_BOARD_CALL kestrova_daq_last_error(void) { return daqError; }
#endif

int KESTROVA_BOARD_CALL kestrova_list(struct kestrova_board_info *infos, int capacity)
{
    if (capacity < 0 || (capacity > 0 && infos == NULL))
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "no room for %d entries", capacity);
    struct Search search = {};
    search.infos = infos;
    search.capacity = capacity;
    return listBoards(&search);
}

int KESTROVA_BOARD_CALL kestrova_list_details(struct kestrova_board_details *entries,
                                              size_t entry_size, int capacity)
{
    if (capacity < 0 || (capacity > 0 && (entries == NULL || entry_size < sizeof(size_t))))
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "no room for %d entries", capacity);
    struct Search search = {};
    search.details = reinterpret_cast<char *>(entries);
    search.detailSize = entry_size;
    search.capacity = capacity;
    return listBoards(&search);
}

int KESTROVA_BOARD_CALL kestrova_get_details(struct kestrova_board *handle,
                                             struct kestrova_board_details *details)
{
    if (details == NULL || details->size < sizeof(size_t))
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT,
                    "no place for the details, or its size is not set");
    uintptr_t generation = 0;
    struct kestrova_board *board = slotOf(handle, &generation);
    if (board == NULL)
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "%s", notAHandle);
    struct kestrova_board_details found = {};
    found.size = sizeof found;
    int result = 0;
    int cancelState = lockFair(&board->lock);
    if (isOpen(board, generation)) {
        found.vendor_id = KESTROVA_VENDOR_ID;
        found.product_id = KESTROVA_PRODUCT_ID;
        copyText(found.manufacturer, sizeof found.manufacturer, KESTROVA_MANUFACTURER);
        copyText(found.product, sizeof found.product, KESTROVA_PRODUCT);
        copyText(found.serial, sizeof found.serial, board->serial);
        copyText(found.location, sizeof found.location, board->location);
    } else {
        result = fail(KESTROVA_ERROR_INVALID_ARGUMENT, "%s", closedHandle);
    }
    unlockFair(&board->lock, cancelState);
    if (result == 0)
        storeSized(details, details->size, found);
    return result;
}

const char *KESTROVA_BOARD_CALL kestrova_version(void) { return KESTROVA_LIBRARY_VERSION; }

// kestrova_enumerate's walk: the caller's visitor sees each device after it was closed.
struct Enumeration {
    kestrova_visitor visit;
    void *context;
    int usable;
};

static enum WalkStep enumerateStep(struct Examined *examined, void *context)
{
    struct Enumeration *enumeration = static_cast<struct Enumeration *>(context);
    if (examined->handle != NULL) {
        usb_close(examined->handle);
        examined->handle = NULL;
    }
    if (examined->device.outcome == KESTROVA_OUTCOME_USABLE)
        enumeration->usable++;
    return enumeration->visit(&examined->device, enumeration->context) != 0 ? WALK_STOP : WALK_ON;
}

int KESTROVA_BOARD_CALL kestrova_enumerate(const struct kestrova_filter *filter,
                                           kestrova_visitor visit, void *context)
{
    if (visit == NULL)
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "no visitor for the devices");
    struct WalkFilter walkFilter = boardFilter;
    if (filter != NULL)
        walkFilter = {filter->vendor_id, filter->product_id, filter->manufacturer, filter->product,
                      filter->serial};
    struct Enumeration enumeration = {visit, context, 0};
    int cancelState = lockFair(bus());
    usb_init();
    walkDevices(&walkFilter, enumerateStep, &enumeration);
    unlockFair(bus(), cancelState);
    return enumeration.usable;
}

int KESTROVA_BOARD_CALL kestrova_open(const char *serial, struct kestrova_board **board)
{
    if (board == NULL)
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "no place for the handle");
    *board = NULL;
    char pattern[2 * KESTROVA_TEXT_MAX];
    if (serial != NULL &&
        (strlen(serial) >= KESTROVA_TEXT_MAX || !exactPattern(serial, pattern, sizeof pattern)))
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT,
                    "the serial number is longer than any board's (%d characters)",
                    KESTROVA_TEXT_MAX - 1);
    int cancelState = lockFair(bus());
    int slotIndex = 0;
    while (slotIndex < MAX_OPEN_BOARDS && boards[slotIndex].inUse)
        slotIndex++;
    int result = 0;
    if (slotIndex == MAX_OPEN_BOARDS) {
        result = fail(KESTROVA_ERROR_NO_MEMORY, "%d boards are open already", MAX_OPEN_BOARDS);
    } else {
        struct kestrova_board *slot = &boards[slotIndex];
        struct WalkFilter filter = boardFilter;
        filter.serial = serial != NULL ? pattern : NULL;
        struct kestrova_board found = {};
        struct Search search = {};
        search.keep = &found;
        searchBoards(&filter, &search);
        if (search.found == 1) {
            int inner = lockFair(&slot->lock);
            slot->usb = found.usb;
            copyText(slot->location, sizeof slot->location, found.location);
            copyText(slot->serial, sizeof slot->serial, found.serial);
            slot->timeoutMs = KESTROVA_DEFAULT_TIMEOUT_MS;
            slot->disconnected = false;
            slot->inUse = true;
            *board = handleOf(slotIndex, slot->generation);
            unlockFair(&slot->lock, inner);
        } else if (search.status == SEARCH_ACCESS) {
            result = fail(KESTROVA_ERROR_ACCESS, "%s", search.refusal);
        } else if (serial != NULL) {
            result =
                fail(KESTROVA_ERROR_NOT_FOUND, "no board with the serial number \"%s\"", serial);
        } else {
            result = fail(KESTROVA_ERROR_NOT_FOUND,
                          "no board found (USB ID %04x:%04x, \"%s\", \"%s\")", KESTROVA_VENDOR_ID,
                          KESTROVA_PRODUCT_ID, KESTROVA_MANUFACTURER, KESTROVA_PRODUCT);
        }
    }
    unlockFair(bus(), cancelState);
    return result;
}

void KESTROVA_BOARD_CALL kestrova_close(struct kestrova_board *handle)
{
    uintptr_t generation = 0;
    struct kestrova_board *board = slotOf(handle, &generation);
    if (board == NULL)
        return;
    int outer = lockFair(bus());
    int inner = lockFair(&board->lock); // a transfer in flight ends first
    if (isOpen(board, generation)) {
        usb_close(board->usb);
        board->usb = NULL;
        board->inUse = false;
        board->generation++;
    }
    unlockFair(&board->lock, inner);
    unlockFair(bus(), outer);
}

int KESTROVA_BOARD_CALL kestrova_set_timeout(struct kestrova_board *handle, int milliseconds)
{
    uintptr_t generation = 0;
    struct kestrova_board *board = slotOf(handle, &generation);
    if (board == NULL)
        return fail(KESTROVA_ERROR_INVALID_ARGUMENT, "%s", notAHandle);
    if (milliseconds <= 0)
        return invalid("timeout", milliseconds);
    int result = 0;
    int cancelState = lockFair(&board->lock);
    if (isOpen(board, generation))
        board->timeoutMs = milliseconds;
    else
        result = fail(KESTROVA_ERROR_INVALID_ARGUMENT, "%s", closedHandle);
    unlockFair(&board->lock, cancelState);
    return result;
}

int KESTROVA_BOARD_CALL kestrova_read_analog(struct kestrova_board *board, int channel)
{
    if (int error = checkField("channel", channel))
        return error;
    return operation(board, REQUEST_READ_ANALOG, channel, 0);
}

int KESTROVA_BOARD_CALL kestrova_set_bit(struct kestrova_board *board, int port, int bit, int state)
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

int KESTROVA_BOARD_CALL kestrova_write_eeprom(struct kestrova_board *board, int address, int value)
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
    case KESTROVA_ERROR_SCAN_ENDED:
        return "the scan has ended";
    default:
        return error >= 0 ? "no error" : "unknown error";
    }
}

const char *KESTROVA_BOARD_CALL kestrova_error_detail(void) { return detail; }

} // extern "C"
