// One hexadecimal digit, as percent-encoding and JSON's \u escapes write them.
#ifndef KESTROVA_PANEL_HEX_H
#define KESTROVA_PANEL_HEX_H

// The digit's value 0..15, or -1 when c is not a hexadecimal digit.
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

#endif
