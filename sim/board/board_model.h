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
    unsigned char ports[BOARD_PORTS]; // A..D, all 0 after reset
    unsigned char analog[BOARD_ANALOG_CHANNELS]; // what read_analog reports per channel
    unsigned char eeprom[BOARD_EEPROM_SIZE]; // 0xFF (erased) after reset
};

// Power-on state. Channel c reads 0x10 + 0x20 * c until a test sets another reading.
void boardReset(struct BoardModel *board);

// Answers one vendor request. Returns the number of reply bytes (4), or -1 for a request
// code the firmware does not know (the device stalls).
int boardAnswer(struct BoardModel *board, int bRequest, int wValue, int wIndex,
                unsigned char reply[BOARD_REPLY_LENGTH]);

// An input driven from outside the board, as a function of time: what an analog channel
// reads, or what a port reads back. Values are 0..255; low <= high.
enum BoardSignalKind {
    SIGNAL_NONE = 0, // the input keeps the model's own reading
    SIGNAL_CONST, // always low
    SIGNAL_SINE, // low..high, mid-way and rising at each multiple of period
    SIGNAL_SQUARE, // high for the first half of each period, low for the second
    SIGNAL_RAMP, // low to high over each period, every value for an equal time, then low
    SIGNAL_NOISE, // uniform in low..high, a new value each microsecond, from seed
    SIGNAL_COUNTER // a binary counter, 0..255, counting rate times a second
};

struct BoardSignal {
    int kind; // enum BoardSignalKind
    double period; // seconds, more than 0 (sine, square, ramp)
    double rate; // counts per second, more than 0 (counter)
    int low;
    int high;
    unsigned seed; // noise
};

// The signal's value 0..255 at `seconds` (0 and above) on the simulator's clock. NONE gives -1.
int boardSignalValue(const struct BoardSignal *signal, double seconds);

// Sets the reading of every analog channel and port that a signal drives to the signal's
// value at `seconds`; inputs without a signal keep theirs.
void boardDriveInputs(struct BoardModel *board,
                      const struct BoardSignal analog[BOARD_ANALOG_CHANNELS],
                      const struct BoardSignal ports[BOARD_PORTS], double seconds);

#endif /* KESTROVA_BOARD_MODEL_H */
