/*
 * Keeps the state of one simulated board and works out its reply to a vendor request. boardAnswer
 * cuts the arguments to 16 bits and lets firmwareResult read or change the state and choose byte
 * 0, then adds the three echo bytes. All state is in the caller's BoardModel and nothing here
 * locks it, so threads that share a board must take turns.
 */
#include "board_model.h"

#include <string.h>

enum {
    SET_WHOLE_PORT = 1,   // wValue port 0-3, wIndex value
    SET_BIT_PORT_A = 2,   // .. 5 for port D; wValue bit, wIndex 0 clears, else sets
    READ_ANALOG = 6,      // wValue channel
    READ_BIT_PORT_A = 7,  // .. 10 for port D; wValue bit
    READ_WHOLE_PORT = 11, // wValue port 0-3
    WRITE_EEPROM = 12,    // wIndex address, wValue byte
    READ_EEPROM = 13      // wValue address
};

// Also a legitimate result, such as a port with all bits on or an erased EEPROM byte, so byte 0
// alone does not prove a refusal.
static const int UNUSABLE = 0xFF;

void boardReset(struct BoardModel *board)
{
    memset(board->ports, 0, sizeof board->ports);
    // The last channel, 7, gets 0x10 + 0xE0 = 0xF0, so the readings still fit a byte.
    for (int channel = 0; channel < BOARD_ANALOG_CHANNELS; channel++)
        board->analog[channel] = static_cast<unsigned char>(0x10 + 0x20 * channel);
    memset(board->eeprom, 0xFF, sizeof board->eeprom);
}

static int setPortBit(unsigned char *port, int bit, int on)
{
    if (bit > 7)
        return UNUSABLE;
    if (on)
        *port = static_cast<unsigned char>(*port | (1 << bit));
    else
        *port = static_cast<unsigned char>(*port & ~(1 << bit));
    // The result is the whole port, not the bit: setting bit 3 of a port at 0x01 returns 0x09.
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
        // The four codes are consecutive, so request 4 gives index 2, port C.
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
    // A negative argument turns into a large one (-1 becomes 0xFFFF), so the upper-bound checks in
    // firmwareResult are enough to keep array indexes in range.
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
