/*
 * The fourteen operations of KestrovaDAQ, written once (the board's identity is in
 * kestrova_identity.h). Every other list of them is made from this table: the library's request table (src/dll.cpp), the table of the tools and
 * tests (common/operation_table.h, common/linked_operations.h), the panel's operations; the
 * Python and .NET bindings and docs/library.md are compared with it by a test.
 *
 * KESTROVA_OPERATIONS(X) expands X(name, arity, bRequest, wValue, wIndex, notFound) once
 * per operation, in the order of KestrovaDAQ.h:
 *   name      the exported function;
 *   arity     its number of int arguments, 1 or 2;
 *   bRequest  the vendor request it sends; 0 for avr, which sends none;
 *   wValue,   which argument fills that setup-packet field: A the first, B the second,
 *   wIndex    ZERO none (the field is 0); a user maps the token with ## to its own names;
 *   notFound  1 when a missing board prints the not-found line before the exit, else 0.
 *
 * Part of the build, not of the install: the fourteen functions and their wire form are the
 * library's contract, documented in KestrovaDAQ.h and docs/library.md; this macro is how the
 * project's own sources share that one description. It sits in include/ because the tools
 * may only include public headers, never the library's private ones in src/. Plain C.
 */
#ifndef KESTROVA_OPERATIONS_H
#define KESTROVA_OPERATIONS_H

/* clang-format off */
#define KESTROVA_OPERATIONS(X)                                   \
    /* name              arity bRequest wValue wIndex notFound */ \
    X(avr,               1,    0,       ZERO,  ZERO,  0)         \
    X(read_analog,       1,    6,       A,     ZERO,  0)         \
    X(on_off_all_port,   2,    1,       A,     B,     1)         \
    X(on_off_bit_porta,  2,    2,       A,     B,     1)         \
    X(on_off_bit_portb,  2,    3,       A,     B,     1)         \
    X(on_off_bit_portc,  2,    4,       A,     B,     1)         \
    X(on_off_bit_portd,  2,    5,       A,     B,     1)         \
    X(read_bit_porta,    1,    7,       A,     ZERO,  1)         \
    X(read_bit_portb,    1,    8,       A,     ZERO,  1)         \
    X(read_bit_portc,    1,    9,       A,     ZERO,  1)         \
    X(read_bit_portd,    1,    10,      A,     ZERO,  1)         \
    X(read_all_port,     1,    11,      A,     ZERO,  1)         \
    X(write_eeprom,      2,    12,      B,     A,     1)         \
    X(read_eeprom,       1,    13,      A,     ZERO,  1)
/* clang-format on */

/* Each operation's place in the table: KESTROVA_OPERATION_avr is 0 ... */
#define KESTROVA_OPERATION_NUMBER(name, arity, bRequest, wValue, wIndex, notFound) \
    KESTROVA_OPERATION_##name,
enum kestrova_operation_number {
    KESTROVA_OPERATIONS(KESTROVA_OPERATION_NUMBER) KESTROVA_OPERATION_COUNT
};
#undef KESTROVA_OPERATION_NUMBER

/* Each operation's request code: KESTROVA_REQUEST_read_analog is 6 ... */
#define KESTROVA_REQUEST_CODE(name, arity, bRequest, wValue, wIndex, notFound) \
    KESTROVA_REQUEST_##name = bRequest,
enum kestrova_request_code { KESTROVA_OPERATIONS(KESTROVA_REQUEST_CODE) };
#undef KESTROVA_REQUEST_CODE

#endif /* KESTROVA_OPERATIONS_H */
