/*
 * Loads libKestrovaDAQ.so the way a host program does: dlopen, then dlsym for each of the
 * fourteen operations. Shared by the hosts that run under kestrova-sim (system tests, demo,
 * concurrent and interrupted calls).
 */
#ifndef KESTROVA_LIBRARY_H
#define KESTROVA_LIBRARY_H

#include <dlfcn.h>

#include <string>

#include "operation_table.h"

// The entry points found by loadKestrovaLibrary, in the order of kestrovaOperations.
inline OperationEntry kestrovaEntries[KESTROVA_OPERATION_COUNT];

// Returns an empty text on success, otherwise what went wrong.
inline std::string loadKestrovaLibrary(const char *path)
{
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return dlerror();
    for (const KestrovaOperation &operation : kestrovaOperations) {
        void *address = dlsym(library, operation.name);
        if (address == nullptr)
            return std::string("no symbol ") + operation.name + " in " + path;
        kestrovaEntries[operationIndex(operation)] = entryAt(operation, address);
    }
    return "";
}

// Calls an operation; b is ignored by the one-argument operations.
inline int callOperation(const KestrovaOperation &operation, int a, int b)
{
    return callEntry(kestrovaEntries[operationIndex(operation)], a, b);
}

#endif // KESTROVA_LIBRARY_H
