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
 *
 * How the interface grows (SONAME libKestrovaBoard.so.1, KestrovaBoard.dll):
 * - A program built against an older 1.x header keeps working with every newer 1.x library.
 *   Functions and structs, once released, keep their signatures and layouts; 1.x releases
 *   only add.
 * - A struct added since 1.0.0 that a function takes or fills one at a time begins with
 *   `size`: the caller sets it to sizeof the struct it was built with, most simply with
 *   KESTROVA_SIZED_INIT(object), which also zeroes the rest. An array of such structs is
 *   passed with the size of one element instead. The library reads and writes only the bytes
 *   that size covers, and a later release adds fields only at the end, so an older caller's
 *   shorter struct stays valid and a newer caller's fields are zero-filled by an older library
 *   where it knows them not.
 * - New behaviour of an existing function comes as a new function (kestrova_scan_start_ex
 *   beside kestrova_scan_start), never as a new meaning of an old argument.
 * - Only removing or changing a released function, or the layout of a released struct, would
 *   change the SONAME (to libKestrovaBoard.so.2); docs/board-api.md keeps the list.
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

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The version of this header; kestrova_version() gives the library's own at run time. */
#define KESTROVA_BOARD_VERSION_MAJOR 1
#define KESTROVA_BOARD_VERSION_MINOR 1
#define KESTROVA_BOARD_VERSION_PATCH 0

/* Zeroes a struct that begins with `size` and sets its size, before it is handed to the
 * library: struct kestrova_scan_options options; KESTROVA_SIZED_INIT(options); */
#define KESTROVA_SIZED_INIT(object) \
    (memset(&(object), 0, sizeof(object)), (object).size = sizeof(object))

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
    KESTROVA_ERROR_NO_MEMORY = -8,
    KESTROVA_ERROR_SCAN_ENDED = -9 /* kestrova_scan_read_ex: every sample was read and
                                             the scan has ended without an error */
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

/* ---- Added in 1.1.0 ---------------------------------------------------------------- */

/* The library's own version, "MAJOR.MINOR.PATCH" (e.g. "1.1.0"): the one that runs, which may
 * be newer than the header a program was built with. */
KESTROVA_BOARD_API const char *KESTROVA_BOARD_CALL kestrova_version(void);

/* One board as kestrova_list_details finds it or kestrova_get_details describes it: the
 * board_info of kestrova_list with the whole location (libusb-win32's names are longer than
 * 31 characters). */
struct kestrova_board_details {
    size_t size; /* sizeof(struct kestrova_board_details), see KESTROVA_SIZED_INIT */
    int vendor_id;
    int product_id;
    char manufacturer[KESTROVA_TEXT_MAX];
    char product[KESTROVA_TEXT_MAX];
    char serial[KESTROVA_TEXT_MAX]; /* empty when the board has none */
    char location[KESTROVA_TEXT_MAX]; /* bus and device, e.g. "001/004" */
};

/* kestrova_list with whole locations: fills up to `capacity` entries of `entry_size` bytes
 * each (sizeof(struct kestrova_board_details) of the caller; each entry's own size member is
 * set to it) and returns how many boards there are, or a negative error. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL
kestrova_list_details(struct kestrova_board_details *entries, size_t entry_size, int capacity);

/* The open board's IDs, strings and location as they were when it was opened. details->size
 * must be set. Returns 0 or a negative error. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL
kestrova_get_details(struct kestrova_board *board, struct kestrova_board_details *details);

/* The scan rates kestrova_scan_start and kestrova_scan_start_ex accept, in scans per second. */
#define KESTROVA_SCAN_RATE_MIN 0.1
#define KESTROVA_SCAN_RATE_MAX 10000.0

/* The same bounds at run time, for bindings that cannot read this header. */
KESTROVA_BOARD_API void KESTROVA_BOARD_CALL kestrova_scan_rate_bounds(double *min, double *max);

/* A scan that knows when to stop and whom to wake. The fields up to `reconnect` mean what
 * they mean in kestrova_scan_config; every limit of 0 is no limit. When several limits are
 * set, the first one reached ends the scan; it then ends by itself, and kestrova_scan_read_ex
 * hands out the rest and reports the end. */
struct kestrova_scan_options {
    size_t size; /* sizeof(struct kestrova_scan_options), see KESTROVA_SIZED_INIT */
    unsigned analog_mask;
    unsigned port_mask;
    double rate;
    int ring_scans;
    int reconnect;
    long long stop_after_slots; /* run slots 0 .. N-1 */
    long long stop_after_scans; /* end once N scans are in the ring (read or not) */
    double stop_after_s; /* run the slots due within this many seconds of the start */
    int ready_threshold; /* the readiness handle and a waiting read wake once this
                                   many samples wait, or at the end; 0 is 1 */
};

/* One scan, with the end of its last transfer beside the start of its first. */
struct kestrova_scan_sample {
    long long slot;
    long long time_ns; /* when its first transfer started, ns since the scan started */
    long long end_ns; /* when its last transfer ended, on the same clock */
    unsigned flags; /* KESTROVA_SAMPLE_*; a dropped scan flags the next sample AFTER_GAP */
    unsigned char analog[KESTROVA_SCAN_CHANNELS];
    unsigned char ports[KESTROVA_SCAN_PORTS];
};

/* A pair of the wall clock and the scan's clock, read together: time_ns of a sample is at
 * utc_ns + (time_ns - scan_ns) on the wall clock. The wall clock is read between two reads
 * of the monotonic clock at most 20 us apart where the system allows (retried until so; the
 * narrowest of the tries is kept otherwise), and width_ns is how far apart they were. */
struct kestrova_clock_anchor {
    size_t size; /* sizeof(struct kestrova_clock_anchor), see KESTROVA_SIZED_INIT */
    long long scan_ns; /* ns since the scan started, the clock of time_ns */
    long long utc_ns; /* ns since 1970-01-01 00:00:00 UTC */
    long long width_ns;
};

/* Everything a scan counts. Every slot from 0 to slots - 1 is exactly one of a scan taken
 * into the ring, a skipped slot or a dropped scan: scans + skipped + dropped == slots. */
struct kestrova_scan_report {
    size_t size; /* sizeof(struct kestrova_scan_report), see KESTROVA_SIZED_INIT */
    long long slots; /* slots run */
    long long scans; /* scans taken into the ring */
    long long skipped; /* slots that could not start in time, or whose transfer failed */
    long long dropped; /* scans taken while the ring was full */
    long long gaps; /* samples flagged KESTROVA_SAMPLE_AFTER_GAP */
    long long unread; /* samples in the ring now */
    long long failed; /* the skipped slots whose transfer failed */
    int last_error; /* 0, or the last error of a transfer or a reconnection */
    int ended; /* non-zero once the scan has ended: a limit was reached, the board was
                          lost without reconnect, or kestrova_scan_end was called */
    int end_error; /* why it ended when that was an error, else 0 */
    double rate; /* asked, scans per second */
    double elapsed_s; /* slots / rate */
    double achieved_rate; /* (scans + dropped) / elapsed_s */
    /* Start of a scan after its slot's deadline, and how long a scan's transfers took, from
     * fixed histograms (exact below 16 ns, then within 1/16 of the value). */
    long long late_p50_ns;
    long long late_p99_ns;
    long long late_p999_ns;
    long long late_max_ns;
    long long scan_p50_ns;
    long long scan_p99_ns;
    long long scan_max_ns;
    /* How far the scans' rate is from the one asked, from a least-squares fit of their start
     * times against their slots (0 until two scans). */
    double rate_error_ppm;
    long long anchors; /* clock anchors taken: at the start, then every 10 s */
};

/* kestrova_scan_start with limits and a readiness threshold. options->size must be set. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL
kestrova_scan_start_ex(struct kestrova_board *board, const struct kestrova_scan_options *options,
                       struct kestrova_scan **scan);

/* kestrova_scan_read with end times: copies up to `max` samples of `sample_size` bytes each
 * (sizeof(struct kestrova_scan_sample) of the caller). Waits up to timeout_ms (0: not at all,
 * -1: for ever) until the ready threshold's samples wait, or the end. Returns how many (0 when
 * none came in time); once the scan has ended and every sample was read, the error that ended
 * it, or KESTROVA_ERROR_SCAN_ENDED. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL
kestrova_scan_read_ex(struct kestrova_scan *scan, struct kestrova_scan_sample *samples,
                      size_t sample_size, int max, int timeout_ms);

/* The counters so far, while the scan runs or after it ended. report->size must be set. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL
kestrova_scan_get_report(struct kestrova_scan *scan, struct kestrova_scan_report *report);

/* A clock anchor: `index` 0 is the one taken at the start, 1 the next (10 s later), and so
 * on; -1 is the latest. The first and the last 63 are kept. anchor->size must be set. Returns
 * 0, or KESTROVA_ERROR_INVALID_ARGUMENT for an anchor not (or no longer) kept. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_scan_get_anchor(
    struct kestrova_scan *scan, long long index, struct kestrova_clock_anchor *anchor);

/* Ends the scan within one transfer but keeps it: reads hand out the samples taken, then
 * the end, and the report stays. kestrova_scan_stop frees it. Returns 0 or a negative error. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_scan_end(struct kestrova_scan *scan);

/* A handle that signals while the ready threshold's samples wait or the scan has ended, for
 * an event loop: on Linux a file descriptor that polls readable, on Windows an event HANDLE.
 * It belongs to the scan (do not close it) and lives until kestrova_scan_stop. Reading
 * samples resets it when fewer remain. Returns -1 for something that is no running scan. */
KESTROVA_BOARD_API intptr_t KESTROVA_BOARD_CALL
kestrova_scan_ready_handle(struct kestrova_scan *scan);

/* How the calling thread's last call of a function of KestrovaDAQ.h went, the not-found
 * exit aside: 0 when the board answered its request with data (avr, which sends none, found
 * the board), else the error of its transfer: KESTROVA_ERROR_TIMEOUT, KESTROVA_ERROR_STALL,
 * KESTROVA_ERROR_DISCONNECTED or KESTROVA_ERROR_IO (also for a reply without data), with
 * the text in kestrova_error_detail. Those functions return a number either way, byte 0 of
 * the last reply received in the process, so this tells a host that also links this library
 * whether the number is the board's answer. 0 before the first call. */
KESTROVA_BOARD_API int KESTROVA_BOARD_CALL kestrova_daq_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVA_BOARD_H */
