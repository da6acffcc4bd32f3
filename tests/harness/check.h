/*
 * The checks of every hand-written test host, on Linux and under Wine: each one counted, each
 * failure printed on stdout as "FAIL CASE: WHAT" (the case being the one the host is in, when
 * it names one), so that the host can end with how many failed and its exit status.
 */
#ifndef KESTROVA_CHECK_H
#define KESTROVA_CHECK_H

#include <stdarg.h>
#include <stdio.h>

#include <string>

// The checks' texts are printf formats, checked as such by the compiler.
#if defined(__MINGW32__)
#define KESTROVA_CHECK_FORMAT(text, first) \
    __attribute__((format(__MINGW_PRINTF_FORMAT, text, first)))
#else
#define KESTROVA_CHECK_FORMAT(text, first) __attribute__((format(printf, text, first)))
#endif

inline int passed;
inline int failed;
inline std::string currentCase; // named in each failure line while it is set

// Counts one check; a failed one prints what, formatted as printf does.
inline void check(bool ok, const char *format, ...) KESTROVA_CHECK_FORMAT(2, 3);

inline void check(bool ok, const char *format, ...)
{
    if (ok) {
        passed++;
        return;
    }
    failed++;
    if (currentCase.empty())
        printf("FAIL: ");
    else
        printf("FAIL %s: ", currentCase.c_str());
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    printf("\n");
}

inline void check(bool ok, const std::string &what) { check(ok, "%s", what.c_str()); }

#endif // KESTROVA_CHECK_H
