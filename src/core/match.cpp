#include "match.h"

#include <string.h>

#include "match_internal.h"

// Matches one "[...]" set against t. On success returns the position of the closing "]";
// returns NULL when t is not accepted or the set has no closing "]" (such a pattern never
// matches, and the scan stops at the terminator).
static const char *matchSet(char t, const char *open)
{
    const char *cursor = open;
    bool negated = false;
    bool matched = false;
    if (cursor[1] == '^') {
        negated = true;
        cursor++;
    }
    if (cursor[1] == ']' || cursor[1] == '-') {
        cursor++;
        matched = t == *cursor;
    }
    // Ranges compare as signed 8-bit values.
    signed char previous = static_cast<signed char>(*cursor);
    for (cursor++; *cursor != ']' && *cursor != '\0'; cursor++) {
        if (*cursor == '-' && cursor[1] != ']') {
            cursor++;
            if (*cursor == '\0')
                break;
            signed char last = static_cast<signed char>(*cursor);
            signed char value = static_cast<signed char>(t);
            matched = matched || (previous <= value && value <= last);
            previous = last;
        } else {
            matched = matched || t == *cursor;
            previous = static_cast<signed char>(*cursor);
        }
    }
    if (*cursor != ']' || matched == negated)
        return NULL;
    return cursor;
}

// A pattern character that stands for itself: not the terminator, a wildcard, a set or an
// escape.
static bool isOrdinary(char c)
{
    return c != '\0' && c != '?' && c != '*' && c != '[' && c != '\\';
}

// The character that the pattern element at `pattern` demands when it is a plain or escaped
// one; '\0' for a wildcard, a set or a trailing backslash.
static char literalAt(const char *pattern)
{
    if (*pattern == '\\')
        return pattern[1];
    return isOrdinary(*pattern) ? *pattern : '\0';
}

// A star at text, with pattern just past it: tries the rest of the pattern at every start
// from text up to its last character. Returns 1 when one start matches; otherwise -1, since
// a start that runs out of text proves that no later start can match.
static int matchStar(const char *text, const char *pattern)
{
    // Further stars add nothing, and a '?' takes one character wherever the star's share
    // ends, so it can take it first: "*?*?b" is searched as "??*b", with fewer starts.
    for (; *pattern == '*' || *pattern == '?'; pattern++) {
        if (*pattern == '?') {
            if (*text == '\0')
                return -1;
            text++;
        }
    }
    if (*pattern == '\0')
        return 1;

    // A start whose character differs from the literal the rest begins with fails at once,
    // so the search jumps from one occurrence of that literal to the next.
    char literal = literalAt(pattern);
    for (; *text != '\0'; text++) {
        if (literal != '\0') {
            text = strchr(text, literal);
            if (text == NULL)
                return -1;
        }
        int result = matcher::_shellStyleMatch(text, pattern);
        if (result != 0)
            return result;
    }
    return -1;
}

// Returns 1 on a match, 0 on a mismatch, and -1 when the text ran out while the pattern still
// needed characters: then no later starting point of an enclosing star can match either.
// Recursion happens once per run of stars, so its depth is bounded by the pattern.
int matcher::_shellStyleMatch(const char *text, const char *pattern)
{
    for (;; text++, pattern++) {
        // Equal ordinary characters need none of the checks below, which see the first
        // difference: the end of the pattern, the end of the text, or a wildcard.
        while (isOrdinary(*pattern) && *pattern == *text) {
            text++;
            pattern++;
        }
        if (*pattern == '\0')
            return *text == '\0';
        if (*text == '\0' && *pattern != '*')
            return -1;

        switch (*pattern) {
        case '?':
            break;
        case '*':
            return matchStar(text, pattern + 1);
        case '[':
            pattern = matchSet(*text, pattern);
            if (pattern == NULL)
                return 0;
            break;
        case '\\':
            pattern++;
            if (*pattern != *text) // a trailing backslash meets the terminator and fails here
                return 0;
            break;
        default: // an ordinary character that differs from the text's
            return 0;
        }
    }
}

int shellStyleMatch(const char *text, const char *pattern)
{
    if (pattern == NULL)
        return 1;
    return matcher::_shellStyleMatch(text, pattern) == 1;
}

int exactPattern(const char *text, char *pattern, size_t size)
{
    size_t used = 0;
    for (const char *c = text; *c != '\0'; c++) {
        if (used + 3 > size) // an escape, the character and the terminator
            return 0;
        if (strchr("?*[\\", *c) != NULL)
            pattern[used++] = '\\';
        pattern[used++] = *c;
    }
    if (used + 1 > size)
        return 0;
    pattern[used] = '\0';
    return 1;
}
