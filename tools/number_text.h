// Numbers as the tools read them from command lines, URLs and JSON: unsigned digits, with no
// sign, no spaces and no locale. Integers are parseDigits's, decimals (rates, durations,
// volts, gains) parseDecimal's; no tool reads a number any other way.
#ifndef KESTROVA_NUMBER_TEXT_H
#define KESTROVA_NUMBER_TEXT_H

#include <string.h>

#include <charconv>
#include <system_error>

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

// Parses a decimal number: digits, then a point and one digit or more if need be ("5",
// "0.25", "007.5"). Nothing else: no sign, exponent, spaces, hex, "inf" or a lone point
// ("5.", ".5"), which strtod would take. The value is the double nearest to the text, in
// any locale; a text beyond the doubles' range is refused. Ranges are the caller's.
inline bool parseDecimal(const char *text, double *value)
{
    const char *const digits = "0123456789";
    size_t length = strspn(text, digits);
    if (length == 0)
        return false;
    if (text[length] == '.') {
        size_t fraction = strspn(text + length + 1, digits);
        if (fraction == 0)
            return false;
        length += 1 + fraction;
    }
    if (text[length] != '\0')
        return false;
    double result = 0;
    std::from_chars_result read = std::from_chars(text, text + length, result);
    if (read.ec != std::errc() || read.ptr != text + length)
        return false;
    *value = result;
    return true;
}

// A decimal number with an optional minus in front ("-0.5"), for gains and offsets.
inline bool parseSignedDecimal(const char *text, double *value)
{
    bool negative = *text == '-';
    if (!parseDecimal(negative ? text + 1 : text, value))
        return false;
    if (negative)
        *value = -*value;
    return true;
}

#endif // KESTROVA_NUMBER_TEXT_H
