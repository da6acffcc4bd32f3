/*
 * KestrovaDAQ: fourteen plain functions that drive one Kestrova32 DAQ USB board.
 *
 * Every call finds and opens the board, sends at most one vendor request, closes the
 * board and returns byte 0 of the board's reply as a signed value (-128..127).
 * If the board cannot be found the call ends the host process with exit status 1,
 * after printing one line on stderr (avr and read_analog print nothing).
 * Arguments are passed on unchecked; only their low 16 bits reach the board.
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

/* Presence check: opens and closes the board, sends nothing, returns a. */
KESTROVA_API int KESTROVA_CALL avr(int a);

KESTROVA_API int KESTROVA_CALL read_analog(int a);

KESTROVA_API int KESTROVA_CALL on_off_all_port(int a, int b);
KESTROVA_API int KESTROVA_CALL on_off_bit_porta(int a, int b);
KESTROVA_API int KESTROVA_CALL on_off_bit_portb(int a, int b);
KESTROVA_API int KESTROVA_CALL on_off_bit_portc(int a, int b);
KESTROVA_API int KESTROVA_CALL on_off_bit_portd(int a, int b);

KESTROVA_API int KESTROVA_CALL read_bit_porta(int a);
KESTROVA_API int KESTROVA_CALL read_bit_portb(int a);
KESTROVA_API int KESTROVA_CALL read_bit_portc(int a);
KESTROVA_API int KESTROVA_CALL read_bit_portd(int a);
KESTROVA_API int KESTROVA_CALL read_all_port(int a);

/* Sends b as wValue and a as wIndex. */
KESTROVA_API int KESTROVA_CALL write_eeprom(int a, int b);
KESTROVA_API int KESTROVA_CALL read_eeprom(int a);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVADAQ_H */
