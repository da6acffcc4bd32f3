// A broken property ends the fuzz run like a crash: libFuzzer saves the input that broke it.
#ifndef KESTROVA_FUZZ_CHECK_H
#define KESTROVA_FUZZ_CHECK_H

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_REQUIRE(condition) \
    do { \
        if (!(condition)) { \
            fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            abort(); \
        } \
    } while (0)

#endif // KESTROVA_FUZZ_CHECK_H
