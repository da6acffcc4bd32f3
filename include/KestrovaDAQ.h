/*
 * KestrovaDAQ: fourteen plain functions that drive one Kestrova32 DAQ USB board.
 *
 * Every call finds and opens the board, sends at most one vendor request, closes the
 * board and returns byte 0 of the board's reply as a signed value (-128..127). When the
 * transfer fails, or the reply has no data, it returns byte 0 of the last reply received in
 * the process (0 before any); kestrova_daq_last_error of kestrova_board.h tells so.
 * If the board cannot be found the call ends the host process with exit status 1,
 * after printing one line on stderr (avr and read_analog print nothing).
 * Arguments are passed on unchecked; only their low 16 bits reach the board, and what a
 * value means (a channel, a bit, a port, an address) is up to the board's firmware.
 *
 * Calls are serialised: one process-wide lock lets one call at a time reach the board, so
 * calls from several threads wait for each other. The lock is not reentrant: a signal
 * handler must not call the library (it may only set a flag for the program to act on).
 * A call takes about 7 ms on a full-speed board (seven control transfers). A board that does
 * not answer its string queries costs about 6 s per call (libusb's 1000 ms query, then the
 * 5000 ms direct read), more with several such candidates on the bus, before the not-found
 * exit.
 *
 * Usable from C and C++. On 32-bit Windows the functions are cdecl.
 */
#ifndef KESTROVADAQ_H
#define KESTROVADAQ_H

#if defined(_WIN32)
#define KESTROVA_CALL __cdecl
#else
#define KESTROVA_CALL
#endif

/* On Windows the module-definition file decides the exports; elsewhere the library is
 * built with hidden visibility and only these functions are marked visible. */
#if defined(KESTROVADAQ_BUILDING) && !defined(_WIN32) && defined(__GNUC__)
#define KESTROVA_API __attribute__((visibility("default")))
#else
#define KESTROVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Presence check: opens and closes the board, sends nothing, returns value unchanged.
 * Without the board: exit status 1, nothing printed. */
KESTROVA_API int KESTROVA_CALL avr(int value);

/* Reads analog input `channel` (request 6); returns the reply byte, -128..127.
 * Without the board: exit status 1, nothing printed. */
KESTROVA_API int KESTROVA_CALL read_analog(int channel);

/* Sets all eight bits of port `port` (0-3 for A-D) to `value` (request 1); returns the
 * reply byte, -128..127. Without the board: the not-found line, exit status 1. */
KESTROVA_API int KESTROVA_CALL on_off_all_port(int port, int value);

/* Switches bit `bit` of port A, B, C or D off (state 0) or on (any other state)
 * (requests 2 to 5); return the reply byte, -128..127. Without the board: the not-found
 * line, exit status 1. */
KESTROVA_API int KESTROVA_CALL on_off_bit_porta(int bit, int state);
KESTROVA_API int KESTROVA_CALL on_off_bit_portb(int bit, int state);
KESTROVA_API int KESTROVA_CALL on_off_bit_portc(int bit, int state);
KESTROVA_API int KESTROVA_CALL on_off_bit_portd(int bit, int state);

/* Read bit `bit` of port A, B, C or D (requests 7 to 10); return the reply byte,
 * -128..127. Without the board: the not-found line, exit status 1. */
KESTROVA_API int KESTROVA_CALL read_bit_porta(int bit);
KESTROVA_API int KESTROVA_CALL read_bit_portb(int bit);
KESTROVA_API int KESTROVA_CALL read_bit_portc(int bit);
KESTROVA_API int KESTROVA_CALL read_bit_portd(int bit);

/* Reads all eight bits of port `port` (0-3 for A-D) (request 11); returns the reply byte,
 * -128..127. Without the board: the not-found line, exit status 1. */
KESTROVA_API int KESTROVA_CALL read_all_port(int port);

/* Writes the byte `value` to EEPROM address `address` (request 12; the only operation that
 * swaps its arguments on the wire: wValue = value, wIndex = address); returns the reply
 * byte, -128..127. Without the board: the not-found line, exit status 1. */
KESTROVA_API int KESTROVA_CALL write_eeprom(int address, int value);

/* Reads the byte at EEPROM address `address` (request 13); returns it sign-extended,
 * -128..127 (a stored 200 reads as -56). Without the board: the not-found line, exit
 * status 1. */
KESTROVA_API int KESTROVA_CALL read_eeprom(int address);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVADAQ_H */
