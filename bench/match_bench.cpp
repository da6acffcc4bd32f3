// shellStyleMatch against glibc's fnmatch on the same texts and patterns, in one run.
//
// Names: match/<ours|fnmatch>/real/<case> for device strings against the patterns a host
// would write, and match/<ours|fnmatch>/<family>/k=<stars>/n=<length> for star-heavy
// patterns that almost match a text of n characters. fnmatch runs in the "C" locale with
// no flags, which is where its syntax and ours agree.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "opendevice.h"

namespace {

struct RealCase {
    const char *name;
    const char *text;
    const char *pattern;
};

// Strings real devices report, with patterns with and without wildcards; matches and misses.
const RealCase realCases[] = {
    {"exact-vendor", "Kestrova USB", "Kestrova USB"},
    {"exact-product", "Kestrova32 DAQ", "Kestrova32 DAQ"},
    {"exact-late-miss", "Kestrova USB", "Kestrova32 DAQ"},
    {"exact-first-miss", "Linux Foundation", "Kestrova USB"},
    {"exact-case-miss", "KESTROVA USB", "Kestrova USB"},
    {"prefix-star", "Kestrova32 DAQ", "Kestrova*"},
    {"suffix-star", "Kestrova32 DAQ", "*DAQ"},
    {"inner-star", "Kestrova32 DAQ", "Kestrova* DAQ"},
    {"both-stars", "xHCI Host Controller", "*Host*"},
    {"star-miss", "xHCI Host Controller", "*DAQ"},
    {"question-marks", "Kestrova32 DAQ", "Kestrova?? DAQ"},
    {"set", "Kestrova USB", "[Kk]estrova USB"},
    {"serial-ranges", "KD-0001", "KD-[0-9][0-9][0-9][0-9]"},
    {"serial-star-miss", "KD-0001", "KD-*2"},
};

// Star-heavy near misses: the text is n times 'a' and the pattern can never match it, since
// it ends in something other than 'a'. A backtracking matcher without a way to give up would
// try every placement of every star.
struct Family {
    const char *name;
    std::string (*pattern)(int stars);
};

std::string repeat(const std::string &piece, int count)
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += piece;
    return out;
}

const Family families[] = {
    // *a*a...*a*b
    {"star-literal", [](int stars) { return repeat("*a", stars - 1) + "*b"; }},
    // a*a*...a*b
    {"literal-star", [](int stars) { return repeat("a*", stars) + "b"; }},
    // *?*?...*?b
    {"star-question", [](int stars) { return repeat("*?", stars) + "b"; }},
    // *a*a...*a*[bc]
    {"star-set", [](int stars) { return repeat("*a", stars - 1) + "*[bc]"; }},
};

const int starCounts[] = {4, 16};
const int textLengths[] = {16, 64, 256, 1024, 4096};

void runOurs(benchmark::State &state, const std::string &text, const std::string &pattern)
{
    const char *t = text.c_str();
    const char *p = pattern.c_str();
    for (auto _ : state) {
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(p);
        int matched = shellStyleMatch(t, p);
        benchmark::DoNotOptimize(matched);
    }
    state.counters["n"] = static_cast<double>(text.size());
}

void runFnmatch(benchmark::State &state, const std::string &text, const std::string &pattern)
{
    const char *t = text.c_str();
    const char *p = pattern.c_str();
    for (auto _ : state) {
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(p);
        int matched = fnmatch(p, t, 0) == 0;
        benchmark::DoNotOptimize(matched);
    }
    state.counters["n"] = static_cast<double>(text.size());
}

// A race is only fair when both sides give the same answer.
bool sameVerdict(const std::string &text, const std::string &pattern)
{
    int ours = shellStyleMatch(text.c_str(), pattern.c_str());
    int theirs = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
    if (ours == theirs)
        return true;
    fprintf(stderr, "match_bench: verdicts differ on \"%s\" ~ \"%s\": ours %d, fnmatch %d\n",
            text.c_str(), pattern.c_str(), ours, theirs);
    return false;
}

void registerPair(const std::string &suffix, const std::string &text, const std::string &pattern)
{
    benchmark::RegisterBenchmark(("match/ours/" + suffix).c_str(), runOurs, text, pattern);
    benchmark::RegisterBenchmark(("match/fnmatch/" + suffix).c_str(), runFnmatch, text, pattern);
}

bool registerAll()
{
    bool agree = true;
    for (const RealCase &c : realCases) {
        agree = sameVerdict(c.text, c.pattern) && agree;
        registerPair(std::string("real/") + c.name, c.text, c.pattern);
    }
    for (const Family &family : families) {
        for (int stars : starCounts) {
            for (int length : textLengths) {
                std::string text(static_cast<size_t>(length), 'a');
                std::string pattern = family.pattern(stars);
                agree = sameVerdict(text, pattern) && agree;
                registerPair(std::string(family.name) + "/k=" + std::to_string(stars) +
                                 "/n=" + std::to_string(length),
                             text, pattern);
            }
        }
    }
    return agree;
}

} // namespace

int main(int argc, char **argv)
{
    if (!registerAll())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
