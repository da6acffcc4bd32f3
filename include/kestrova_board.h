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
 * lock). kestrova_list, kestrova_open and kestrova_close share one process-wide lock,
 * because libusb 0.1 keeps its bus lists in global state. Do not use this library and the
 * fourteen functions of KestrovaDAQ.h from several threads at once in one process: each has
 * its own lock around those global lists.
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
    KESTROVA_ERROR_NOT_FOUND = -1,        /* no board with these IDs, strings and serial */
    KESTROVA_ERROR_ACCESS = -2,           /* a board was found but cannot be opened or queried */
    KESTROVA_ERROR_IO = -3,               /* the transfer failed */
    KESTROVA_ERROR_TIMEOUT = -4,          /* the board did not answer within the timeout */
    KESTROVA_ERROR_STALL = -5,            /* the board refused the request */
    KESTROVA_ERROR_DISCONNECTED = -6,     /* the board went away: close it and open again */
    KESTROVA_ERROR_INVALID_ARGUMENT = -7, /* nothing was sent */
    KESTROVA_ERROR_NO_MEMORY = -8
};

enum {
    KESTROVA_TEXT_MAX = 256,    /* size of each string field, terminator included */
    KESTROVA_LOCATION_MAX = 32, /* size of the location field, terminator included */
    KESTROVA_DEFAULT_TIMEOUT_MS = 5000
};

/* One board as kestrova_list finds it. */
struct kestrova_board_info {
    int vendor_id;                           /* 0x16c0 */
    int product_id;                          /* 0x05dc */
    char manufacturer[KESTROVA_TEXT_MAX];    /* "Kestrova USB" */
    char product[KESTROVA_TEXT_MAX];         /* "Kestrova32 DAQ" */
    char serial[KESTROVA_TEXT_MAX];          /* empty when the board has none */
    char location[KESTROVA_LOCATION_MAX];    /* bus and device, e.g. "001/004" */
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
