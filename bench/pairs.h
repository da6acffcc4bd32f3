// Two contenders timed in pairs: each benchmark iteration times one round of each, in
// alternating order, so that both meet the same load on the machine. The counters give the
// median time of each (NAME_ns), their means (NAME_mean_ns) and the median of the pairs'
// ratios (ratio, first over second), which cancels the drift of the load between pairs.
#ifndef KESTROVA_BENCH_PAIRS_H
#define KESTROVA_BENCH_PAIRS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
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

// The benchmark loop: each iteration times `rounds` calls of each; `afterPair` runs untimed
// after each pair. Register the benchmark with UseManualTime: the iteration time is the
// pair's.
template <typename First, typename Second, typename AfterPair>
void racePairs(benchmark::State &state, const std::string &firstName, First first,
               const std::string &secondName, Second second, long rounds, AfterPair afterPair)
{
    std::vector<double> firstTimes;
    std::vector<double> secondTimes;
    for (auto _ : state) {
        double a;
        double b;
        if (firstTimes.size() % 2 == 0) {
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
    std::vector<double> ratios(firstTimes.size());
    for (size_t i = 0; i < ratios.size(); i++)
        ratios[i] = firstTimes[i] / secondTimes[i];
    state.counters[firstName + "_ns"] = median(firstTimes);
    state.counters[secondName + "_ns"] = median(secondTimes);
    state.counters[firstName + "_mean_ns"] = mean(firstTimes);
    state.counters[secondName + "_mean_ns"] = mean(secondTimes);
    state.counters["ratio"] = median(ratios);
}

#endif // KESTROVA_BENCH_PAIRS_H
