// The entry points of a host linked against KestrovaDAQ, in the order of kestrovaOperations
// (operation_table.h). A name out of place or an arity that does not fit stops the build.
#ifndef KESTROVA_LINKED_OPERATIONS_H
#define KESTROVA_LINKED_OPERATIONS_H

#include "KestrovaDAQ.h"
#include "operation_table.h"

struct LinkedOperation {
    const char *name;
    OperationEntry entry;
};

// clang-format off
inline constexpr LinkedOperation linkedOperations[] = {
    {"avr",              {avr, nullptr}},
    {"read_analog",      {read_analog, nullptr}},
    {"on_off_all_port",  {nullptr, on_off_all_port}},
    {"on_off_bit_porta", {nullptr, on_off_bit_porta}},
    {"on_off_bit_portb", {nullptr, on_off_bit_portb}},
    {"on_off_bit_portc", {nullptr, on_off_bit_portc}},
    {"on_off_bit_portd", {nullptr, on_off_bit_portd}},
    {"read_bit_porta",   {read_bit_porta, nullptr}},
    {"read_bit_portb",   {read_bit_portb, nullptr}},
    {"read_bit_portc",   {read_bit_portc, nullptr}},
    {"read_bit_portd",   {read_bit_portd, nullptr}},
    {"read_all_port",    {read_all_port, nullptr}},
    {"write_eeprom",     {nullptr, write_eeprom}},
    {"read_eeprom",      {read_eeprom, nullptr}},
};
// clang-format on

constexpr bool sameText(const char *a, const char *b)
{
    for (; *a != '\0' && *a == *b; a++, b++) {
    }
    return *a == *b;
}

constexpr bool linkedOperationsFitTheTable()
{
    if (sizeof linkedOperations / sizeof linkedOperations[0] != KESTROVA_OPERATION_COUNT)
        return false;
    for (int i = 0; i < KESTROVA_OPERATION_COUNT; i++) {
        const LinkedOperation &linked = linkedOperations[i];
        int arity = linked.entry.one != nullptr ? 1 : 2;
        if (!sameText(linked.name, kestrovaOperations[i].name) ||
            arity != kestrovaOperations[i].arity)
            return false;
    }
    return true;
}
static_assert(linkedOperationsFitTheTable(),
              "linkedOperations must list the operations of kestrovaOperations in its order");

inline const OperationEntry &linkedEntry(const KestrovaOperation &operation)
{
    return linkedOperations[operationIndex(operation)].entry;
}

#endif // KESTROVA_LINKED_OPERATIONS_H
