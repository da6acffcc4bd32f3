/* A plain C host: calls one operation by name and prints its result.
 * Usage: c_host OPERATION [A [B]] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KestrovaDAQ.h"

/* Looks the operation name up in two tables, split by argument count because the function pointer
   types differ, and calls the match with numbers from the command line. With no name, or one in
   neither table, it writes to stderr and returns 2. */
struct OneArgument {
    const char *name;
    int(KESTROVA_CALL *call)(int);
};

struct TwoArguments {
    const char *name;
    int(KESTROVA_CALL *call)(int, int);
};

static const struct OneArgument oneArgument[] = {
    {"avr", avr},
    {"read_analog", read_analog},
    {"read_bit_porta", read_bit_porta},
    {"read_bit_portb", read_bit_portb},
    {"read_bit_portc", read_bit_portc},
    {"read_bit_portd", read_bit_portd},
    {"read_all_port", read_all_port},
    {"read_eeprom", read_eeprom},
};

static const struct TwoArguments twoArguments[] = {
    {"on_off_all_port", on_off_all_port},   {"on_off_bit_porta", on_off_bit_porta},
    {"on_off_bit_portb", on_off_bit_portb}, {"on_off_bit_portc", on_off_bit_portc},
    {"on_off_bit_portd", on_off_bit_portd}, {"write_eeprom", write_eeprom},
};

int main(int argc, char **argv)
{
    size_t i;
    /* A missing argument becomes 0. atoi reads decimal only, so "0x5A" also arrives as 0, while
       "90" arrives as 90. */
    int a = argc > 2 ? atoi(argv[2]) : 0;
    int b = argc > 3 ? atoi(argv[3]) : 0;

    if (argc < 2) {
        fprintf(stderr, "usage: %s OPERATION [A [B]]\n", argv[0]);
        return 2;
    }
    for (i = 0; i < sizeof oneArgument / sizeof oneArgument[0]; i++)
        if (strcmp(argv[1], oneArgument[i].name) == 0) {
            /* A second number is ignored here. Status 0 says only that the call returned; its
               result appears on stdout alone. */
            printf("%d\n", oneArgument[i].call(a));
            return 0;
        }
    for (i = 0; i < sizeof twoArguments / sizeof twoArguments[0]; i++)
        if (strcmp(argv[1], twoArguments[i].name) == 0) {
            printf("%d\n", twoArguments[i].call(a, b));
            return 0;
        }
    fprintf(stderr, "%s: unknown operation %s\n", argv[0], argv[1]);
    return 2;
}
