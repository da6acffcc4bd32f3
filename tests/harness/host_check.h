// The Wine test hosts' checks: each one counted, each failure printed, the counts summed up
// as "N passed, N failed" at the end.
#ifndef KESTROVA_HOST_CHECK_H
#define KESTROVA_HOST_CHECK_H

#include <stdarg.h>
#include <stdio.h>

inline int passed;
inline int failed;

inline void check(bool ok, const char *format, ...)
{
    if (ok) {
        passed++;
        return;
    }
    failed++;
    va_list arguments;
    va_start(arguments, format);
    printf("FAIL: ");
    vprintf(format, arguments);
    printf("\n");
    va_end(arguments);
}

#endif // KESTROVA_HOST_CHECK_H
