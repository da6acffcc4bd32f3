// The entry points of a host linked against KestrovaDAQ, in the order of kestrovaOperations
// (operation_table.h), each named by its row of kestrova_operations.h. A function whose type
// does not fit its row's arity stops the build.
#ifndef KESTROVA_LINKED_OPERATIONS_H
#define KESTROVA_LINKED_OPERATIONS_H

#include "KestrovaDAQ.h"
#include "operation_table.h"

struct LinkedOperation {
    const char *name;
    int arity; // from the function's type
    OperationEntry entry;
};

constexpr LinkedOperation linked(const char *name, int(KESTROVA_CALL *one)(int))
{
    return {name, 1, {one, nullptr}};
}

constexpr LinkedOperation linked(const char *name, int(KESTROVA_CALL *two)(int, int))
{
    return {name, 2, {nullptr, two}};
}

#define KESTROVA_LINKED_OPERATION(name, arity, bRequest, wValue, wIndex, notFound) \
    linked(#name, name),
inline constexpr LinkedOperation linkedOperations[] = {
    KESTROVA_OPERATIONS(KESTROVA_LINKED_OPERATION)};
#undef KESTROVA_LINKED_OPERATION

static_assert(followsOperationTable(linkedOperations),
              "a function of KestrovaDAQ.h takes another number of arguments than its table row");

inline const OperationEntry &linkedEntry(const KestrovaOperation &operation)
{
    return linkedOperations[operationIndex(operation)].entry;
}

#endif // KESTROVA_LINKED_OPERATIONS_H
