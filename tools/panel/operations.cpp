#include "operations.h"

#include "operation_table.h"

namespace {

enum Port { PORT_A, PORT_B, PORT_C, PORT_D };

// Each operation on the KestrovaBoard API, named run_<function>. The arguments keep the order
// of the fourteen functions: write_eeprom(address, value), on_off_bit_portX(bit, state),
// on_off_all_port(port, value).
using Board = kestrova_board *;

// The presence check sends nothing: it answers its argument once the board is open.
int run_avr(Board, const int *a) { return a[0]; }
int run_read_analog(Board b, const int *a) { return kestrova_read_analog(b, a[0]); }
int run_on_off_all_port(Board b, const int *a) { return kestrova_set_port(b, a[0], a[1]); }
int run_on_off_bit_porta(Board b, const int *a) { return kestrova_set_bit(b, PORT_A, a[0], a[1]); }
int run_on_off_bit_portb(Board b, const int *a) { return kestrova_set_bit(b, PORT_B, a[0], a[1]); }
int run_on_off_bit_portc(Board b, const int *a) { return kestrova_set_bit(b, PORT_C, a[0], a[1]); }
int run_on_off_bit_portd(Board b, const int *a) { return kestrova_set_bit(b, PORT_D, a[0], a[1]); }
int run_read_bit_porta(Board b, const int *a) { return kestrova_read_bit(b, PORT_A, a[0]); }
int run_read_bit_portb(Board b, const int *a) { return kestrova_read_bit(b, PORT_B, a[0]); }
int run_read_bit_portc(Board b, const int *a) { return kestrova_read_bit(b, PORT_C, a[0]); }
int run_read_bit_portd(Board b, const int *a) { return kestrova_read_bit(b, PORT_D, a[0]); }
int run_read_all_port(Board b, const int *a) { return kestrova_read_port(b, a[0]); }
int run_write_eeprom(Board b, const int *a) { return kestrova_write_eeprom(b, a[0], a[1]); }
int run_read_eeprom(Board b, const int *a) { return kestrova_read_eeprom(b, a[0]); }

// The panel offers the fourteen operations of the one table, in its order, with its names
// and numbers of arguments.
#define KESTROVA_PANEL_OPERATION(name, arity, bRequest, wValue, wIndex, notFound) \
    {#name, arity, run_##name},
constexpr PanelOperation operations[] = {KESTROVA_OPERATIONS(KESTROVA_PANEL_OPERATION)};
#undef KESTROVA_PANEL_OPERATION

} // namespace

const PanelOperation *findPanelOperation(const std::string &name)
{
    for (const PanelOperation &operation : operations)
        if (name == operation.name)
            return &operation;
    return nullptr;
}
