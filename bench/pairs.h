// Two contenders timed in pairs: each benchmark iteration times one round of each, so that
// both meet the same load on the machine. The order within a pair is balanced and random:
// pairs come in blocks of two, one in each order, and each block's order is drawn from a
// generator with a fixed seed. Whatever a round leaves behind for the next one (warm caches,
// the allocator's state, libusb's device lists) then falls on both contenders alike, and no
// regular pattern of the harness can line up with one of them. A few untimed pairs come
// first, so that neither contender meets the cold start.
//
// Counters: the median time of each (NAME_ns), their means (NAME_mean_ns), and the ratio,
// first over second: the median over the blocks of a block's ratio (the geometric mean of its
// two pairs' ratios, in which the order's effect cancels), with its distribution-free 95%
// interval (ratio_low, ratio_high) from the order statistics of the block ratios.
#ifndef KESTROVA_BENCH_PAIRS_H
#define KESTROVA_BENCH_PAIRS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

// Nanoseconds per call of `rounds` calls of `call`.
template <typename Call>
double timeRounds(Call call, long rounds)
{
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; i++) {
        int result = call();
        benchmark::DoNotOptimize(result);
    }
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / rounds;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double mean(const std::vector<double> &values)
{
    return std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

// The ranks that bound a 95% interval for the median of n sorted values: the binomial
// distribution of how many fall below the median, in its normal approximation.
struct MedianInterval {
    double low;
    double high;
};

inline MedianInterval medianInterval(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    long n = static_cast<long>(values.size());
    if (n == 0)
        return {0, 0};
    double halfWidth = 1.96 * std::sqrt(static_cast<double>(n)) / 2;
    long low = std::max(0L, static_cast<long>(std::floor(n / 2.0 - halfWidth)));
    long high = std::min(n - 1, static_cast<long>(std::ceil(n / 2.0 + halfWidth)) - 1);
    return {values[low], values[high]};
}

const int WARM_UP_PAIRS = 4;
const unsigned PAIR_ORDER_SEED = 20261222;

// The benchmark loop: each iteration times `rounds` calls of each; `afterPair` runs untimed
// after each pair. Register the benchmark with UseManualTime: the iteration time is the
// pair's.
template <typename First, typename Second, typename AfterPair>
void racePairs(benchmark::State &state, const std::string &firstName, First first,
               const std::string &secondName, Second second, long rounds, AfterPair afterPair)
{
    for (int i = 0; i < WARM_UP_PAIRS; i++) {
        timeRounds(first, rounds);
        timeRounds(second, rounds);
        afterPair();
    }
    std::mt19937 generator(PAIR_ORDER_SEED);
    std::bernoulli_distribution coin;
    bool blockStartsWithFirst = true;
    std::vector<double> firstTimes;
    std::vector<double> secondTimes;
    for (auto _ : state) {
        bool blockStarts = firstTimes.size() % 2 == 0;
        if (blockStarts)
            blockStartsWithFirst = coin(generator);
        bool firstGoesFirst = blockStarts == blockStartsWithFirst;
        double a;
        double b;
        if (firstGoesFirst) {
            a = timeRounds(first, rounds);
            b = timeRounds(second, rounds);
        } else {
            b = timeRounds(second, rounds);
            a = timeRounds(first, rounds);
        }
        firstTimes.push_back(a);
        secondTimes.push_back(b);
        state.SetIterationTime((a + b) * rounds * 1e-9);
        afterPair();
    }
    // A last pair without its partner in the other order is left out of the ratio.
    std::vector<double> blockRatios;
    for (size_t i = 0; i + 1 < firstTimes.size(); i += 2)
        blockRatios.push_back(
            std::sqrt(firstTimes[i] / secondTimes[i] * firstTimes[i + 1] / secondTimes[i + 1]));
    MedianInterval interval = medianInterval(blockRatios);
    state.counters[firstName + "_ns"] = median(firstTimes);
    state.counters[secondName + "_ns"] = median(secondTimes);
    state.counters[firstName + "_mean_ns"] = mean(firstTimes);
    state.counters[secondName + "_mean_ns"] = mean(secondTimes);
    state.counters["ratio"] = blockRatios.empty() ? 0 : median(blockRatios);
    state.counters["ratio_low"] = interval.low;
    state.counters["ratio_high"] = interval.high;
    state.counters["blocks"] = static_cast<double>(blockRatios.size());
}

#endif // KESTROVA_BENCH_PAIRS_H
