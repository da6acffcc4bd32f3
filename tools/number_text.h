// Numbers as the tools read them from command lines, URLs and JSON: unsigned digits, with no
// sign, no spaces and no locale.
#ifndef KESTROVA_NUMBER_TEXT_H
#define KESTROVA_NUMBER_TEXT_H

// The value 0..15 of a hexadecimal digit, or -1 when c is none.
inline int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses the digits of text in base 10 or 16 into 0..max; an empty text, any other character
// or a value above max is refused.
inline bool parseDigits(const char *text, int base, long max, int *value)
{
    long result = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; text++) {
        int digit = hexDigitValue(*text);
        if (digit < 0 || digit >= base)
            return false;
        result = result * base + digit;
        if (result > max)
            return false;
    }
    *value = static_cast<int>(result);
    return true;
}

#endif
