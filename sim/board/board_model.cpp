/*
 * Answers vendor requests from a board state held in memory and computes time-dependent input
 * values for it. The caller owns the state and calls boardReset before first use; nothing is kept
 * here between calls. boardAnswer narrows the arguments, lets firmwareResult read or change the
 * state, and wraps the resulting byte in a reply. boardDriveInputs overwrites driven inputs with
 * signal values, so it has to run before a request that should see them.
 */
#include "board_model.h"

#include <math.h>
#include <string.h>

enum {
    SET_WHOLE_PORT = 1, // wValue port 0-3, wIndex value
    SET_BIT_PORT_A = 2, // .. 5 for port D; wValue bit, wIndex 0 clears, else sets
    READ_ANALOG = 6, // wValue channel
    READ_BIT_PORT_A = 7, // .. 10 for port D; wValue bit
    READ_WHOLE_PORT = 11, // wValue port 0-3
    WRITE_EEPROM = 12, // wIndex address, wValue byte
    READ_EEPROM = 13 // wValue address
};

// Not negative, so boardAnswer sends it as an ordinary reply instead of returning -1; a host can't
// tell it from a stored 0xFF.
static const int UNUSABLE = 0xFF;

void boardReset(struct BoardModel *board)
{
    memset(board->ports, 0, sizeof board->ports);
    for (int channel = 0; channel < BOARD_ANALOG_CHANNELS; channel++)
        board->analog[channel] = static_cast<unsigned char>(0x10 + 0x20 * channel);
    memset(board->eeprom, 0xFF, sizeof board->eeprom);
}

// Returns the whole port after the change, not the bit: setting bit 1 of 0x05 gives 0x07.
static int setPortBit(unsigned char *port, int bit, int on)
{
    if (bit > 7)
        return UNUSABLE;
    if (on)
        *port = static_cast<unsigned char>(*port | (1 << bit));
    else
        *port = static_cast<unsigned char>(*port & ~(1 << bit));
    return *port;
}

// Byte 0 of the reply, or -1 for an unknown request.
static int firmwareResult(struct BoardModel *board, int bRequest, int wValue, int wIndex)
{
    switch (bRequest) {
    case SET_WHOLE_PORT:
        if (wValue >= BOARD_PORTS)
            return UNUSABLE;
        board->ports[wValue] = static_cast<unsigned char>(wIndex);
        return board->ports[wValue];
    case SET_BIT_PORT_A:
    case SET_BIT_PORT_A + 1:
    case SET_BIT_PORT_A + 2:
    case SET_BIT_PORT_A + 3:
        // The request code selects the port: code 4 gives index 2, port C.
        return setPortBit(&board->ports[bRequest - SET_BIT_PORT_A], wValue, wIndex != 0);
    case READ_ANALOG:
        return wValue < BOARD_ANALOG_CHANNELS ? board->analog[wValue] : UNUSABLE;
    case READ_BIT_PORT_A:
    case READ_BIT_PORT_A + 1:
    case READ_BIT_PORT_A + 2:
    case READ_BIT_PORT_A + 3:
        if (wValue > 7)
            return UNUSABLE;
        return (board->ports[bRequest - READ_BIT_PORT_A] >> wValue) & 1;
    case READ_WHOLE_PORT:
        return wValue < BOARD_PORTS ? board->ports[wValue] : UNUSABLE;
    case WRITE_EEPROM:
        if (wIndex >= BOARD_EEPROM_SIZE)
            return UNUSABLE;
        board->eeprom[wIndex] = static_cast<unsigned char>(wValue);
        return board->eeprom[wIndex];
    case READ_EEPROM:
        return wValue < BOARD_EEPROM_SIZE ? board->eeprom[wValue] : UNUSABLE;
    default:
        return -1;
    }
}

int boardAnswer(struct BoardModel *board, int bRequest, int wValue, int wIndex,
                unsigned char reply[BOARD_REPLY_LENGTH])
{
    // The masks also make negative arguments large (-1 becomes 65535), so firmwareResult needs to
    // test upper bounds only.
    wValue &= 0xFFFF; // what a setup packet can carry
    wIndex &= 0xFFFF;
    int result = firmwareResult(board, bRequest, wValue, wIndex);
    if (result < 0)
        return -1;
    reply[0] = static_cast<unsigned char>(result);
    reply[1] = static_cast<unsigned char>(bRequest);
    reply[2] = static_cast<unsigned char>(wValue);
    reply[3] = static_cast<unsigned char>(wIndex);
    return BOARD_REPLY_LENGTH;
}

// One step of SplitMix64: a well-mixed 64-bit value for every input, so that neighbouring
// microseconds give unrelated noise values.
static unsigned long long mixed(unsigned long long x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Where `seconds` falls in the period: 0 <= phase < 1.
static double phaseAt(double seconds, double period)
{
    double phase = fmod(seconds, period) / period;
    // fmod keeps the sign of `seconds` and gives NaN for a zero period; both fail this test and
    // become phase 0.
    return phase >= 0 && phase < 1 ? phase : 0;
}

int boardSignalValue(const struct BoardSignal *signal, double seconds)
{
    int span = signal->high - signal->low;
    switch (signal->kind) {
    case SIGNAL_CONST:
        return signal->low;
    case SIGNAL_SINE: {
        const double twoPi = 6.283185307179586;
        double level = (1 + sin(twoPi * phaseAt(seconds, signal->period))) / 2;
        // Adding 0.5 before floor rounds to nearest: for 0..255 at phase 0, 127.5 becomes 128.
        return signal->low + static_cast<int>(floor(span * level + 0.5));
    }
    case SIGNAL_SQUARE:
        return phaseAt(seconds, signal->period) < 0.5 ? signal->high : signal->low;
    case SIGNAL_RAMP: {
        // span + 1 equal steps give `high` its own share: for 0..3, phase 0.5 gives 2 and phase
        // 0.75 gives 3.
        int step = static_cast<int>(floor((span + 1) * phaseAt(seconds, signal->period)));
        return signal->low + (step > span ? span : step);
    }
    case SIGNAL_NOISE: {
        unsigned long long microsecond = static_cast<unsigned long long>(seconds * 1e6);
        // The seed is mixed before the XOR so that nearby seeds don't merely reorder the same
        // microsecond inputs.
        unsigned long long value = mixed(mixed(signal->seed) ^ microsecond);
        return signal->low + static_cast<int>(value % static_cast<unsigned long long>(span + 1));
    }
    case SIGNAL_COUNTER:
        // Wraps like an 8-bit counter: rate 100 at 3 seconds counts 300 and gives 44.
        return static_cast<int>(fmod(floor(seconds * signal->rate), 256.0));
    default:
        return -1;
    }
}

// A driven port loses whatever a set request wrote to it at the next call. The SIGNAL_NONE test
// matters because boardSignalValue's -1 would be stored as 255.
void boardDriveInputs(struct BoardModel *board,
                      const struct BoardSignal analog[BOARD_ANALOG_CHANNELS],
                      const struct BoardSignal ports[BOARD_PORTS], double seconds)
{
    for (int channel = 0; channel < BOARD_ANALOG_CHANNELS; channel++)
        if (analog[channel].kind != SIGNAL_NONE)
            board->analog[channel] =
                static_cast<unsigned char>(boardSignalValue(&analog[channel], seconds));
    for (int port = 0; port < BOARD_PORTS; port++)
        if (ports[port].kind != SIGNAL_NONE)
            board->ports[port] =
                static_cast<unsigned char>(boardSignalValue(&ports[port], seconds));
}
