/*
 * The shell-style matcher of the device search: ? * [set] [^set] \x.
 */
#ifndef KESTROVA_CORE_MATCH_H
#define KESTROVA_CORE_MATCH_H

#include <stddef.h>

/* 1 when text matches the shell wildcard pattern (? * [set] [^set] \x), else 0.
 * A NULL pattern matches every text. */
int shellStyleMatch(const char *text, const char *pattern);

/* The pattern that only `text` itself matches: every character the matcher gives a meaning
 * gets a backslash. Returns 0 when the pattern and its terminator do not fit in size bytes. */
int exactPattern(const char *text, char *pattern, size_t size);

#endif /* KESTROVA_CORE_MATCH_H */
