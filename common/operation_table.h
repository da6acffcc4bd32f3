// The fourteen operations of KestrovaDAQ as its hosts see them: the exported function, the
// kestrova subcommand, the arguments as its help names them, and the vendor request each one
// sends. Every host and test that lists the operations takes them from here and finds the
// entry points its own way: linked (linked_operations.h), dlsym or GetProcAddress.
//
// The wire form comes from the one table of the operations, kestrova_operations.h, which the
// library's request table is made from as well; only kestrova's words are added here.
#ifndef KESTROVA_OPERATION_TABLE_H
#define KESTROVA_OPERATION_TABLE_H

#include <string.h>

#include "KestrovaDAQ.h" // KESTROVA_CALL
#include "kestrova_operations.h"

// The largest value of a setup-packet field: only 16 bits reach the board.
constexpr int SETUP_FIELD_MAX = 0xFFFF;

// Which argument fills a field of the setup packet; Zero sends 0.
enum class Field { Zero, First, Second };

struct KestrovaOperation {
    const char *name; // the exported function
    const char *command; // the kestrova subcommand
    int arity; // 1 or 2 int arguments
    const char *parameters[2]; // the arguments as kestrova's help names them
    int bRequest; // the vendor request; 0 for avr, which sends none
    Field wValue;
    Field wIndex;
    bool printsNotFound; // prints the not-found line before a missing board ends the process
    const char *summary; // kestrova's one-line help
};

// kestrova's words for an operation, in the order of kestrova_operations.h.
struct OperationWords {
    const char *name;
    const char *command;
    const char *parameters[2]; // the second is null for one argument
    const char *summary;
};

// clang-format off
inline constexpr OperationWords operationWords[] = {
    {"avr", "avr", {"VALUE", nullptr},
     "Check that the board is there (open and close it, send nothing); prints VALUE."},
    {"read_analog", "read-analog", {"CHANNEL", nullptr},
     "Read analog input CHANNEL."},
    {"on_off_all_port", "on-off-all-port", {"PORT", "VALUE"},
     "Set all eight bits of port PORT (0-3 for A-D) to VALUE."},
    {"on_off_bit_porta", "on-off-bit-porta", {"BIT", "STATE"},
     "Switch bit BIT of port A off (STATE 0) or on (any other STATE)."},
    {"on_off_bit_portb", "on-off-bit-portb", {"BIT", "STATE"},
     "Switch bit BIT of port B off (STATE 0) or on (any other STATE)."},
    {"on_off_bit_portc", "on-off-bit-portc", {"BIT", "STATE"},
     "Switch bit BIT of port C off (STATE 0) or on (any other STATE)."},
    {"on_off_bit_portd", "on-off-bit-portd", {"BIT", "STATE"},
     "Switch bit BIT of port D off (STATE 0) or on (any other STATE)."},
    {"read_bit_porta", "read-bit-porta", {"BIT", nullptr},
     "Read bit BIT of port A."},
    {"read_bit_portb", "read-bit-portb", {"BIT", nullptr},
     "Read bit BIT of port B."},
    {"read_bit_portc", "read-bit-portc", {"BIT", nullptr},
     "Read bit BIT of port C."},
    {"read_bit_portd", "read-bit-portd", {"BIT", nullptr},
     "Read bit BIT of port D."},
    {"read_all_port", "read-all-port", {"PORT", nullptr},
     "Read all eight bits of port PORT (0-3 for A-D)."},
    {"write_eeprom", "write-eeprom", {"ADDRESS", "VALUE"},
     "Write the byte VALUE to EEPROM address ADDRESS."},
    {"read_eeprom", "read-eeprom", {"ADDRESS", nullptr},
     "Read the byte at EEPROM address ADDRESS."},
};
// clang-format on

namespace operation_table_detail {
constexpr Field FIELD_ZERO = Field::Zero;
constexpr Field FIELD_A = Field::First;
constexpr Field FIELD_B = Field::Second;

constexpr KestrovaOperation operation(const char *name, int arity, int bRequest, Field wValue,
                                      Field wIndex, bool printsNotFound,
                                      const OperationWords &words)
{
    KestrovaOperation row{};
    row.name = name;
    row.command = words.command;
    row.arity = arity;
    row.parameters[0] = words.parameters[0];
    row.parameters[1] = words.parameters[1];
    row.bRequest = bRequest;
    row.wValue = wValue;
    row.wIndex = wIndex;
    row.printsNotFound = printsNotFound;
    row.summary = words.summary;
    return row;
}
} // namespace operation_table_detail

// In the order of the public header and of kestrova's help.
#define KESTROVA_TOOL_OPERATION(name, arity, bRequest, wValue, wIndex, notFound) \
    operation_table_detail::operation(#name, arity, bRequest, \
                                      operation_table_detail::FIELD_##wValue, \
                                      operation_table_detail::FIELD_##wIndex, (notFound) != 0, \
                                      operationWords[KESTROVA_OPERATION_##name]),
inline constexpr KestrovaOperation kestrovaOperations[] = {
    KESTROVA_OPERATIONS(KESTROVA_TOOL_OPERATION)};
#undef KESTROVA_TOOL_OPERATION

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

// kestrova's words belong to the operation of their row, with one name per argument.
constexpr bool wordsFitOperations()
{
    for (int i = 0; i < KESTROVA_OPERATION_COUNT; i++)
        if (!operation_table_detail::sameText(operationWords[i].name, kestrovaOperations[i].name) ||
            (operationWords[i].parameters[1] != nullptr) != (kestrovaOperations[i].arity == 2))
            return false;
    return true;
}
static_assert(sizeof operationWords / sizeof operationWords[0] == KESTROVA_OPERATION_COUNT &&
                  wordsFitOperations(),
              "operationWords must follow kestrova_operations.h row by row");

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
