/*
 * The tables every KestrovaBoard host checks (on the simulated board under Linux, on the
 * stand-in libusb0.dll under Wine): what each typed operation sends and returns, and the
 * calls whose arguments the wire cannot carry, which must send nothing.
 */
#ifndef KESTROVA_BOARD_CASES_H
#define KESTROVA_BOARD_CASES_H

#include "kestrova_board.h"

enum TypedOperation {
    READ_ANALOG,
    SET_BIT,
    READ_BIT,
    SET_PORT,
    READ_PORT,
    WRITE_EEPROM,
    READ_EEPROM
};

struct TypedCase {
    const char *label;
    TypedOperation operation;
    int a, b, c; // the arguments after the board, in the function's order
    int bRequest, wValue, wIndex;
    int result;
};

inline int callTyped(struct kestrova_board *board, const TypedCase &typed)
{
    switch (typed.operation) {
    case READ_ANALOG:
        return kestrova_read_analog(board, typed.a);
    case SET_BIT:
        return kestrova_set_bit(board, typed.a, typed.b, typed.c);
    case READ_BIT:
        return kestrova_read_bit(board, typed.a, typed.b);
    case SET_PORT:
        return kestrova_set_port(board, typed.a, typed.b);
    case READ_PORT:
        return kestrova_read_port(board, typed.a);
    case WRITE_EEPROM:
        return kestrova_write_eeprom(board, typed.a, typed.b);
    case READ_EEPROM:
        return kestrova_read_eeprom(board, typed.a);
    }
    return 0;
}

// One session, in order, on a board in its power-on state (board_model.h): ports 0,
// channel c reads 0x10 + 0x20 * c, the EEPROM erased; what the board cannot use answers 0xff.
// Results are byte 0 of the reply, unsigned.
static const TypedCase typedCases[] = {
    //  label                          operation     a      b      c   bRequest wValue wIndex result
    {"set port C to 0x5a", SET_PORT, 2, 0x5A, 0, 1, 2, 0x5A, 0x5A},
    {"read port C", READ_PORT, 2, 0, 0, 11, 2, 0, 0x5A},
    {"set bit 3 of port A", SET_BIT, 0, 3, 1, 2, 3, 1, 0x08},
    {"read bit 3 of port A", READ_BIT, 0, 3, 0, 7, 3, 0, 1},
    {"set bit 4 of port B", SET_BIT, 1, 4, 1, 3, 4, 1, 0x10},
    {"read bit 4 of port B", READ_BIT, 1, 4, 0, 8, 4, 0, 1},
    {"set bit 0 of port C", SET_BIT, 2, 0, 1, 4, 0, 1, 0x5B},
    {"read bit 2 of port C", READ_BIT, 2, 2, 0, 9, 2, 0, 0},
    {"set bit 7 of port D: 0x80", SET_BIT, 3, 7, 1, 5, 7, 1, 0x80},
    {"read bit 7 of port D", READ_BIT, 3, 7, 0, 10, 7, 0, 1},
    {"clear bit 7 of port D", SET_BIT, 3, 7, 0, 5, 7, 0, 0},
    {"set port A to 0xff", SET_PORT, 0, 0xFF, 0, 1, 0, 0xFF, 0xFF},
    {"read port A: 0xff unsigned", READ_PORT, 0, 0, 0, 11, 0, 0, 0xFF},
    {"analog channel 5: 0xb0", READ_ANALOG, 5, 0, 0, 6, 5, 0, 0xB0},
    {"analog channel 7: 0xf0", READ_ANALOG, 7, 0, 0, 6, 7, 0, 0xF0},
    {"write 200 at EEPROM 5", WRITE_EEPROM, 5, 200, 0, 12, 200, 5, 200},
    {"read EEPROM 5", READ_EEPROM, 5, 0, 0, 13, 5, 0, 200},
    {"read EEPROM 511, erased", READ_EEPROM, 511, 0, 0, 13, 511, 0, 0xFF},
    // The widest fields reach the board whole; the board judges them.
    {"analog channel 65535", READ_ANALOG, 65535, 0, 0, 6, 0xFFFF, 0, 0xFF},
    {"bit 65535 of port B", READ_BIT, 1, 65535, 0, 8, 0xFFFF, 0, 0xFF},
    {"state 65535 sets a bit", SET_BIT, 1, 1, 65535, 3, 1, 0xFFFF, 0x12},
    {"write at EEPROM 65535", WRITE_EEPROM, 65535, 65535, 0, 12, 0xFFFF, 0xFFFF, 0xFF},
    {"port C keeps its bits", READ_PORT, 2, 0, 0, 11, 2, 0, 0x5B},
};

// Calls with an argument the wire or the request code cannot carry: each returns
// KESTROVA_ERROR_INVALID_ARGUMENT and sends nothing. The board is an open one.
struct InvalidCase {
    const char *label;
    int (*call)(struct kestrova_board *board);
};

static unsigned char invalidCaseReply[4];
static struct kestrova_board_info invalidCaseInfo[1];

static const InvalidCase invalidCases[] = {
    {"no board", [](struct kestrova_board *) { return kestrova_read_analog(nullptr, 0); }},
    {"a pointer that is no handle",
     [](struct kestrova_board *) {
         return kestrova_read_port(reinterpret_cast<struct kestrova_board *>(invalidCaseReply), 0);
     }},
    {"channel -1", [](struct kestrova_board *b) { return kestrova_read_analog(b, -1); }},
    {"channel 65536", [](struct kestrova_board *b) { return kestrova_read_analog(b, 65536); }},
    {"set_bit port -1", [](struct kestrova_board *b) { return kestrova_set_bit(b, -1, 0, 1); }},
    {"set_bit port 4", [](struct kestrova_board *b) { return kestrova_set_bit(b, 4, 0, 1); }},
    {"set_bit bit 65536",
     [](struct kestrova_board *b) { return kestrova_set_bit(b, 0, 65536, 1); }},
    {"set_bit state -1", [](struct kestrova_board *b) { return kestrova_set_bit(b, 0, 0, -1); }},
    {"read_bit port 4", [](struct kestrova_board *b) { return kestrova_read_bit(b, 4, 0); }},
    {"read_bit bit -1", [](struct kestrova_board *b) { return kestrova_read_bit(b, 0, -1); }},
    {"set_port port 4", [](struct kestrova_board *b) { return kestrova_set_port(b, 4, 0); }},
    {"set_port value 65536",
     [](struct kestrova_board *b) { return kestrova_set_port(b, 0, 65536); }},
    {"read_port port -2147483648",
     [](struct kestrova_board *b) { return kestrova_read_port(b, -2147483647 - 1); }},
    {"write_eeprom address -1",
     [](struct kestrova_board *b) { return kestrova_write_eeprom(b, -1, 0); }},
    {"write_eeprom value 65536",
     [](struct kestrova_board *b) { return kestrova_write_eeprom(b, 0, 65536); }},
    {"read_eeprom address 65536",
     [](struct kestrova_board *b) { return kestrova_read_eeprom(b, 65536); }},
    {"request -1",
     [](struct kestrova_board *b) { return kestrova_request(b, -1, 0, 0, invalidCaseReply); }},
    {"request 256",
     [](struct kestrova_board *b) { return kestrova_request(b, 256, 0, 0, invalidCaseReply); }},
    {"request value 65536",
     [](struct kestrova_board *b) { return kestrova_request(b, 6, 65536, 0, invalidCaseReply); }},
    {"request index -1",
     [](struct kestrova_board *b) { return kestrova_request(b, 6, 0, -1, invalidCaseReply); }},
    {"request without reply",
     [](struct kestrova_board *b) { return kestrova_request(b, 6, 0, 0, nullptr); }},
    {"timeout 0", [](struct kestrova_board *b) { return kestrova_set_timeout(b, 0); }},
    {"timeout -1", [](struct kestrova_board *b) { return kestrova_set_timeout(b, -1); }},
    {"list into nothing", [](struct kestrova_board *) { return kestrova_list(nullptr, 1); }},
    {"list capacity -1",
     [](struct kestrova_board *) { return kestrova_list(invalidCaseInfo, -1); }},
    {"open without a place for the handle",
     [](struct kestrova_board *) { return kestrova_open(nullptr, nullptr); }},
    {"open a serial longer than any",
     [](struct kestrova_board *) {
         static char serial[KESTROVA_TEXT_MAX + 1];
         for (int i = 0; i < KESTROVA_TEXT_MAX; i++)
             serial[i] = 'K';
         struct kestrova_board *board = nullptr;
         return kestrova_open(serial, &board);
     }},
};

#endif // KESTROVA_BOARD_CASES_H
