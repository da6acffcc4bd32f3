// The matcher on an arbitrary text and pattern. The input is the text, a zero byte and the
// pattern (no zero byte: the pattern is empty). Both are copied into allocations of exactly
// their size, so a read past either terminator is caught. Besides never crashing, the matcher
// must keep the properties below, which follow from the pattern syntax alone, and agree with
// a plain reference matcher written straight from the matching rules.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "match_internal.h"
#include "opendevice.h"

namespace {

// A terminated copy in an allocation of exactly its size.
std::unique_ptr<char[]> exactCopy(const std::string &text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

bool matches(const std::string &text, const std::string &pattern)
{
    return shellStyleMatch(exactCopy(text).get(), exactCopy(pattern).get()) == 1;
}

bool hasWildcard(const std::string &pattern)
{
    return pattern.find_first_of("*?[\\") != std::string::npos;
}

// A pattern that matches exactly `text`: every character behind a backslash.
std::string literal(const std::string &text)
{
    std::string pattern;
    for (char c : text) {
        pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The reference: one "[...]" set at pattern[open] against c, straight from the rules. Returns
// the index just past the closing "]", or 0 when c is not accepted or the set never closes.
size_t referenceSet(const std::string &pattern, size_t open, char c)
{
    size_t at = open + 1;
    bool negated = at < pattern.size() && pattern[at] == '^';
    if (negated)
        at++;
    bool matched = false;
    bool first = true; // a "]" or "-" right after "[" or "[^" is a member
    signed char previous = 0;
    for (; at < pattern.size(); at++) {
        char member = pattern[at];
        if (member == ']' && !first)
            return matched != negated ? at + 1 : 0;
        bool range = !first && member == '-' && at + 1 < pattern.size() && pattern[at + 1] != ']';
        if (range) {
            signed char last = static_cast<signed char>(pattern[++at]);
            signed char value = static_cast<signed char>(c);
            matched = matched || (previous <= value && value <= last);
            previous = last;
        } else {
            matched = matched || member == c;
            previous = static_cast<signed char>(member);
        }
        first = false;
    }
    return 0;
}

// Whether text matches pattern, by dynamic programming over (text position, pattern
// position): no abort value, no shortcuts.
bool referenceMatch(const std::string &text, const std::string &pattern)
{
    const size_t columns = pattern.size() + 1;
    // known[i * columns + j]: 0 unknown, 1 no match, 2 match of text[i..] with pattern[j..]
    std::vector<unsigned char> known((text.size() + 1) * columns, 0);
    struct Solver {
        const std::string &text;
        const std::string &pattern;
        std::vector<unsigned char> &known;
        size_t columns;
        bool match(size_t i, size_t j)
        {
            unsigned char &memo = known[i * columns + j];
            if (memo == 0)
                memo = solve(i, j) ? 2 : 1;
            return memo == 2;
        }
        bool solve(size_t i, size_t j)
        {
            if (j == pattern.size())
                return i == text.size();
            if (pattern[j] == '*')
                return match(i, j + 1) || (i < text.size() && match(i + 1, j));
            if (i == text.size())
                return false;
            char c = text[i];
            switch (pattern[j]) {
            case '?':
                return match(i + 1, j + 1);
            case '[': {
                size_t next = referenceSet(pattern, j, c);
                return next != 0 && match(i + 1, next);
            }
            case '\\':
                return j + 1 < pattern.size() && pattern[j + 1] == c && match(i + 1, j + 2);
            default:
                return pattern[j] == c && match(i + 1, j + 1);
            }
        }
    } solver{text, pattern, known, columns};
    return solver.match(0, 0);
}

// The reference's table grows with both lengths; device strings are at most 255 characters.
const size_t REFERENCE_MAX_LENGTH = 300;

bool startsWith(const std::string &text, const std::string &part)
{
    return text.compare(0, part.size(), part) == 0;
}

bool endsWith(const std::string &text, const std::string &part)
{
    return text.size() >= part.size() &&
           text.compare(text.size() - part.size(), part.size(), part) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const char *split = static_cast<const char *>(memchr(bytes, 0, size));
    std::string text(bytes, split != nullptr ? split - bytes : size);
    std::string pattern;
    if (split != nullptr) {
        const char *start = split + 1;
        const char *end = static_cast<const char *>(memchr(start, 0, bytes + size - start));
        pattern.assign(start, end != nullptr ? end : bytes + size);
    }

    std::unique_ptr<char[]> textCopy = exactCopy(text);
    std::unique_ptr<char[]> patternCopy = exactCopy(pattern);
    int result = shellStyleMatch(textCopy.get(), patternCopy.get());
    int worker = matcher::_shellStyleMatch(textCopy.get(), patternCopy.get());
    FUZZ_REQUIRE(result == 0 || result == 1);
    FUZZ_REQUIRE(worker == -1 || worker == 0 || worker == 1);
    FUZZ_REQUIRE(result == (worker == 1));
    FUZZ_REQUIRE(shellStyleMatch(textCopy.get(), nullptr) == 1);
    if (text.size() <= REFERENCE_MAX_LENGTH && pattern.size() <= REFERENCE_MAX_LENGTH)
        FUZZ_REQUIRE(result == referenceMatch(text, pattern));

    // Without wildcards a pattern matches exactly itself; escaped, any pattern does.
    if (!hasWildcard(pattern))
        FUZZ_REQUIRE(result == (text == pattern));
    std::string escaped = literal(pattern);
    FUZZ_REQUIRE(matches(text, escaped) == (text == pattern));
    FUZZ_REQUIRE(matches(text, escaped + "*") == startsWith(text, pattern));
    FUZZ_REQUIRE(matches(text, "*" + escaped) == endsWith(text, pattern));
    FUZZ_REQUIRE(matches(text, "*" + escaped + "*") == (text.find(pattern) != std::string::npos));
    // One "?" per character.
    FUZZ_REQUIRE(matches(text, std::string(pattern.size(), '?')) ==
                 (text.size() == pattern.size()));
    // A star on either side can only widen what a pattern matches.
    if (result == 1) {
        FUZZ_REQUIRE(matches(text, "*" + pattern));
        FUZZ_REQUIRE(matches(text, pattern + "*"));
    }
    return 0;
}
