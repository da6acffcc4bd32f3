/*
 * KestrovaBoard: a handle-based API for Kestrova32 DAQ boards, beside the fourteen functions
 * of KestrovaDAQ.h.
 *
 * A board is opened once and stays open: each operation is one control transfer, and a
 * missing or unplugged board is an error code, never the end of the process. Several boards
 * can be told apart by their serial numbers. The library never calls exit, never prints,
 * and leaves no device open after kestrova_close.
 *
 * Every function that can fail returns a negative KESTROVA_ERROR_* code; the typed
 * operations otherwise return byte 0 of the board's reply as an unsigned value 0..255.
 *
 * Threads: one board handle may be used from several threads (each handle has its own
 * lock, taken first come, first served). kestrova_list, kestrova_enumerate, kestrova_open and
 * kestrova_close share one process-wide lock, because libusb 0.1 keeps its bus lists in
 * global state; the fourteen functions of KestrovaDAQ.h take the same lock, so both libraries
 * may be used from any number of threads in one process.
 *
 * Usable from C and C++. On 32-bit Windows the functions are cdecl.
 */
#ifndef KESTROVA_BOARD_H
#define KESTROVA_BOARD_H

#if defined(_WIN32)
#define KESTROVA_BOARD_CALL __cdecl
#else
#define KESTROVA_BOARD_CALL
#endif

#if defined(KESTROVA_BOARD_BUILDING) && !defined(_WIN32) && defined(__GNUC__)
#define KESTROVA_BOARD_API __attribute__((visibility("default")))
#else
#define KESTROVA_BOARD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes: every one is negative. */
enum kestrova_error {
    KESTROVA_ERROR_NOT_FOUND = -1, /* no board with these IDs, strings and serial */
    KESTROVA_ERROR_ACCESS = -2, /* a board was found but cannot be opened or queried */
    KESTROVA_ERROR_IO = -3, /* the transfer failed */
    KESTROVA_ERROR_TIMEOUT = -4, /* the board did not answer within the timeout */
    KESTROVA_ERROR_STALL = -5, /* the board refused the request */
    KESTROVA_ERROR_DISCONNECTED = -6, /* the board went away: close it and open again */
    KESTROVA_ERROR_INVALID_ARGUMENT = -7, /* nothing was sent */
    KESTROVA_ERROR_NO_MEMORY = -8
};

enum {
    KESTROVA_TEXT_MAX = 256, /* size of each string field, terminator included */
    KESTROVA_LOCATION_MAX = 32, /* size of the location field, terminator included */
    KESTROVA_DEFAULT_TIMEOUT_MS = 5000
};

/* One board as kestrova_list finds it. */
struct kestrova_board_info {
    int vendor_id; /* 0x16c0 */
    int product_id; /* 0x05dc */
    char manufacturer[KESTROVA_TEXT_MAX]; /* "Kestrova USB" */
    char product[KESTROVA_TEXT_MAX]; /* "Kestrova32 DAQ" */
    char serial[KESTROVA_TEXT_MAX]; /* empty when the board has none */
    char location[KESTROVA_LOCATION_MAX]; /* bus and device, e.g. "001/004" */
};

struct kestrova_board; /* an open board */

/* Fills up to `capacity` entries with the boards present, in bus order, and returns how
 * many boards there are (which may exceed capacity), or a negative error. infos may be NULL
 * when capacity is 0. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_list(struct kestrova_board_info *infos,
                                                         int capacity);

/* Opens the board whose serial number is `serial`, or the first board in bus order when
 * serial is NULL, and stores its handle in *board. Returns 0 or a negative error. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_open(const char *serial,
                                                         struct kestrova_board **board);

/* Closes the board and frees its handle. NULL is fine. */
KESTROVA_BOARD_API void KESTROVA_BOARD_CALL kestrova_close(struct kestrova_board *board);

/* The timeout of each transfer on this board, in milliseconds (default 5000, more than 0).
 * Returns 0 or KESTROVA_ERROR_INVALID_ARGUMENT. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_set_timeout(struct kestrova_board *board,
                                                                int milliseconds);

/* The typed operations: one vendor request each, returning reply byte 0 (0..255) or a
 * negative error. port is 0..3 for A..D; every other argument must fit 16 bits (0..65535).
 * What the board makes of a value it cannot use is the board's to say. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_read_analog(struct kestrova_board *board,
                                                                int channel);
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_set_bit(struct kestrova_board *board, int port,
                                                            int bit, int state);
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_read_bit(struct kestrova_board *board, int port,
                                                             int bit);
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_set_port(struct kestrova_board *board, int port,
                                                             int value);
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_read_port(struct kestrova_board *board,
                                                              int port);
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_write_eeprom(struct kestrova_board *board,
                                                                 int address, int value);
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_read_eeprom(struct kestrova_board *board,
                                                                int address);

/* Any vendor request (bmRequestType 0xC0, wLength 4): request 0..255, value and index
 * 0..65535. Stores the reply in reply[0..3] and returns the number of bytes received, or a
 * negative error. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_request(struct kestrova_board *board,
                                                            int request, int value, int index,
                                                            unsigned char reply[4]);

/* The device search, step by step: every USB device whose IDs pass the filter is examined
 * and handed to `visit`, in bus order, with its strings as read and the outcome of the
 * examination. A device is usable when it opens and its three strings match the filter's
 * patterns. */
enum kestrova_outcome {
    KESTROVA_OUTCOME_USABLE = 0, /* opened, strings read and matching */
    KESTROVA_OUTCOME_CANNOT_OPEN = 1, /* the device could not be opened */
    KESTROVA_OUTCOME_STRINGS_UNREADABLE = 2, /* opened, but a string could not be read */
    KESTROVA_OUTCOME_STRINGS_DIFFER = 3 /* its strings do not match the filter */
};

/* Which string query failed. A serial number that cannot be read is matched as empty, so
 * such a device may still be usable, with KESTROVA_STRING_SERIAL here. */
enum kestrova_string {
    KESTROVA_STRING_NONE = 0,
    KESTROVA_STRING_MANUFACTURER = 1,
    KESTROVA_STRING_PRODUCT = 2,
    KESTROVA_STRING_SERIAL = 3
};

/* Which devices are examined: IDs (0 accepts any) and shell-style patterns (* ? [set]
 * [^set] \x) on the strings (NULL accepts any). A NULL filter is the board's own: IDs
 * 16c0:05dc, manufacturer "Kestrova USB", product "Kestrova32 DAQ", any serial number. */
struct kestrova_filter {
    int vendor_id;
    int product_id;
    const char *manufacturer;
    const char *product;
    const char *serial;
};

/* One examined device. Strings not read (or that the device does not have) are empty. */
struct kestrova_device {
    int vendor_id;
    int product_id;
    char manufacturer[KESTROVA_TEXT_MAX];
    char product[KESTROVA_TEXT_MAX];
    char serial[KESTROVA_TEXT_MAX];
    char location[KESTROVA_TEXT_MAX]; /* bus and device, e.g. "001/004"; room for the
                                         longer names of libusb-win32 */
    int outcome; /* enum kestrova_outcome */
    int failed_string; /* enum kestrova_string: the query that failed */
    int system_error; /* the errno value behind a failure to open or read, else 0 */
    char error_text[KESTROVA_TEXT_MAX]; /* libusb's text of that failure, else empty */
};

/* Called once per examined device; a non-zero return ends the walk. */
typedef int(KESTROVA_BOARD_CALL *kestrova_visitor)(const struct kestrova_device *device,
                                                   void *context);

/* Walks the buses and calls visit for every device whose IDs pass `filter` (NULL: the
 * board's filter). Opens no device for longer than its examination: each is closed before
 * visit sees it. visit runs with the process-wide lock held, so it must not call this
 * library's search functions (kestrova_list, kestrova_enumerate, kestrova_open,
 * kestrova_close) nor the fourteen functions of KestrovaDAQ.h. Returns the number of usable
 * devices visited, or a negative error (KESTROVA_ERROR_INVALID_ARGUMENT when visit is
 * NULL). */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_enumerate(const struct kestrova_filter *filter,
                                                              kestrova_visitor visit,
                                                              void *context);

/* Timed acquisition. A scan reads the chosen analog channels (kestrova_read_analog) and then
 * the chosen ports (kestrova_read_port) once; kestrova_scan_start runs scans at a fixed rate
 * on the open board, on a thread of its own, into a ring that kestrova_scan_read empties.
 *
 * Slot k is due at start + k / rate on a monotonic clock. The scanner sleeps to each slot's
 * absolute deadline, so the rate does not drift; a slot that cannot start before the next
 * one is due is skipped and counted, never caught up in a burst. When the ring is full the
 * new scan is dropped and counted: unread samples are never overwritten. Every slot is
 * either a sample, a skipped slot or a dropped scan.
 *
 * Other calls on the same board keep working during a scan; they share the handle's lock
 * and may delay a scan, which then shows as late. */
enum {
    KESTROVA_SCAN_CHANNELS = 8, /* analog channels 0..7 */
    KESTROVA_SCAN_PORTS = 4 /* ports A..D */
};

struct kestrova_scan_config {
    unsigned analog_mask; /* bit k: analog channel k (0..7) */
    unsigned port_mask; /* bit p: port p, A = bit 0 .. D = bit 3 */
    double rate; /* scans per second, 0.1 to 10000 */
    int ring_scans; /* samples the ring holds; 0: 10 s of scans */
    int reconnect; /* non-zero: when the board is lost, reopen the same serial number
                             about every 200 ms and go on */
};

/* Sample flags */
enum {
    KESTROVA_SAMPLE_LATE = 1, /* started more than half a period after its slot */
    KESTROVA_SAMPLE_AFTER_GAP = 2 /* slots were skipped, or the board lost, before it */
};

struct kestrova_sample {
    long long slot; /* this scan's slot index */
    long long time_ns; /* when its first transfer started, ns since the scan started */
    unsigned flags; /* KESTROVA_SAMPLE_* */
    unsigned char analog[KESTROVA_SCAN_CHANNELS]; /* by channel number; unchosen ones 0 */
    unsigned char ports[KESTROVA_SCAN_PORTS]; /* by port; unchosen ones 0 */
};

struct kestrova_scan_stats {
    long long scans; /* scans taken into the ring */
    long long skipped; /* slots that could not start in time */
    long long dropped; /* scans taken while the ring was full */
    long long gaps; /* samples flagged KESTROVA_SAMPLE_AFTER_GAP */
    long long unread; /* samples still in the ring when the scan was stopped */
    long long max_late_ns; /* the largest start after its slot's deadline */
    double elapsed_s; /* the slots run times the period: from the start to the end of
                              the last slot run, so scans + skipped + dropped = elapsed_s * rate */
    double achieved_rate; /* scans taken (and dropped) per second of elapsed_s */
    int last_error; /* 0, or the last error of a transfer or a reconnection */
};

struct kestrova_scan; /* a running scan */

/* Starts scanning `board` as `config` says and stores the scan in *scan. Returns 0 or a
 * negative error: KESTROVA_ERROR_INVALID_ARGUMENT for a rate out of range, no channel and no
 * port, or a ring size below 0; KESTROVA_ERROR_NO_MEMORY when the ring or the thread cannot
 * be had. The board must stay open until kestrova_scan_stop returns. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL
kestrova_scan_start(struct kestrova_board *board, const struct kestrova_scan_config *config,
                    struct kestrova_scan **scan);

/* Copies up to `max` samples out of the ring, oldest first, waiting up to timeout_ms (0: not
 * at all, -1: for ever) for the first. Returns how many (0 when none came in time), or,
 * once the scan has ended and every sample was read, the error that ended it
 * (KESTROVA_ERROR_DISCONNECTED when the board was lost without reconnect). */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_scan_read(struct kestrova_scan *scan,
                                                              struct kestrova_sample *samples,
                                                              int max, int timeout_ms);

/* The counters so far, while the scan runs. Returns 0 or a negative error. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL
kestrova_scan_get_stats(struct kestrova_scan *scan, struct kestrova_scan_stats *stats);

/* Stops the scan within one transfer, stores the final counters in *stats (NULL is fine),
 * and frees the scan; samples not yet read are counted in the stats and discarded. Returns 0
 * or a negative error.
 * A scan belongs to the process that started it: in a child made by fork(), kestrova_scan_read
 * and kestrova_scan_get_stats return KESTROVA_ERROR_INVALID_ARGUMENT, and kestrova_scan_stop
 * frees the child's copy at once (its counters all 0); the parent's scan goes on. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_scan_stop(struct kestrova_scan *scan,
                                                              struct kestrova_scan_stats *stats);

/* A short English text for an error code (or "no error" for 0 and above). */
KESTROVA_BOARD_API const char *KESTROVA_BOARD_CALL kestrova_strerror(int error);

/* The detailed text of the last error that a function of this library returned in the
 * calling thread: which board (by bus location) and which step failed, with libusb's own
 * reason where it gave one, e.g. "cannot open the board at 001/004: " and libusb's text.
 * Empty before the first error; a successful call leaves it as it was. The text stays
 * valid until the next failing call in the same thread. */
KESTROVA_BOARD_API const char *KESTROVA_BOARD_CALL kestrova_error_detail(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVA_BOARD_H */
