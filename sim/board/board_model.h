/*
 * The firmware model of a simulated Kestrova32 DAQ board, shared by every test double
 * (the in-memory libusb stand-in, the umockdev simulator, the Windows stand-in libusb0.dll).
 *
 * Four 8-bit digital ports A-D, eight analog channels and a 512-byte EEPROM. Each vendor
 * request 1-13 is answered with 4 bytes: byte 0 is the natural result, byte 1 echoes the
 * request code, bytes 2 and 3 are the low bytes of wValue and wIndex. Arguments the board
 * cannot use (a port above 3, a bit above 7, a channel above 7, an address past the EEPROM)
 * change nothing and answer 0xFF in byte 0.
 *
 * Written on its own on purpose: it does not take the request codes from the library's
 * table of the operations (kestrova_operations.h), so that the tests, which judge the
 * library by what this firmware answers, do not share a mistake with it.
 */
#ifndef KESTROVA_BOARD_MODEL_H
#define KESTROVA_BOARD_MODEL_H

enum {
    BOARD_PORTS = 4,
    BOARD_ANALOG_CHANNELS = 8,
    BOARD_EEPROM_SIZE = 512,
    BOARD_REPLY_LENGTH = 4
};

struct BoardModel {
    unsigned char ports[BOARD_PORTS];              // A..D, all 0 after reset
    unsigned char analog[BOARD_ANALOG_CHANNELS];   // what read_analog reports per channel
    unsigned char eeprom[BOARD_EEPROM_SIZE];       // 0xFF (erased) after reset
};

// Power-on state. Channel c reads 0x10 + 0x20 * c until a test sets another reading.
void boardReset(struct BoardModel *board);

// Answers one vendor request. Returns the number of reply bytes (4), or -1 for a request
// code the firmware does not know (the device stalls).
int boardAnswer(struct BoardModel *board, int bRequest, int wValue, int wIndex,
                unsigned char reply[BOARD_REPLY_LENGTH]);

#endif /* KESTROVA_BOARD_MODEL_H */
