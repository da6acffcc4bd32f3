// The fourteen operations with fixed arguments, each beside the floor call that makes the same
// libusb requests: the same vendor request with the same wValue and wIndex, or none for avr.
#ifndef KESTROVA_BENCH_OPERATIONS_H
#define KESTROVA_BENCH_OPERATIONS_H

#include "KestrovaDAQ.h"
#include "floor.h"

struct Operation {
    const char *name;
    int (*library)();
    int request; // 0: no request, only the presence check, which returns value
    int value;
    int index;
};

inline int floorCall(const Operation &operation)
{
    if (operation.request == 0)
        return floorPresence(operation.value);
    return floorExchange(operation.request, operation.value, operation.index);
}

// clang-format off
const Operation operations[] = {
    {"avr",              [] { return avr(42); },                  0,  42,  0},
    {"on_off_all_port",  [] { return on_off_all_port(1, 0x55); }, 1,  1,   0x55},
    {"on_off_bit_porta", [] { return on_off_bit_porta(3, 1); },   2,  3,   1},
    {"on_off_bit_portb", [] { return on_off_bit_portb(3, 1); },   3,  3,   1},
    {"on_off_bit_portc", [] { return on_off_bit_portc(3, 0); },   4,  3,   0},
    {"on_off_bit_portd", [] { return on_off_bit_portd(3, 0); },   5,  3,   0},
    {"read_analog",      [] { return read_analog(2); },           6,  2,   0},
    {"read_bit_porta",   [] { return read_bit_porta(3); },        7,  3,   0},
    {"read_bit_portb",   [] { return read_bit_portb(3); },        8,  3,   0},
    {"read_bit_portc",   [] { return read_bit_portc(3); },        9,  3,   0},
    {"read_bit_portd",   [] { return read_bit_portd(3); },        10, 3,   0},
    {"read_all_port",    [] { return read_all_port(1); },         11, 1,   0},
    {"write_eeprom",     [] { return write_eeprom(5, 200); },     12, 200, 5},
    {"read_eeprom",      [] { return read_eeprom(5); },           13, 5,   0},
};
// clang-format on

#endif // KESTROVA_BENCH_OPERATIONS_H
