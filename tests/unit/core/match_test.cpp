#include <gtest/gtest.h>

#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "match_internal.h"
#include "opendevice.h"

namespace {

struct MatchCase {
    const char *text;
    const char *pattern;
    int expected;
};

// Test listings show the bytes of a case, non-ASCII ones as \xNN.
std::string printable(const char *text)
{
    if (text == nullptr)
        return "NULL";
    std::string shown = "\"";
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += *p;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    return shown + "\"";
}

void PrintTo(const MatchCase &c, std::ostream *out)
{
    *out << printable(c.text) << " ~ " << printable(c.pattern);
}

class ShellStyleMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(ShellStyleMatch, GivesExpectedResult)
{
    const MatchCase &c = GetParam();
    // The pattern sits at the very end of its own allocation, so that a read past its
    // terminator is caught by the sanitizer builds.
    std::string copy = c.pattern ? c.pattern : "";
    EXPECT_EQ(shellStyleMatch(c.text, c.pattern ? copy.c_str() : nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Documented, ShellStyleMatch,
                         testing::Values(MatchCase{"Kestrova USB", "Kestrova USB", 1},
                                         MatchCase{"Kestrova USB", "Kestrova32 DAQ", 0},
                                         MatchCase{"", "", 1}, MatchCase{"abc", "", 0},
                                         MatchCase{"", "a", 0}, MatchCase{"", "*", 1},
                                         MatchCase{"anything", "*", 1}, MatchCase{"a", "a*", 1},
                                         MatchCase{"bab", "*a", 0}, MatchCase{"xay", "*a*", 1},
                                         MatchCase{"b", "[a-c]", 1}, MatchCase{"b", "[^a-c]", 0},
                                         MatchCase{"]", "[]a]", 1}, MatchCase{"-", "[a-]", 1},
                                         MatchCase{"-", "[-a]", 1}, MatchCase{"*", "\\*", 1},
                                         MatchCase{"a", "\\*", 0}, MatchCase{"ABC", "abc", 0},
                                         MatchCase{"anything", nullptr, 1}));

INSTANTIATE_TEST_SUITE_P(
    Wildcards, ShellStyleMatch,
    testing::Values(
        MatchCase{"abc", "a?c", 1}, MatchCase{"ac", "a?c", 0},
        MatchCase{"abc", "ab", 0}, // the text may not run on
        MatchCase{"ab", "abc", 0}, MatchCase{"abc", "a**c", 1}, // a run of stars acts as one
        MatchCase{"abcbd", "a*b*d", 1}, // the first placement of "b" is not the only one
        MatchCase{"abcbc", "*bc", 1}, MatchCase{"Kestrova32 DAQ", "Kestrova* DAQ", 1},
        MatchCase{"Kestrova32 DAQ", "*32*", 1}, MatchCase{"", "**", 1}, MatchCase{"x", "*?", 1},
        MatchCase{"", "*?", 0},
        MatchCase{"ab", "*?*?", 1}, // the question marks after stars take one each
        MatchCase{"a", "*?*?", 0}, MatchCase{"abc", "*??c", 1}, MatchCase{"ac", "*??c", 0},
        MatchCase{"xxbxxb", "*b", 1}, // the last occurrence of the literal is the one
        MatchCase{"xxbxxa", "*b", 0}, MatchCase{"xbxbc", "*b*c", 1},
        MatchCase{"a*b", "*\\*b", 1}, // an escaped literal after a star
        MatchCase{"ab", "*\\*b", 0},
        MatchCase{"ab\\", "*\\", 0}, // a trailing backslash after a star matches nothing
        MatchCase{"x\xE9y", "*\xE9y", 1}, // a literal from the upper half of the byte range
        MatchCase{"x\xE9y", "*\xE8y", 0}));

INSTANTIATE_TEST_SUITE_P(
    Sets, ShellStyleMatch,
    testing::Values(MatchCase{"a", "[a-c]", 1}, MatchCase{"c", "[a-c]", 1},
                    MatchCase{"d", "[a-c]", 0}, MatchCase{"d", "[^a-c]", 1},
                    MatchCase{"b", "[xby]", 1}, MatchCase{"z", "[xby]", 0},
                    MatchCase{"a", "[]a]", 1}, MatchCase{"]", "[^]a]", 0},
                    MatchCase{"-", "[^-a]", 0}, MatchCase{"b", "[^-a]", 1},
                    MatchCase{"e", "[a-ce-g]", 1}, MatchCase{"d", "[a-ce-g]", 0},
                    MatchCase{"d", "[a-c-e]", 1}, // a range may start where the last one ended
                    MatchCase{"ab", "[a]b", 1}, // matching resumes after the closing bracket
                    MatchCase{"x1", "x[0-9]", 1}, MatchCase{"[", "[[]", 1}));

// Range bounds compare as signed 8-bit values, so bytes from 0x80 up sort below ASCII.
INSTANTIATE_TEST_SUITE_P(
    SignedRanges, ShellStyleMatch,
    testing::Values(MatchCase{"\xC8", "[\x80-\x7F]", 1}, // -128..127: every byte
                    MatchCase{"a", "[\x80-\x7F]", 1},
                    MatchCase{"b", "[a-\xC8]", 0}, // 97..-56 is empty
                    MatchCase{"\xE9", "[\xC0-\xFF]", 1}, MatchCase{"a", "[\xC0-\xFF]", 0},
                    MatchCase{"\xC8", "[\x80-a]", 1}));

INSTANTIATE_TEST_SUITE_P(Escapes, ShellStyleMatch,
                         testing::Values(MatchCase{"?", "\\?", 1}, MatchCase{"x", "\\?", 0},
                                         MatchCase{"[a]", "\\[a]", 1}, MatchCase{"a", "\\a", 1},
                                         MatchCase{"\\", "\\\\", 1},
                                         MatchCase{"a\\", "a\\",
                                                   0}, // a trailing backslash matches nothing
                                         MatchCase{"a", "a\\", 0}));

// A set without its closing bracket never matches and never reads past the terminator.
INSTANTIATE_TEST_SUITE_P(UnclosedSets, ShellStyleMatch,
                         testing::Values(MatchCase{"a", "[abc", 0}, MatchCase{"a", "[", 0},
                                         MatchCase{"a", "[^", 0}, MatchCase{"]", "[]", 0},
                                         MatchCase{"-", "[-", 0}, MatchCase{"a", "[a-", 0},
                                         MatchCase{"b", "[a-c", 0}, MatchCase{"x", "*[x", 0},
                                         MatchCase{"", "[a", 0}));

struct WorkerCase {
    const char *text;
    const char *pattern;
    int expected;
};

void PrintTo(const WorkerCase &c, std::ostream *out)
{
    *out << printable(c.text) << " ~ " << printable(c.pattern);
}

class ShellStyleWorker : public testing::TestWithParam<WorkerCase> {};

TEST_P(ShellStyleWorker, ReportsAbortWhenTheTextRunsOut)
{
    EXPECT_EQ(matcher::_shellStyleMatch(GetParam().text, GetParam().pattern), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ShellStyleWorker,
    testing::Values(WorkerCase{"", "a", -1}, WorkerCase{"ab", "abc", -1},
                    WorkerCase{"abc", "abd", 0}, WorkerCase{"abc", "ab", 0},
                    WorkerCase{"abc", "abc", 1},
                    WorkerCase{"abc", "*d", -1}, // every start fails: no later start can do better
                    WorkerCase{"abc", "*b", -1}, WorkerCase{"abc", "a*c", 1},
                    WorkerCase{"a", "*??", -1}, // the question marks after the star outrun the text
                    WorkerCase{"abc", "*\\d", -1}, WorkerCase{"abc", "*[d]", -1},
                    WorkerCase{"abc", "a\\c", 0}));

// The matcher as the plain algorithm, written out from its description: at a star every start
// is tried in turn. The library's matcher skips starts that cannot succeed and compares runs
// of ordinary characters in one loop; the two must agree on every result, -1 included.
bool referenceSet(char t, const char **pattern)
{
    const char *p = *pattern + 1;
    bool negated = *p == '^';
    if (negated)
        p++;
    bool matched = false;
    signed char previous = static_cast<signed char>(p[-1]);
    if (*p == ']' || *p == '-') {
        matched = *p == t;
        previous = static_cast<signed char>(*p);
        p++;
    }
    for (; *p != ']'; p++) {
        if (*p == '\0')
            return false;
        if (*p == '-' && p[1] != ']') {
            p++;
            if (*p == '\0')
                return false;
            signed char value = static_cast<signed char>(t);
            if (previous <= value && value <= static_cast<signed char>(*p))
                matched = true;
        } else if (*p == t) {
            matched = true;
        }
        previous = static_cast<signed char>(*p);
    }
    *pattern = p;
    return matched != negated;
}

int referenceMatch(const char *text, const char *pattern)
{
    for (;; text++, pattern++) {
        if (*pattern == '\0')
            return *text == '\0';
        if (*text == '\0' && *pattern != '*')
            return -1;
        if (*pattern == '?')
            continue;
        if (*pattern == '*') {
            while (*pattern == '*')
                pattern++;
            if (*pattern == '\0')
                return 1;
            for (; *text != '\0'; text++) {
                int result = referenceMatch(text, pattern);
                if (result != 0)
                    return result;
            }
            return -1;
        }
        if (*pattern == '[') {
            if (!referenceSet(*text, &pattern))
                return 0;
            continue;
        }
        if (*pattern == '\\')
            pattern++;
        if (*pattern != *text)
            return 0;
    }
}

// Every string of up to maxLength characters from the alphabet, the empty one first.
std::vector<std::string> allStrings(const std::string &alphabet, size_t maxLength)
{
    std::vector<std::string> out{""};
    for (size_t begin = 0; begin < out.size(); begin++) {
        if (out[begin].size() == maxLength)
            continue;
        for (char c : alphabet)
            out.push_back(out[begin] + c);
    }
    return out;
}

// Counts a disagreement; the first ten are reported in full.
void compareWithPlainAlgorithm(const std::string &text, const std::string &pattern,
                               int *disagreements)
{
    int expected = referenceMatch(text.c_str(), pattern.c_str());
    int actual = matcher::_shellStyleMatch(text.c_str(), pattern.c_str());
    if (actual != expected && ++*disagreements <= 10)
        ADD_FAILURE() << printable(text.c_str()) << " ~ " << printable(pattern.c_str()) << ": "
                      << actual << ", the plain algorithm gives " << expected;
}

TEST(ShellStyleWorker, AgreesWithThePlainAlgorithmOnEveryShortPattern)
{
    const std::vector<std::string> patterns = allStrings("ab*?[]-\\", 5);
    const std::vector<std::string> texts = allStrings("ab-", 4);
    int disagreements = 0;
    for (const std::string &pattern : patterns)
        for (const std::string &text : texts)
            compareWithPlainAlgorithm(text, pattern, &disagreements);
    EXPECT_EQ(disagreements, 0);
}

TEST(ShellStyleWorker, AgreesWithThePlainAlgorithmOnLongStarHeavyPatterns)
{
    // Fixed seed: the same cases on every run.
    std::mt19937 random(7);
    const std::string patternAlphabet = "ab**??[]^-\\";
    const std::string textAlphabet = "ab-";
    int disagreements = 0;
    for (int round = 0; round < 50000; round++) {
        std::string pattern;
        std::string text;
        for (size_t n = random() % 14; n > 0; n--)
            pattern += patternAlphabet[random() % patternAlphabet.size()];
        for (size_t n = random() % 18; n > 0; n--)
            text += textAlphabet[random() % textAlphabet.size()];
        compareWithPlainAlgorithm(text, pattern, &disagreements);
    }
    EXPECT_EQ(disagreements, 0);
}

// Without the abort result, each star would retry every later start: about C(64, 12)
// attempts here. With it the search ends as soon as the innermost star runs out of text.
TEST(ShellStyleMatchCost, StarHeavyNearMissEndsAtOnce)
{
    std::string text(64, 'a');
    EXPECT_EQ(shellStyleMatch(text.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b"), 0);
    EXPECT_EQ(shellStyleMatch((text + "b").c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b"), 1);
}

// Texts of 255 characters, as long as a device string gets, against the matcher.
struct LongTextCase {
    const char *name;
    std::string text;
    std::string pattern;
    int expected;
};

void PrintTo(const LongTextCase &c, std::ostream *out) { *out << c.name; }

class LongText : public testing::TestWithParam<LongTextCase> {};

TEST_P(LongText, Matches)
{
    EXPECT_EQ(shellStyleMatch(GetParam().text.c_str(), GetParam().pattern.c_str()),
              GetParam().expected);
}

const std::string LONG(255, 'a');

std::string repeated(const std::string &part, int times)
{
    std::string text;
    for (int i = 0; i < times; i++)
        text += part;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LongText,
    testing::Values(LongTextCase{"Star", LONG, "*", 1},
                    LongTextCase{"OneQuestionMarkPerCharacter", LONG, std::string(255, '?'), 1},
                    LongTextCase{"OneQuestionMarkTooMany", LONG, std::string(256, '?'), 0},
                    LongTextCase{"OneQuestionMarkTooFew", LONG, std::string(254, '?'), 0},
                    LongTextCase{"StarThenMissingLastCharacter", LONG, "*b", 0},
                    LongTextCase{"ManyStarRunsNearMiss", LONG, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
                                 0},
                    LongTextCase{"SetPerCharacter", LONG, repeated("[a-b]", 255), 1},
                    LongTextCase{"EscapePerCharacter", LONG, repeated("\\a", 255), 1},
                    LongTextCase{"OnlyUnclosedSets", LONG, std::string(255, '['), 0},
                    LongTextCase{"PatternLongerThanText", LONG, LONG + "a", 0}),
    [](const testing::TestParamInfo<LongTextCase> &info) { return info.param.name; });

} // namespace
