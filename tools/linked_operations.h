// The entry points of a host linked against KestrovaDAQ, in the order of kestrovaOperations
// (operation_table.h). A name out of place or an arity that does not fit stops the build.
#ifndef KESTROVA_LINKED_OPERATIONS_H
#define KESTROVA_LINKED_OPERATIONS_H

#include "KestrovaDAQ.h"
#include "operation_table.h"

struct LinkedOperation {
    const char *name;
    int arity; // from the function's type
    OperationEntry entry;
};

constexpr LinkedOperation linked(const char *name, int(KESTROVA_CALL *one)(int))
{
    return {name, 1, {one, nullptr}};
}

constexpr LinkedOperation linked(const char *name, int(KESTROVA_CALL *two)(int, int))
{
    return {name, 2, {nullptr, two}};
}

inline constexpr LinkedOperation linkedOperations[] = {
    linked("avr", avr),
    linked("read_analog", read_analog),
    linked("on_off_all_port", on_off_all_port),
    linked("on_off_bit_porta", on_off_bit_porta),
    linked("on_off_bit_portb", on_off_bit_portb),
    linked("on_off_bit_portc", on_off_bit_portc),
    linked("on_off_bit_portd", on_off_bit_portd),
    linked("read_bit_porta", read_bit_porta),
    linked("read_bit_portb", read_bit_portb),
    linked("read_bit_portc", read_bit_portc),
    linked("read_bit_portd", read_bit_portd),
    linked("read_all_port", read_all_port),
    linked("write_eeprom", write_eeprom),
    linked("read_eeprom", read_eeprom),
};

static_assert(followsOperationTable(linkedOperations),
              "linkedOperations must list the operations of kestrovaOperations in its order");

inline const OperationEntry &linkedEntry(const KestrovaOperation &operation)
{
    return linkedOperations[operationIndex(operation)].entry;
}

#endif // KESTROVA_LINKED_OPERATIONS_H
