// Threads sharing one handle, on the simulated board: THREADS threads read analog channel 3
// as fast as they can for SECONDS, first all on one KestrovaBoard handle, then all on one
// bare libusb handle (usb_control_msg, no lock of ours), and that RUNS times in turn. A lock
// that lets the releasing thread take it straight back shows as a long tail of the read
// latency; a fair lock keeps the tail near the bare handle's, where the kernel's own order
// serves the threads.
//   shared_handle_bench [--threads=N] [--seconds=S] [--runs=R]
// prints one JSON object: per contender and run, the reads per second, the 95th percentile
// and the largest latency in ms, then each figure's mean with a 95% interval over the runs.
// Run under kestrova-sim with one board.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <usb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "floor.h"
#include "kestrova_board.h"

namespace {

using Clock = std::chrono::steady_clock;

const int CHANNEL = 3;
const int READ_ANALOG_REQUEST = 6;

struct kestrova_board *board;
usb_dev_handle *bare;

int boardRead() { return kestrova_read_analog(board, CHANNEL); }

int bareRead()
{
    char reply[4] = {0};
    int result =
        usb_control_msg(bare, 0xC0, READ_ANALOG_REQUEST, CHANNEL, 0, reply, sizeof reply, 5000);
    return result < 0 ? result : static_cast<unsigned char>(reply[0]);
}

struct Figures {
    double readsPerSecond;
    double p95Ms;
    double maxMs;
    long errors;
};

// THREADS threads calling `read` until `seconds` have passed; every read's latency counts.
Figures race(int (*read)(), int threads, double seconds)
{
    std::vector<std::vector<double>> latencies(threads);
    std::atomic<long> errors{0};
    std::atomic<bool> go{false};
    Clock::time_point end;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (Clock::time_point before = Clock::now(); before < end; before = Clock::now()) {
                if (read() < 0)
                    errors++;
                latencies[t].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - before).count());
            }
        });
    }
    Clock::time_point start = Clock::now();
    end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (std::thread &worker : workers)
        worker.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    for (const std::vector<double> &each : latencies)
        all.insert(all.end(), each.begin(), each.end());
    std::sort(all.begin(), all.end());
    Figures figures = {0, 0, 0, errors.load()};
    if (!all.empty()) {
        figures.readsPerSecond = all.size() / elapsed;
        figures.p95Ms = all[static_cast<size_t>(0.95 * (all.size() - 1))];
        figures.maxMs = all.back();
    }
    return figures;
}

// The mean and the half-width of its 95% interval (Student's t) over the runs.
std::string summary(const std::vector<double> &values)
{
    static const double t95[] = {0, 12.71, 4.30, 3.18, 2.78, 2.57, 2.45, 2.36, 2.31, 2.26, 2.23};
    double mean = 0;
    for (double v : values)
        mean += v;
    mean /= values.size();
    double variance = 0;
    for (double v : values)
        variance += (v - mean) * (v - mean);
    size_t n = values.size();
    double half = 0;
    if (n > 1) {
        double t = n - 1 < sizeof t95 / sizeof t95[0] ? t95[n - 1] : 1.96;
        half = t * sqrt(variance / (n - 1) / n);
    }
    char text[96];
    snprintf(text, sizeof text, "{\"mean\": %.3f, \"ci95\": %.3f}", mean, half);
    return text;
}

double option(int argc, char **argv, const char *name, double fallback)
{
    size_t length = strlen(name);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], name, length) == 0)
            return atof(argv[i] + length);
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    int threads = static_cast<int>(option(argc, argv, "--threads=", 10));
    double seconds = option(argc, argv, "--seconds=", 5);
    int runs = static_cast<int>(option(argc, argv, "--runs=", 5));
    if (kestrova_open(nullptr, &board) != 0 || (bare = floorOpen()) == nullptr) {
        fprintf(stderr, "shared_handle_bench: no board (%s); run it under kestrova-sim\n",
                kestrova_error_detail());
        return 2;
    }
    if (boardRead() != bareRead()) {
        fprintf(stderr, "shared_handle_bench: the contenders read different values\n");
        return 2;
    }
    const char *names[] = {"board", "bare"};
    int (*reads[])() = {boardRead, bareRead};
    std::vector<double> figures[2][3];
    long errors = 0;
    printf("{\"threads\": %d, \"seconds\": %.1f, \"runs\": [", threads, seconds);
    for (int run = 0; run < runs; run++) {
        for (int c = 0; c < 2; c++) {
            Figures f = race(reads[c], threads, seconds);
            figures[c][0].push_back(f.readsPerSecond);
            figures[c][1].push_back(f.p95Ms);
            figures[c][2].push_back(f.maxMs);
            errors += f.errors;
            printf("%s{\"contender\": \"%s\", \"reads_per_s\": %.1f, \"p95_ms\": %.3f, "
                   "\"max_ms\": %.3f}",
                   run + c > 0 ? ", " : "", names[c], f.readsPerSecond, f.p95Ms, f.maxMs);
            fflush(stdout);
        }
    }
    printf("]");
    for (int c = 0; c < 2; c++)
        printf(", \"%s\": {\"reads_per_s\": %s, \"p95_ms\": %s, \"max_ms\": %s}", names[c],
               summary(figures[c][0]).c_str(), summary(figures[c][1]).c_str(),
               summary(figures[c][2]).c_str());
    printf(", \"errors\": %ld}\n", errors);
    usb_close(bare);
    kestrova_close(board);
    return errors == 0 ? 0 : 1;
}
