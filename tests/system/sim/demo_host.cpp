/*
 * A first session with the board, as a host program would have it: loads libKestrovaDAQ.so
 * with dlopen, checks that the board is there, sets and reads back bits and whole ports,
 * reads analog channels, writes and reads back EEPROM bytes, and prints each call with its
 * result as a table. Run it under kestrova-sim (scripts/demo.sh does).
 *
 *     demo_host LIBRARY                  the session
 *     demo_host LIBRARY OPERATION A [B]  one call, e.g. to show what happens with no board
 */
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "kestrova_library.h"

namespace {

struct Step {
    const char *operation;
    int a;
    int b;
    const char *meaning;
};

const Step session[] = {
    {"avr", 1, 0, "presence check: the board is there, a comes back"},
    {"on_off_bit_portb", 3, 1, "bit 3 of port B on: the port is now 0x08"},
    {"read_bit_portb", 3, 0, "bit 3 of port B reads back as 1"},
    {"read_bit_portb", 2, 0, "bit 2 of port B is still 0"},
    {"on_off_bit_portb", 3, 0, "bit 3 of port B off again"},
    {"on_off_all_port", 2, 0x3C, "all of port C set to 0x3C"},
    {"read_all_port", 2, 0, "port C reads back as 0x3C"},
    {"on_off_all_port", 3, 0xF0, "port D set to 0xF0: the byte comes back sign-extended"},
    {"read_all_port", 3, 0, "port D reads back as 0xF0"},
    {"read_analog", 0, 0, "analog channel 0 (the simulated reading 0x10)"},
    {"read_analog", 3, 0, "analog channel 3 (0x70)"},
    {"read_analog", 7, 0, "analog channel 7 (0xF0, sign-extended)"},
    {"write_eeprom", 5, 200, "EEPROM address 5 := 200 (note the order: address, byte)"},
    {"read_eeprom", 5, 0, "EEPROM address 5 reads back 200, as a signed byte"},
    {"write_eeprom", 6, 42, "EEPROM address 6 := 42"},
    {"read_eeprom", 6, 0, "EEPROM address 6 reads back 42"},
    {"read_eeprom", 7, 0, "EEPROM address 7 was never written (erased: 0xFF)"},
};

std::string callText(const KestrovaOperation &operation, int a, int b)
{
    std::string text = std::string(operation.name) + "(" + std::to_string(a);
    if (operation.arity == 2)
        text += ", " + std::to_string(b);
    return text + ")";
}

void runSession()
{
    printf("%-28s %7s  %s\n", "call", "result", "what it shows");
    printf("%-28s %7s  %s\n", "----", "------", "-------------");
    for (const Step &step : session) {
        const KestrovaOperation &operation = *operationNamed(step.operation);
        int result = callOperation(operation, step.a, step.b);
        printf("%-28s %7d  %s\n", callText(operation, step.a, step.b).c_str(), result,
               step.meaning);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s LIBRARY [OPERATION A [B]]\n", argv[0]);
        return 2;
    }
    std::string error = loadKestrovaLibrary(argv[1]);
    if (!error.empty()) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 2;
    }
    if (argc == 2) {
        runSession();
        return 0;
    }
    const KestrovaOperation *operation = operationNamed(argv[2]);
    if (operation == nullptr) {
        fprintf(stderr, "%s: no operation %s\n", argv[0], argv[2]);
        return 2;
    }
    int a = atoi(argv[3]);
    int b = argc == 5 ? atoi(argv[4]) : 0;
    printf("%s\n", callText(*operation, a, b).c_str());
    fflush(stdout); // the call may end the process
    printf("  returned %d\n", callOperation(*operation, a, b));
    return 0;
}
