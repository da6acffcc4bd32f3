// Counts every heap allocation of the process and charges it to the module responsible: the
// first one on the call stack that is not the C or C++ runtime. An allocation that libusb asks
// libc's opendir to make is libusb's; one that the library's own code made would be the
// library's. Linking allocation_count.cpp into a host replaces malloc and its relatives.
#ifndef KESTROVA_BENCH_ALLOCATION_COUNT_H
#define KESTROVA_BENCH_ALLOCATION_COUNT_H

#include <stddef.h>

struct ModuleAllocations {
    char module[64]; // file name of the module, e.g. libusb-0.1.so.4
    long allocations; // malloc, calloc, realloc and aligned allocations
    long bytes;
    long live; // still allocated
    long liveBytes;
};

// Counting runs between these two calls only.
void allocationCountStart();
void allocationCountStop();

// The modules seen, in the order they first allocated; returns how many (at most `capacity`).
int allocationCounts(ModuleAllocations *out, int capacity);

#endif // KESTROVA_BENCH_ALLOCATION_COUNT_H
