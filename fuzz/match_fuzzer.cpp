// The matcher on an arbitrary text and pattern. The input is the text, a zero byte and the
// pattern (no zero byte: the pattern is empty). Both are copied into allocations of exactly
// their size, so a read past either terminator is caught. Besides never crashing, the matcher
// must keep the properties below, which follow from the pattern syntax alone.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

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
    int worker = _shellStyleMatch(textCopy.get(), patternCopy.get());
    FUZZ_REQUIRE(result == 0 || result == 1);
    FUZZ_REQUIRE(worker == -1 || worker == 0 || worker == 1);
    FUZZ_REQUIRE(result == (worker == 1));
    FUZZ_REQUIRE(shellStyleMatch(textCopy.get(), nullptr) == 1);

    // Without wildcards a pattern matches exactly itself; escaped, any pattern does.
    if (!hasWildcard(pattern))
        FUZZ_REQUIRE(result == (text == pattern));
    std::string escaped = literal(pattern);
    FUZZ_REQUIRE(matches(text, escaped) == (text == pattern));
    FUZZ_REQUIRE(matches(text, escaped + "*") == startsWith(text, pattern));
    FUZZ_REQUIRE(matches(text, "*" + escaped) == endsWith(text, pattern));
    FUZZ_REQUIRE(matches(text, "*" + escaped + "*") == (text.find(pattern) != std::string::npos));
    // One "?" per character.
    FUZZ_REQUIRE(matches(text, std::string(pattern.size(), '?')) == (text.size() == pattern.size()));
    // A star on either side can only widen what a pattern matches.
    if (result == 1) {
        FUZZ_REQUIRE(matches(text, "*" + pattern));
        FUZZ_REQUIRE(matches(text, pattern + "*"));
    }
    return 0;
}
