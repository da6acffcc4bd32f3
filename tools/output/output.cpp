/*
 * Picks the output module for a format name, a file extension or a URL scheme. File formats are
 * searched in outputModules and URLs in urlOutputs, each ended by nullptr; the first match wins,
 * and nullptr means none. The lists of names and extensions for messages come from the same file
 * table, so its order is theirs too.
 */
#include "output.h"

#include <string.h>

extern const OutputModule csvOutput;
extern const OutputModule jsonLinesOutput;
extern const OutputModule lineProtocolOutput;
extern const OutputModule sigrokOutput;
extern const OutputModule hdf5Output; // hdf5.cpp, or hdf5_unavailable.cpp without libhdf5

// Every format, in the order --help names them.
const OutputModule *const outputModules[] = {&csvOutput,    &jsonLinesOutput, &lineProtocolOutput,
                                             &sigrokOutput, &hdf5Output,      nullptr};

const OutputModule *outputByName(const char *name)
{
    for (const OutputModule *const *module = outputModules; *module != nullptr; module++)
        if (strcmp((*module)->name, name) == 0)
            return *module;
    return nullptr;
}

const OutputModule *outputByExtension(const char *path)
{
    const char *dot = strrchr(path, '.');
    const char *slash = strrchr(path, '/');
    // A dot before the last slash belongs to a directory: "run.d/scan" has no extension.
    if (dot == nullptr || (slash != nullptr && dot < slash))
        return nullptr;
    for (const OutputModule *const *module = outputModules; *module != nullptr; module++)
        if (strcmp((*module)->extension, dot) == 0)
            return *module;
    return nullptr;
}

bool isUrl(const char *output)
{
    const char *colon = strstr(output, "://");
    return colon != nullptr && colon > output &&
           strspn(output, "abcdefghijklmnopqrstuvwxyz") == static_cast<size_t>(colon - output);
}

const OutputModule *outputByScheme(const char *url)
{
    if (!isUrl(url))
        return nullptr;
    // Lengths are compared too, because strncmp over the 4 letters of "mqtt" would also match a
    // module named "mqtts".
    size_t length = strcspn(url, ":");
    for (const OutputModule *const *module = urlOutputs; *module != nullptr; module++)
        if (strlen((*module)->name) == length && strncmp((*module)->name, url, length) == 0)
            return *module;
    return nullptr;
}

namespace {

// "a, b or c" of one field of every file format.
std::string listOfModules(const char *OutputModule::*field)
{
    std::string list;
    int count = 0;
    while (outputModules[count] != nullptr)
        count++;
    // With five modules, ", " goes before i = 1 to 3 and " or " before i = 4.
    for (int i = 0; i < count; i++) {
        if (i > 0)
            list += i == count - 1 ? " or " : ", ";
        list += outputModules[i]->*field;
    }
    return list;
}

} // namespace

std::string outputNames() { return listOfModules(&OutputModule::name); }

std::string outputExtensions() { return listOfModules(&OutputModule::extension); }
