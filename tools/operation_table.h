// The fourteen operations of KestrovaDAQ as its hosts see them: the exported function, the
// kestrova subcommand, the arguments as its help names them, and the vendor request each one
// sends. Every host and test that lists the operations takes them from here and finds the
// entry points its own way: linked (linked_operations.h), dlsym or GetProcAddress.
//
// The library keeps its own request table in src/dll.cpp; the system tests check this one
// against the requests the library sends.
#ifndef KESTROVA_OPERATION_TABLE_H
#define KESTROVA_OPERATION_TABLE_H

#include <string.h>

#include "KestrovaDAQ.h" // KESTROVA_CALL

// The largest value of a setup-packet field: only 16 bits reach the board.
constexpr int SETUP_FIELD_MAX = 0xFFFF;

// Which argument fills a field of the setup packet; Zero sends 0.
enum class Field { Zero, First, Second };

struct KestrovaOperation {
    const char *name;          // the exported function
    const char *command;       // the kestrova subcommand
    int arity;                 // 1 or 2 int arguments
    const char *parameters[2]; // the arguments as kestrova's help names them
    int bRequest;              // the vendor request; 0 for avr, which sends none
    Field wValue;
    Field wIndex;
    bool printsNotFound; // prints the not-found line before a missing board ends the process
    const char *summary; // kestrova's one-line help
};

// In the order of the public header and of kestrova's help.
// clang-format off
inline constexpr KestrovaOperation kestrovaOperations[] = {
    {"avr", "avr", 1, {"VALUE", nullptr},
     0, Field::Zero, Field::Zero, false,
     "Check that the board is there (open and close it, send nothing); prints VALUE."},
    {"read_analog", "read-analog", 1, {"CHANNEL", nullptr},
     6, Field::First, Field::Zero, false,
     "Read analog input CHANNEL."},
    {"on_off_all_port", "on-off-all-port", 2, {"PORT", "VALUE"},
     1, Field::First, Field::Second, true,
     "Set all eight bits of port PORT (0-3 for A-D) to VALUE."},
    {"on_off_bit_porta", "on-off-bit-porta", 2, {"BIT", "STATE"},
     2, Field::First, Field::Second, true,
     "Switch bit BIT of port A off (STATE 0) or on (any other STATE)."},
    {"on_off_bit_portb", "on-off-bit-portb", 2, {"BIT", "STATE"},
     3, Field::First, Field::Second, true,
     "Switch bit BIT of port B off (STATE 0) or on (any other STATE)."},
    {"on_off_bit_portc", "on-off-bit-portc", 2, {"BIT", "STATE"},
     4, Field::First, Field::Second, true,
     "Switch bit BIT of port C off (STATE 0) or on (any other STATE)."},
    {"on_off_bit_portd", "on-off-bit-portd", 2, {"BIT", "STATE"},
     5, Field::First, Field::Second, true,
     "Switch bit BIT of port D off (STATE 0) or on (any other STATE)."},
    {"read_bit_porta", "read-bit-porta", 1, {"BIT", nullptr},
     7, Field::First, Field::Zero, true,
     "Read bit BIT of port A."},
    {"read_bit_portb", "read-bit-portb", 1, {"BIT", nullptr},
     8, Field::First, Field::Zero, true,
     "Read bit BIT of port B."},
    {"read_bit_portc", "read-bit-portc", 1, {"BIT", nullptr},
     9, Field::First, Field::Zero, true,
     "Read bit BIT of port C."},
    {"read_bit_portd", "read-bit-portd", 1, {"BIT", nullptr},
     10, Field::First, Field::Zero, true,
     "Read bit BIT of port D."},
    {"read_all_port", "read-all-port", 1, {"PORT", nullptr},
     11, Field::First, Field::Zero, true,
     "Read all eight bits of port PORT (0-3 for A-D)."},
    {"write_eeprom", "write-eeprom", 2, {"ADDRESS", "VALUE"},
     12, Field::Second, Field::First, true,
     "Write the byte VALUE to EEPROM address ADDRESS."},
    {"read_eeprom", "read-eeprom", 1, {"ADDRESS", nullptr},
     13, Field::First, Field::Zero, true,
     "Read the byte at EEPROM address ADDRESS."},
};
// clang-format on

constexpr int KESTROVA_OPERATION_COUNT =
    static_cast<int>(sizeof kestrovaOperations / sizeof kestrovaOperations[0]);

namespace operation_table_detail {
constexpr bool sameText(const char *a, const char *b)
{
    for (; *a != '\0' && *a == *b; a++, b++) {
    }
    return *a == *b;
}
} // namespace operation_table_detail

// Whether a table of a host's own (rows with a name and an arity) lists the operations of
// kestrovaOperations in their order, with their arities: for a static_assert beside it.
template <typename Row, size_t N>
constexpr bool followsOperationTable(const Row (&rows)[N])
{
    if (N != static_cast<size_t>(KESTROVA_OPERATION_COUNT))
        return false;
    for (size_t i = 0; i < N; i++)
        if (!operation_table_detail::sameText(rows[i].name, kestrovaOperations[i].name) ||
            rows[i].arity != kestrovaOperations[i].arity)
            return false;
    return true;
}

// The position of an operation in kestrovaOperations, for tables kept in the same order.
inline int operationIndex(const KestrovaOperation &operation)
{
    return static_cast<int>(&operation - kestrovaOperations);
}

inline const KestrovaOperation *operationNamed(const char *name)
{
    for (const KestrovaOperation &operation : kestrovaOperations)
        if (strcmp(operation.name, name) == 0)
            return &operation;
    return nullptr;
}

inline const KestrovaOperation *operationForCommand(const char *command)
{
    for (const KestrovaOperation &operation : kestrovaOperations)
        if (strcmp(operation.command, command) == 0)
            return &operation;
    return nullptr;
}

// The value a setup-packet field carries for the arguments a and b.
inline int fieldValue(Field field, int a, int b)
{
    switch (field) {
    case Field::First:
        return a & SETUP_FIELD_MAX;
    case Field::Second:
        return b & SETUP_FIELD_MAX;
    case Field::Zero:
        break;
    }
    return 0;
}

// An operation's entry point, typed by its arity: the member of the other arity stays null.
struct OperationEntry {
    int(KESTROVA_CALL *one)(int);
    int(KESTROVA_CALL *two)(int, int);
};

// Types an address found by name (dlsym, GetProcAddress) by the operation's arity. The
// detour through void (*)() is the cast between function types that compilers accept
// without a warning.
template <typename Address>
OperationEntry entryAt(const KestrovaOperation &operation, Address address)
{
    auto untyped = reinterpret_cast<void (*)()>(address);
    OperationEntry entry{nullptr, nullptr};
    if (operation.arity == 1)
        entry.one = reinterpret_cast<int(KESTROVA_CALL *)(int)>(untyped);
    else
        entry.two = reinterpret_cast<int(KESTROVA_CALL *)(int, int)>(untyped);
    return entry;
}

// Calls an entry; b is not passed to a one-argument operation.
inline int callEntry(const OperationEntry &entry, int a, int b)
{
    return entry.one != nullptr ? entry.one(a) : entry.two(a, b);
}

#endif // KESTROVA_OPERATION_TABLE_H
