/*
 * The rounds a thread of the concurrency hosts makes on the fourteen functions. Thread t owns
 * EEPROM address t, bit t of every port and analog channel t, so the answer to each of its
 * calls is known whatever the other threads do.
 */
#ifndef KESTROVA_OPERATION_ROUNDS_H
#define KESTROVA_OPERATION_ROUNDS_H

#include <atomic>
#include <cstdio>

#include "kestrova_library.h"

// Wrong answers of every thread; the first ten are printed.
inline std::atomic<int> wrongAnswers{0};

inline void expect(bool ok, int thread, const char *what, int round)
{
    if (!ok && wrongAnswers++ < 10)
        printf("FAIL thread %d round %d: %s\n", thread, round, what);
}

inline int call(const char *name, int a, int b = 0)
{
    return callOperation(*operationNamed(name), a, b);
}

// Six calls per round: an EEPROM write and read, a bit set and read, analog channel
// `thread` (the board's power-on reading 0x10 + 0x20 * channel) and avr.
inline void operationRounds(int thread, int rounds)
{
    static const char *const setBit[] = {"on_off_bit_porta", "on_off_bit_portb", "on_off_bit_portc",
                                         "on_off_bit_portd"};
    static const char *const readBit[] = {"read_bit_porta", "read_bit_portb", "read_bit_portc",
                                          "read_bit_portd"};
    for (int round = 0; round < rounds; round++) {
        signed char value = static_cast<signed char>(thread * 37 + round);
        int port = round % 4;
        int on = round / 4 % 2;
        expect(call("write_eeprom", thread, static_cast<unsigned char>(value)) == value, thread,
               "write_eeprom", round);
        expect(call("read_eeprom", thread) == value, thread, "read_eeprom", round);
        expect((call(setBit[port], thread, on) >> thread & 1) == on, thread, setBit[port], round);
        expect(call(readBit[port], thread) == on, thread, readBit[port], round);
        expect(call("read_analog", thread) == static_cast<signed char>(0x10 + 0x20 * thread),
               thread, "read_analog", round);
        expect(call("avr", thread) == thread, thread, "avr", round);
    }
}

#endif // KESTROVA_OPERATION_ROUNDS_H
