// Text from outside (a device's strings, a command-line argument) as the tools print it.
#ifndef KESTROVA_ARGUMENT_TEXT_H
#define KESTROVA_ARGUMENT_TEXT_H

#include <string.h>

#include <string>

// The text as printable ASCII: every byte outside 0x20-0x7e becomes \xNN (bytes from 0x80 on
// as well: a terminal may take 0x9b for a control sequence), and a backslash or the quote
// character around the text is escaped, so the text can neither break a line nor end its
// quoted field early. A quote of '\0' stands for text in no quotes.
inline std::string escaped(const char *text, size_t length, char quote)
{
    static const char hexDigits[] = "0123456789abcdef";
    std::string result;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            result += '\\';
            result += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            result += static_cast<char>(c);
        } else {
            result += "\\x";
            result += hexDigits[c >> 4];
            result += hexDigits[c & 0xF];
        }
    }
    return result;
}

inline std::string escaped(const char *text, char quote)
{
    return escaped(text, strlen(text), quote);
}

// A command-line argument as an error line shows it: in single quotes, escaped, and cut
// after its first ARGUMENT_SHOWN bytes, with its length, so that the line stays readable.
const size_t ARGUMENT_SHOWN = 32;

inline std::string quoted(const char *argument)
{
    size_t length = strlen(argument);
    if (length <= ARGUMENT_SHOWN)
        return "'" + escaped(argument, length, '\'') + "'";
    return "'" + escaped(argument, ARGUMENT_SHOWN, '\'') + "...' (" + std::to_string(length) +
           " bytes)";
}

#endif // KESTROVA_ARGUMENT_TEXT_H
