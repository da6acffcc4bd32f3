/*
 * The request table from the host's side: for each call, the one vendor request it must send
 * and the result it must return from a board in its power-on state (see board_model.h).
 * Every test double runs the same table, so the library is checked the same way everywhere.
 */
#ifndef KESTROVA_REQUEST_CASES_H
#define KESTROVA_REQUEST_CASES_H

struct RequestCase {
    const char *label; // the case's name in test listings
    const char *operation; // the exported function
    int a;
    int b; // unused by one-argument operations
    int bRequest;
    int wValue;
    int wIndex;
    int result;
};

static const RequestCase requestCases[] = {
    {"OnOffAllPort", "on_off_all_port", 2, 0x5A, 1, 2, 0x5A, 0x5A},
    {"OnOffBitPortA", "on_off_bit_porta", 3, 1, 2, 3, 1, 0x08},
    {"OnOffBitPortB", "on_off_bit_portb", 4, 1, 3, 4, 1, 0x10},
    {"OnOffBitPortC", "on_off_bit_portc", 3, 1, 4, 3, 1, 0x08},
    {"OnOffBitPortD", "on_off_bit_portd", 7, 1, 5, 7, 1, -128},
    {"ReadAnalog", "read_analog", 5, 0, 6, 5, 0, -80},
    {"ReadBitPortA", "read_bit_porta", 1, 0, 7, 1, 0, 0},
    {"ReadBitPortB", "read_bit_portb", 2, 0, 8, 2, 0, 0},
    {"ReadBitPortC", "read_bit_portc", 3, 0, 9, 3, 0, 0},
    {"ReadBitPortD", "read_bit_portd", 4, 0, 10, 4, 0, 0},
    {"ReadAllPort", "read_all_port", 3, 0, 11, 3, 0, 0},
    {"WriteEepromSwapsItsArguments", "write_eeprom", 5, 200, 12, 200, 5, -56},
    {"ReadEeprom", "read_eeprom", 5, 0, 13, 5, 0, -1},
    // Only the low 16 bits of an argument fit the setup packet.
    {"TruncatesBothArguments", "on_off_all_port", 65536 + 1, 65536 + 7, 1, 1, 7, 7},
    {"TruncatesLargeRead", "read_eeprom", 65536 + 7, 0, 13, 7, 0, -1},
    {"TruncatesNegative", "write_eeprom", -1, 0x12345, 12, 0x2345, 0xFFFF, -1},
    {"TruncatesMinimum", "read_analog", -2147483647 - 1, 0, 6, 0, 0, 0x10},
};

#endif /* KESTROVA_REQUEST_CASES_H */
