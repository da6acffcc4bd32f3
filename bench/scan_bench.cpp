// The scan engine against the floor: a plain loop of the same eight kestrova_read_analog
// calls per scan on the same open handle, in the calling thread, with no ring, no second
// thread and no accounting. Run under kestrova-sim with one board; prints JSON.
//
//     scan_bench [--rounds=N] [--round-seconds=S] [--lateness-seconds=D] [--rates=50,100,200]
//
// 1. Highest rate: the engine asked for 10000 scans per second (more than the board gives, so
//    it scans back to back) against the loop as fast as it goes, with the timer slack of the
//    engine's thread (1 ns): under kestrova-sim the slack also paces umockdev's preload, which
//    waits for each transfer's answer, so a loop with the default slack of 50 us is slower for
//    a reason a real board would not have. In N rounds of S s each,
//    paired as bench/pairs.h pairs: blocks of two pairs, one in each order, the order of each
//    block drawn at random. Per block the geometric mean of its two pairs' ratios; the median
//    over the blocks with its distribution-free 95% interval. CPU time per scan (the whole
//    process's, user and system: umockdev's handler thread is in it for both) likewise. Twice:
//    with a reader that takes what has come every 20 ms, and with one that waits for each
//    sample (and so wakes once per scan).
// 2. Lateness of scan starts at each rate, D s each: the engine's samples (time_ns against
//    their slot's deadline) against the loop sleeping to the same deadlines with
//    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME), once with the thread's default timer
//    slack (50 us) and once with 1 ns, the engine's thread's. Each is run in two halves, in
//    the order engine, loop, tight loop, tight loop, loop, engine, so that a drift of the
//    machine's load falls on all three alike.
//    Median and 99th percentile with their distribution-free 95% intervals, and the largest.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kestrova_board.h"
#include "pairs.h"

namespace {

const double HIGHEST_RATE = 10000;
const int CHANNELS = 8;
const long long NS_PER_S = 1000000000LL;
const int READER_BLOCK_MS = 20;

struct kestrova_board *board;

struct Run {
    double scans = 0;   // scans taken (for the engine: into the ring or dropped)
    double seconds = 0; // the slots' time (engine) or the loop's (floor)
    double cpuSeconds = 0;
    long long skipped = 0;
    long long errors = 0;
    std::vector<double> latenessNs;
};

double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long long monotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * NS_PER_S + now.tv_nsec;
}

// The engine's own deadline of a slot, as scan.cpp computes it.
long long slotOffset(long long slot, double periodNs)
{
    return static_cast<long long>(static_cast<double>(slot) * periodNs);
}

// The reader either waits for each sample as it comes (blockMs 0), or sleeps blockMs between
// reads and takes what has come, as a program that writes blocks would.
Run engineRun(double rate, double seconds, bool keepLateness, int blockMs, Run run = Run())
{
    struct kestrova_scan_config config = {0xFF, 0, rate, 0, 0};
    struct kestrova_scan *scan = nullptr;
    double cpuBefore = cpuSeconds();
    if (kestrova_scan_start(board, &config, &scan) != 0) {
        fprintf(stderr, "scan_bench: kestrova_scan_start: %s\n", kestrova_error_detail());
        exit(2);
    }
    const double periodNs = NS_PER_S / rate;
    struct kestrova_sample samples[256];
    struct kestrova_scan_stats stats;
    do {
        if (blockMs > 0) {
            struct timespec pause = {0, blockMs * 1000000L};
            nanosleep(&pause, nullptr);
        }
        int n = kestrova_scan_read(scan, samples, 256, blockMs > 0 ? 0 : 100);
        if (n < 0) {
            run.errors++;
            break;
        }
        for (int i = 0; i < n && keepLateness; i++)
            run.latenessNs.push_back(
                static_cast<double>(samples[i].time_ns - slotOffset(samples[i].slot, periodNs)));
        kestrova_scan_get_stats(scan, &stats);
    } while (stats.elapsed_s < seconds);
    kestrova_scan_stop(scan, &stats);
    run.cpuSeconds += cpuSeconds() - cpuBefore;
    run.scans += static_cast<double>(stats.scans + stats.dropped);
    run.seconds += stats.elapsed_s;
    run.skipped += stats.skipped;
    if (stats.last_error != 0)
        run.errors++;
    return run;
}

// rate 0: back to back. Otherwise each scan starts at its slot's deadline; a slot that cannot
// start before the next one is due is skipped, as the engine does. With leastSlack the
// thread's timer slack is 1 ns for the run, as the engine's thread has it, else the default.
Run floorRun(double rate, double seconds, Run run = Run(), bool leastSlack = false)
{
    int slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    if (leastSlack)
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const double periodNs = rate > 0 ? NS_PER_S / rate : 0;
    double cpuBefore = cpuSeconds();
    long long start = monotonicNs();
    long long end = start + static_cast<long long>(seconds * NS_PER_S);
    long long slot = 0;
    long long scans = 0;
    for (;;) {
        long long now = monotonicNs();
        if (rate > 0) {
            long long due = start + slotOffset(slot, periodNs);
            if (due >= end)
                break;
            struct timespec at = {static_cast<time_t>(due / NS_PER_S),
                                  static_cast<long>(due % NS_PER_S)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
            now = monotonicNs();
            while (start + slotOffset(slot + 1, periodNs) <= now) {
                slot++;
                run.skipped++;
            }
            run.latenessNs.push_back(static_cast<double>(now - start - slotOffset(slot, periodNs)));
        } else if (now >= end) {
            break;
        }
        for (int channel = 0; channel < CHANNELS; channel++)
            if (kestrova_read_analog(board, channel) < 0)
                run.errors++;
        scans++;
        slot++;
    }
    run.cpuSeconds += cpuSeconds() - cpuBefore;
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0UL, 0UL, 0UL);
    run.scans += static_cast<double>(scans);
    run.seconds += rate > 0 ? static_cast<double>(slotOffset(slot, periodNs)) / NS_PER_S
                            : static_cast<double>(monotonicNs() - start) / NS_PER_S;
    return run;
}

// The value at quantile q of sorted values, and the order statistics that bound it with 95%
// confidence (the binomial count below the quantile, in its normal approximation).
struct Quantile {
    double value, low, high;
};

Quantile quantile(const std::vector<double> &sorted, double q)
{
    long n = static_cast<long>(sorted.size());
    if (n == 0)
        return {0, 0, 0};
    auto at = [&](double rank) {
        long i = static_cast<long>(rank);
        return sorted[static_cast<size_t>(std::min(n - 1, std::max(0L, i)))];
    };
    double halfWidth = 1.96 * sqrt(n * q * (1 - q));
    return {at(n * q), at(floor(n * q - halfWidth)), at(ceil(n * q + halfWidth))};
}

void printLateness(const char *name, Run &run)
{
    std::sort(run.latenessNs.begin(), run.latenessNs.end());
    Quantile median = quantile(run.latenessNs, 0.5);
    Quantile p99 = quantile(run.latenessNs, 0.99);
    double largest = run.latenessNs.empty() ? 0 : run.latenessNs.back();
    printf("\"%s\": {\"scans\": %.0f, \"skipped\": %lld, \"errors\": %lld, \"seconds\": %.3f, "
           "\"median_us\": %.2f, \"median_low_us\": %.2f, \"median_high_us\": %.2f, "
           "\"p99_us\": %.2f, \"p99_low_us\": %.2f, \"p99_high_us\": %.2f, \"max_us\": %.2f, "
           "\"cpu_us_per_scan\": %.2f}",
           name, run.scans, run.skipped, run.errors, run.seconds, median.value / 1e3,
           median.low / 1e3, median.high / 1e3, p99.value / 1e3, p99.low / 1e3, p99.high / 1e3,
           largest / 1e3, run.scans > 0 ? run.cpuSeconds / run.scans * 1e6 : 0);
}

struct Ratios {
    std::vector<double> blocks;
    void add(double firstA, double firstB, double secondA, double secondB)
    {
        blocks.push_back(sqrt(firstA / secondA * firstB / secondB));
    }
    void print(const char *name) const
    {
        MedianInterval interval = medianInterval(blocks);
        printf("\"%s\": %.4f, \"%s_low\": %.4f, \"%s_high\": %.4f", name,
               blocks.empty() ? 0 : median(blocks), name, interval.low, name, interval.high);
    }
};

void highestRate(const char *name, int rounds, double seconds, int blockMs)
{
    std::mt19937 generator(PAIR_ORDER_SEED);
    std::bernoulli_distribution coin;
    std::vector<double> engineRates, floorRates, engineCpu, floorCpu;
    Ratios rate, cpu;
    engineRun(HIGHEST_RATE, seconds / 4, false, blockMs); // warm-up
    floorRun(0, seconds / 4, Run(), true);
    for (int block = 0; block < rounds / 2; block++) {
        bool engineFirst = coin(generator);
        Run engine[2], floor[2];
        for (int pair = 0; pair < 2; pair++) {
            if (engineFirst == (pair == 0)) {
                engine[pair] = engineRun(HIGHEST_RATE, seconds, false, blockMs);
                floor[pair] = floorRun(0, seconds, Run(), true);
            } else {
                floor[pair] = floorRun(0, seconds, Run(), true);
                engine[pair] = engineRun(HIGHEST_RATE, seconds, false, blockMs);
            }
            engineRates.push_back(engine[pair].scans / engine[pair].seconds);
            floorRates.push_back(floor[pair].scans / floor[pair].seconds);
            engineCpu.push_back(engine[pair].cpuSeconds / engine[pair].scans * 1e6);
            floorCpu.push_back(floor[pair].cpuSeconds / floor[pair].scans * 1e6);
        }
        size_t a = engineRates.size() - 2, b = a + 1;
        rate.add(engineRates[a], engineRates[b], floorRates[a], floorRates[b]);
        cpu.add(engineCpu[a], engineCpu[b], floorCpu[a], floorCpu[b]);
    }
    printf("\"%s\": {\"rounds\": %zu, \"round_seconds\": %.2f, \"reader_block_ms\": %d, "
           "\"engine_rate\": %.1f, \"floor_rate\": %.1f, ",
           name, engineRates.size(), seconds, blockMs, median(engineRates), median(floorRates));
    rate.print("ratio");
    printf(", \"engine_cpu_us\": %.2f, \"floor_cpu_us\": %.2f, ", median(engineCpu),
           median(floorCpu));
    cpu.print("cpu_ratio");
    printf(", \"blocks\": %zu}", rate.blocks.size());
}

void lateness(double rate, double seconds)
{
    Run engine = engineRun(rate, seconds / 2, true, 0);
    Run floor = floorRun(rate, seconds / 2);
    Run tight = floorRun(rate, seconds / 2, Run(), true);
    tight = floorRun(rate, seconds / 2, tight, true);
    floor = floorRun(rate, seconds / 2, floor);
    engine = engineRun(rate, seconds / 2, true, 0, engine);
    printf("{\"rate\": %.0f, ", rate);
    printLateness("engine", engine);
    printf(", ");
    printLateness("floor", floor);
    printf(", ");
    printLateness("floor_least_slack", tight);
    printf("}");
}

double option(int argc, char **argv, const char *name, double fallback)
{
    size_t length = strlen(name);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return atof(argv[i] + length + 1);
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = static_cast<int>(option(argc, argv, "--rounds", 20));
    double roundSeconds = option(argc, argv, "--round-seconds", 1);
    double latenessSeconds = option(argc, argv, "--lateness-seconds", 60);
    std::vector<double> rates = {50, 100, 200};
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--rates=", 8) == 0) {
            rates.clear();
            const char *p = argv[i] + 8;
            char *end;
            for (double r = strtod(p, &end); end != p; r = strtod(p, &end)) {
                rates.push_back(r);
                p = *end == ',' ? end + 1 : end;
            }
        }
    if (rounds < 2)
        rounds = 2;
    if (kestrova_open(nullptr, &board) != 0) {
        fprintf(stderr, "scan_bench: no board (%s); run it under kestrova-sim\n",
                kestrova_error_detail());
        return 2;
    }
    printf("{");
    highestRate("highest_blocks", rounds, roundSeconds, READER_BLOCK_MS);
    printf(", ");
    highestRate("highest_each", rounds, roundSeconds, 0);
    printf(", \"lateness_seconds\": %.1f, \"lateness\": [", latenessSeconds);
    for (size_t i = 0; i < rates.size(); i++) {
        printf(i == 0 ? "" : ", ");
        lateness(rates[i], latenessSeconds);
        fflush(stdout);
    }
    printf("]}\n");
    kestrova_close(board);
    return 0;
}
