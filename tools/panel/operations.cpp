#include "operations.h"

#include "operation_table.h"

namespace {

enum Port { PORT_A, PORT_B, PORT_C, PORT_D };

// The arguments keep the order of the fourteen functions: write_eeprom(address, value),
// on_off_bit_portX(bit, state), on_off_all_port(port, value).
constexpr PanelOperation operations[] = {
    // The presence check sends nothing: it answers its argument once the board is open.
    {"avr", 1, [](kestrova_board *, const int *a) { return a[0]; }},
    {"read_analog", 1, [](kestrova_board *b, const int *a) { return kestrova_read_analog(b, a[0]); }},
    {"on_off_all_port", 2,
     [](kestrova_board *b, const int *a) { return kestrova_set_port(b, a[0], a[1]); }},
    {"on_off_bit_porta", 2,
     [](kestrova_board *b, const int *a) { return kestrova_set_bit(b, PORT_A, a[0], a[1]); }},
    {"on_off_bit_portb", 2,
     [](kestrova_board *b, const int *a) { return kestrova_set_bit(b, PORT_B, a[0], a[1]); }},
    {"on_off_bit_portc", 2,
     [](kestrova_board *b, const int *a) { return kestrova_set_bit(b, PORT_C, a[0], a[1]); }},
    {"on_off_bit_portd", 2,
     [](kestrova_board *b, const int *a) { return kestrova_set_bit(b, PORT_D, a[0], a[1]); }},
    {"read_bit_porta", 1,
     [](kestrova_board *b, const int *a) { return kestrova_read_bit(b, PORT_A, a[0]); }},
    {"read_bit_portb", 1,
     [](kestrova_board *b, const int *a) { return kestrova_read_bit(b, PORT_B, a[0]); }},
    {"read_bit_portc", 1,
     [](kestrova_board *b, const int *a) { return kestrova_read_bit(b, PORT_C, a[0]); }},
    {"read_bit_portd", 1,
     [](kestrova_board *b, const int *a) { return kestrova_read_bit(b, PORT_D, a[0]); }},
    {"read_all_port", 1, [](kestrova_board *b, const int *a) { return kestrova_read_port(b, a[0]); }},
    {"write_eeprom", 2,
     [](kestrova_board *b, const int *a) { return kestrova_write_eeprom(b, a[0], a[1]); }},
    {"read_eeprom", 1, [](kestrova_board *b, const int *a) { return kestrova_read_eeprom(b, a[0]); }},
};

// The panel offers the fourteen operations of the shared table, in its order, with the same
// number of arguments.
static_assert(followsOperationTable(operations),
              "the panel's operations differ from operation_table.h");

} // namespace

const PanelOperation *findPanelOperation(const std::string &name)
{
    for (const PanelOperation &operation : operations)
        if (name == operation.name)
            return &operation;
    return nullptr;
}
