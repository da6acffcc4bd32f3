// A command-line argument as the tools' error lines show it.
#ifndef KESTROVA_ARGUMENT_TEXT_H
#define KESTROVA_ARGUMENT_TEXT_H

#include <string.h>

#include <string>

#include "device_text.h" // escaped

// Arguments longer than this are cut, so that an error stays one readable line.
const size_t ARGUMENT_SHOWN = 32;

// The argument in single quotes, escaped, and cut after its first ARGUMENT_SHOWN bytes, with
// its length.
inline std::string quoted(const char *argument)
{
    size_t length = strlen(argument);
    if (length <= ARGUMENT_SHOWN)
        return "'" + escaped(argument, length, '\'') + "'";
    return "'" + escaped(argument, ARGUMENT_SHOWN, '\'') + "...' (" + std::to_string(length) +
           " bytes)";
}

#endif // KESTROVA_ARGUMENT_TEXT_H
