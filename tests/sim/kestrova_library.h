/*
 * Loads libKestrovaDAQ.so the way a host program does: dlopen, then dlsym for each of the
 * fourteen operations. Shared by the hosts that run under kestrova-sim (system tests, demo,
 * concurrent calls), with the list of the simulator's device nodes.
 */
#ifndef KESTROVA_LIBRARY_H
#define KESTROVA_LIBRARY_H

#include <dlfcn.h>

#include <string.h>

#include <stdlib.h>

#include <string>
#include <vector>

struct Operation {
    const char *name;
    int arguments; // 1 or 2
    void *entry;   // resolved by loadKestrovaLibrary
};

// All fourteen, in the order of the export table.
inline Operation kestrovaOperations[] = {
    {"avr", 1, nullptr},
    {"on_off_all_port", 2, nullptr},
    {"on_off_bit_porta", 2, nullptr},
    {"on_off_bit_portb", 2, nullptr},
    {"on_off_bit_portc", 2, nullptr},
    {"on_off_bit_portd", 2, nullptr},
    {"read_all_port", 1, nullptr},
    {"read_analog", 1, nullptr},
    {"read_bit_porta", 1, nullptr},
    {"read_bit_portb", 1, nullptr},
    {"read_bit_portc", 1, nullptr},
    {"read_bit_portd", 1, nullptr},
    {"read_eeprom", 1, nullptr},
    {"write_eeprom", 2, nullptr},
};

// Returns an empty text on success, otherwise what went wrong.
inline std::string loadKestrovaLibrary(const char *path)
{
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return dlerror();
    for (Operation &operation : kestrovaOperations) {
        operation.entry = dlsym(library, operation.name);
        if (operation.entry == nullptr)
            return std::string("no symbol ") + operation.name + " in " + path;
    }
    return "";
}

inline const Operation *findOperation(const char *name)
{
    for (const Operation &operation : kestrovaOperations)
        if (strcmp(operation.name, name) == 0)
            return &operation;
    return nullptr;
}

// Calls an operation; b is ignored by the one-argument operations.
inline int callOperation(const Operation &operation, int a, int b)
{
    if (operation.arguments == 1)
        return reinterpret_cast<int (*)(int)>(operation.entry)(a);
    return reinterpret_cast<int (*)(int, int)>(operation.entry)(a, b);
}

// Splits KESTROVA_SIM_NODES, the simulator's device nodes in bus order.
inline std::vector<std::string> simulatedNodes()
{
    std::vector<std::string> list;
    const char *env = getenv("KESTROVA_SIM_NODES");
    std::string all = env != nullptr ? env : "";
    size_t start = 0;
    while (start < all.size()) {
        size_t space = all.find(' ', start);
        if (space == std::string::npos)
            space = all.size();
        list.push_back(all.substr(start, space - start));
        start = space + 1;
    }
    return list;
}

#endif // KESTROVA_LIBRARY_H
