// shellStyleMatch against glibc's fnmatch on the same texts and patterns, timed in pairs
// (pairs.h): counters ours_ns, fnmatch_ns, ratio.
//
// Names: match/real/<case> for device strings against the patterns a host would write, and
// match/<family>/k=<stars>/n=<length> for star-heavy patterns that almost match a text of
// n characters. fnmatch runs in the "C" locale with no flags, which is where its syntax and
// ours agree.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "opendevice.h"
#include "pairs.h"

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

// Enough rounds per timing for about two microseconds of work, so that the clock's own cost
// vanishes and a pair of timings still fits between the machine's other work.
long roundsFor(const char *text, const char *pattern)
{
    const long probe = 64;
    double ns = timeRounds([&] { return shellStyleMatch(text, pattern); }, probe);
    return std::max(1L, static_cast<long>(2000 / std::max(ns, 1.0)));
}

// The label shows the inputs in reports: `text ~ pattern`, or `a^n ~ pattern` for a family.
void race(benchmark::State &state, const std::string &text, const std::string &pattern,
          const std::string &label)
{
    const char *t = text.c_str();
    const char *p = pattern.c_str();
    auto ours = [t, p] {
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(p);
        return shellStyleMatch(t, p);
    };
    auto theirs = [t, p] {
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(p);
        return fnmatch(p, t, 0) == 0 ? 1 : 0;
    };
    racePairs(state, "ours", ours, "fnmatch", theirs, roundsFor(t, p), [] {});
    state.counters["n"] = static_cast<double>(text.size());
    state.SetLabel(label);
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

void registerRace(const std::string &name, const std::string &text, const std::string &pattern,
                  const std::string &label)
{
    benchmark::RegisterBenchmark(("match/" + name).c_str(), race, text, pattern, label)
        ->UseManualTime();
}

bool registerAll()
{
    bool agree = true;
    for (const RealCase &c : realCases) {
        agree = sameVerdict(c.text, c.pattern) && agree;
        registerRace(std::string("real/") + c.name, c.text, c.pattern,
                     std::string(c.text) + " ~ " + c.pattern);
    }
    for (const Family &family : families) {
        for (int stars : starCounts) {
            for (int length : textLengths) {
                std::string text(static_cast<size_t>(length), 'a');
                std::string pattern = family.pattern(stars);
                agree = sameVerdict(text, pattern) && agree;
                registerRace(std::string(family.name) + "/k=" + std::to_string(stars) +
                                 "/n=" + std::to_string(length),
                             text, pattern, "a^n ~ " + pattern);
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
