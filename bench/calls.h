// Each of the fourteen operations made with fixed arguments, through the library and through
// the floor, which makes the same libusb requests: the same vendor request with the same
// wValue and wIndex, or none for avr.
#ifndef KESTROVA_BENCH_CALLS_H
#define KESTROVA_BENCH_CALLS_H

#include "floor.h"
#include "linked_operations.h"
#include "operation_table.h"

// The arguments of every call: bit 3 or port 3, state or value 1.
const int BENCH_A = 3;
const int BENCH_B = 1;

inline int libraryCall(const KestrovaOperation &operation)
{
    return callEntry(linkedEntry(operation), BENCH_A, BENCH_B);
}

inline int floorCall(const KestrovaOperation &operation)
{
    if (operation.bRequest == 0)
        return floorPresence(BENCH_A);
    return floorExchange(operation.bRequest, fieldValue(operation.wValue, BENCH_A, BENCH_B),
                         fieldValue(operation.wIndex, BENCH_A, BENCH_B));
}

#endif // KESTROVA_BENCH_CALLS_H
