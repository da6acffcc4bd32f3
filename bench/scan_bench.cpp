// The scan engine against the floor: a plain loop of the same kestrova_read_analog calls per
// scan on the same open handle, in the calling thread, with no ring, no second thread and no
// accounting. Run under kestrova-sim with one board; prints JSON.
//
//     scan_bench [--rounds=N] [--round-seconds=S] [--threshold=T] [--channels=1,8]
//                [--lateness-runs=M] [--lateness-seconds=D] [--rates=50,100,200]
//     scan_bench --profile=loop|loop-thread|engine|engine-each --channels=C --scans=K
//
// Contenders are run in blocks, as bench/pairs.h pairs them: a block runs every contender
// once in an order drawn at random (a generator with a fixed seed), then once more in the
// reverse order, so that a drift of the machine's load and whatever a run leaves behind for
// the next one fall on all of them alike. A block's ratio of two contenders is the geometric
// mean of its two rounds' ratios, in which the order's effect cancels; the figures are the
// median over the blocks with its distribution-free 95% interval (the order statistics of
// the block ratios). Every interval comes from these repeated runs, none from the samples
// of one run.
//
// 1. Highest rate, at each channel count (N rounds of S s of each contender, N/2 blocks):
//    - the engine asked for 10000 scans per second (its highest rate, more than the board
//      gives, so that it scans back to back), read by a reader that waits in
//      kestrova_scan_read_ex with a ready threshold of T samples and so wakes once per T;
//    - the same with a reader that waits for each sample (threshold 1: one wake per scan);
//    - the loop as fast as it goes, its thread's timer slack 1 ns as the engine's thread has
//      it: under kestrova-sim a thread's slack also lengthens each simulated transfer (its
//      answer comes from umockdev's handler through the preload), so the slack is not the
//      engine's to be credited with;
//    - the same loop with the thread's default slack (50 us), the loop a user would write;
//    - the 1 ns loop on a thread started for the round, as the engine's scanner is, the
//      calling thread waiting for it: what a second thread alone costs the same transfers.
//    The engine's rate is its scans (into the ring or dropped) over its slots' time. Where a
//    scan ends before the next slot is due (a 1-channel scan takes about the 100 us between
//    two slots), the engine sleeps to that slot's deadline and wakes: the samples' times show
//    how long from the scan's end to the next one's start (`paced_share`, the sleep and the
//    wake-up), and so how much of a gap is the rate's bound rather than the engine's work.
// 2. Placement, when this program and the simulator each run pinned to a core of their own
//    (scripts/bench.sh does so): the 1-channel loop on this program's core against the same
//    loop moved to the simulator's core, where the handler's answers need no wake-up across
//    cores. It shows why the rounds are pinned: where the kernel places the threads changes
//    a simulated transfer's time more than anything measured here.
// 3. Lateness of scan starts at each rate (M runs of D s of each contender, M/2 blocks): the
//    engine's samples (time_ns against their slot's deadline, a reader waiting for each
//    sample) against the loop sleeping to the same deadlines with
//    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME), with 1 ns of timer slack (the engine's)
//    and with the default. Each run's median and 99th percentile are one sample each; the
//    ratios engine / loop of them are taken per block as above.
//
// CPU time per scan counts the whole process tree: under kestrova-sim this program is a child
// of the simulator's process, whose umockdev handler thread answers every transfer and does
// more than half of its work. Around each run the benchmark reads its own CPU clock
// (CLOCK_PROCESS_CPUTIME_ID: every thread, the scanner and umockdev's preload included) and
// that of the simulator's process (clock_getcpuclockid of the ancestor named kestrova-sim:
// all its threads, in ns); a run's CPU is the sum of the two differences. Without a
// simulator among its ancestors the simulator's share is reported as missing (null).
//
// --profile runs one contender for K scans and nothing else, for callgrind: the difference of
// two runs' instruction counts over the difference of their K is the instructions per scan,
// the start and the end cancelling out (scripts/bench.sh).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_board.h"
#include "pairs.h"

namespace {

const double HIGHEST_RATE = KESTROVA_SCAN_RATE_MAX;
const long long NS_PER_S = 1000000000LL;
const int READ_BATCH = 256;
const int READ_TIMEOUT_MS = 1000; // the scans end by their own limit long before this
const char SIMULATOR_NAME[] = "kestrova-sim";

struct kestrova_board *board;
pid_t simulatorPid;
clockid_t simulatorClock;
bool simulatorFound;

long long clockNs(clockid_t clock)
{
    struct timespec now;
    if (clock_gettime(clock, &now) != 0)
        return 0;
    return now.tv_sec * NS_PER_S + now.tv_nsec;
}

long long monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

// The parent of `pid` and its command name, from /proc/PID/stat ("PID (NAME) STATE PPID ...",
// NAME possibly holding spaces and parentheses, so it ends at the last ')').
bool parentOf(pid_t pid, pid_t *parent, std::string *name)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return false;
    char text[512];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    const char *open = strchr(text, '(');
    const char *close = strrchr(text, ')');
    if (open == nullptr || close == nullptr || close < open)
        return false;
    name->assign(open + 1, close);
    int ppid = 0;
    char state = 0;
    if (sscanf(close + 1, " %c %d", &state, &ppid) != 2)
        return false;
    *parent = ppid;
    return true;
}

// The CPU clock of the nearest ancestor that is the simulator (kestrova-sim runs its command
// as a child; a wrapper such as env may stand between).
void findSimulator()
{
    pid_t pid = getppid();
    for (int depth = 0; depth < 8 && pid > 1; depth++) {
        pid_t parent = 0;
        std::string name;
        if (!parentOf(pid, &parent, &name))
            return;
        if (name == SIMULATOR_NAME) {
            struct timespec probe;
            simulatorPid = pid;
            simulatorFound = clock_getcpuclockid(pid, &simulatorClock) == 0 &&
                             clock_gettime(simulatorClock, &probe) == 0;
            return;
        }
        pid = parent;
    }
}

struct CpuNs {
    long long self;
    long long simulator;
};

CpuNs cpuNow()
{
    return {clockNs(CLOCK_PROCESS_CPUTIME_ID), simulatorFound ? clockNs(simulatorClock) : 0};
}

// What one run of a contender did.
struct Run {
    double scans = 0; // scans taken (for the engine: into the ring or dropped)
    double seconds = 0; // the slots' time (engine) or the loop's
    double selfCpuSeconds = 0;
    double simulatorCpuSeconds = 0;
    double pacedSeconds = 0; // from a scan's end to the next start, where a deadline was between
    long long wakes = 0; // reads that returned samples
    long long skipped = 0;
    long long errors = 0;
    std::vector<double> latenessNs;

    double rate() const { return seconds > 0 ? scans / seconds : 0; }
    double cpuUsPerScan() const
    {
        return scans > 0 ? (selfCpuSeconds + simulatorCpuSeconds) / scans * 1e6 : 0;
    }
};

void chargeCpu(Run *run, const CpuNs &before)
{
    CpuNs after = cpuNow();
    run->selfCpuSeconds = static_cast<double>(after.self - before.self) / NS_PER_S;
    run->simulatorCpuSeconds = static_cast<double>(after.simulator - before.simulator) / NS_PER_S;
}

unsigned channelMask(int channels) { return (1u << channels) - 1; }

// The engine's own deadline of a slot, as scan.cpp computes it.
long long slotOffset(long long slot, double periodNs)
{
    return static_cast<long long>(static_cast<double>(slot) * periodNs);
}

// The engine for `seconds` of slots at `rate`, its reader waiting in kestrova_scan_read_ex for
// `threshold` samples at a time until the scan ends by its time limit.
Run engineRun(int channels, double rate, double seconds, int threshold, bool keepLateness)
{
    struct kestrova_scan_options options;
    KESTROVA_SIZED_INIT(options);
    options.analog_mask = channelMask(channels);
    options.rate = rate;
    options.stop_after_s = seconds;
    options.ready_threshold = threshold;
    Run run;
    CpuNs before = cpuNow();
    struct kestrova_scan *scan = nullptr;
    if (kestrova_scan_start_ex(board, &options, &scan) != 0) {
        fprintf(stderr, "scan_bench: kestrova_scan_start_ex: %s\n", kestrova_error_detail());
        exit(2);
    }
    const double periodNs = NS_PER_S / rate;
    struct kestrova_scan_sample samples[READ_BATCH];
    long long previousEnd = -1;
    for (;;) {
        int n =
            kestrova_scan_read_ex(scan, samples, sizeof samples[0], READ_BATCH, READ_TIMEOUT_MS);
        if (n == KESTROVA_ERROR_SCAN_ENDED)
            break;
        if (n < 0) {
            run.errors++;
            break;
        }
        if (n > 0)
            run.wakes++;
        for (int i = 0; i < n; i++) {
            long long due = slotOffset(samples[i].slot, periodNs);
            if (previousEnd >= 0 && due > previousEnd) // slept to the deadline, and woke
                run.pacedSeconds +=
                    static_cast<double>(samples[i].time_ns - previousEnd) / NS_PER_S;
            previousEnd = samples[i].end_ns;
            if (keepLateness)
                run.latenessNs.push_back(static_cast<double>(samples[i].time_ns - due));
        }
    }
    struct kestrova_scan_report report;
    KESTROVA_SIZED_INIT(report);
    kestrova_scan_get_report(scan, &report);
    kestrova_scan_stop(scan, nullptr);
    chargeCpu(&run, before);
    run.scans = static_cast<double>(report.scans + report.dropped);
    run.seconds = report.elapsed_s;
    run.skipped = report.skipped;
    if (report.last_error != 0)
        run.errors++;
    return run;
}

// Sets the calling thread's timer slack for the life of the object (1 ns: the engine's
// thread's), or leaves the default.
struct Slack {
    int before;
    explicit Slack(bool least) : before(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL))
    {
        if (least)
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    ~Slack() { prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before), 0UL, 0UL, 0UL); }
};

// The loop as fast as it goes: the scan's transfers back to back, one clock read per scan to
// know when the time is up.
Run loopRun(int channels, double seconds, bool leastSlack)
{
    Slack slack(leastSlack);
    Run run;
    CpuNs before = cpuNow();
    long long start = monotonicNs();
    long long end = start + static_cast<long long>(seconds * NS_PER_S);
    long long scans = 0;
    long long now;
    do {
        for (int channel = 0; channel < channels; channel++)
            if (kestrova_read_analog(board, channel) < 0)
                run.errors++;
        scans++;
        now = monotonicNs();
    } while (now < end);
    chargeCpu(&run, before);
    run.scans = static_cast<double>(scans);
    run.seconds = static_cast<double>(now - start) / NS_PER_S;
    return run;
}

// The loop paced to the engine's deadlines: each scan starts at its slot's deadline; a slot
// that cannot start before the next one is due is skipped, as the engine does.
Run pacedLoopRun(int channels, double rate, double seconds, bool leastSlack)
{
    Slack slack(leastSlack);
    Run run;
    const double periodNs = NS_PER_S / rate;
    CpuNs before = cpuNow();
    long long start = monotonicNs();
    long long end = start + static_cast<long long>(seconds * NS_PER_S);
    long long slot = 0;
    for (;;) {
        long long due = start + slotOffset(slot, periodNs);
        if (due >= end)
            break;
        struct timespec at = {static_cast<time_t>(due / NS_PER_S),
                              static_cast<long>(due % NS_PER_S)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
        long long now = monotonicNs();
        while (start + slotOffset(slot + 1, periodNs) <= now) {
            slot++;
            run.skipped++;
        }
        run.latenessNs.push_back(static_cast<double>(now - start - slotOffset(slot, periodNs)));
        for (int channel = 0; channel < channels; channel++)
            if (kestrova_read_analog(board, channel) < 0)
                run.errors++;
        run.scans++;
        slot++;
    }
    chargeCpu(&run, before);
    run.seconds = static_cast<double>(slotOffset(slot, periodNs)) / NS_PER_S;
    return run;
}

// runs[c][r]: round r of contender c, from `blocks` blocks of two rounds each.
template <typename RunContender>
std::vector<std::vector<Run>> runBlocks(int contenders, int blocks, RunContender runContender)
{
    std::mt19937 generator(PAIR_ORDER_SEED);
    std::vector<std::vector<Run>> runs(static_cast<size_t>(contenders));
    std::vector<int> order(static_cast<size_t>(contenders));
    std::iota(order.begin(), order.end(), 0);
    for (int block = 0; block < blocks; block++) {
        std::shuffle(order.begin(), order.end(), generator);
        for (int round = 0; round < 2; round++) {
            for (int contender : order)
                runs[static_cast<size_t>(contender)].push_back(runContender(contender));
            std::reverse(order.begin(), order.end());
        }
    }
    return runs;
}

// The median over the blocks of the ratio figure(a) / figure(b), and its 95% interval.
template <typename Figure>
void printRatio(const char *name, const std::vector<Run> &a, const std::vector<Run> &b,
                Figure figure)
{
    std::vector<double> blocks;
    for (size_t i = 0; i + 1 < a.size(); i += 2)
        blocks.push_back(sqrt(figure(a[i]) / figure(b[i]) * figure(a[i + 1]) / figure(b[i + 1])));
    MedianInterval interval = medianInterval(blocks);
    printf("\"%s\": {\"ratio\": %.4f, \"low\": %.4f, \"high\": %.4f, \"blocks\": [", name,
           blocks.empty() ? 0 : median(blocks), interval.low, interval.high);
    for (size_t i = 0; i < blocks.size(); i++)
        printf("%s%.4f", i == 0 ? "" : ", ", blocks[i]);
    printf("]}");
}

template <typename Figure>
double medianOf(const std::vector<Run> &runs, Figure figure)
{
    std::vector<double> values;
    for (const Run &run : runs)
        values.push_back(figure(run));
    return values.empty() ? 0 : median(values);
}

long long totalErrors(const std::vector<std::vector<Run>> &runs)
{
    long long errors = 0;
    for (const std::vector<Run> &contender : runs)
        for (const Run &run : contender)
            errors += run.errors;
    return errors;
}

double selfCpuUs(const Run &run)
{
    return run.scans > 0 ? run.selfCpuSeconds / run.scans * 1e6 : 0;
}
double simulatorCpuUs(const Run &run)
{
    return run.scans > 0 ? run.simulatorCpuSeconds / run.scans * 1e6 : 0;
}

// A figure of the simulator's CPU time, or null when its process was not found.
std::string simulatorFigure(double us)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", us);
    return simulatorFound ? text : "null";
}

// The loop with 1 ns slack on a thread started for the run, as the engine's scanner is, the
// calling thread waiting for it: what a second thread costs the same transfers.
Run threadLoopRun(int channels, double seconds)
{
    Run run;
    std::thread loop([&] { run = loopRun(channels, seconds, true); });
    loop.join();
    return run;
}

enum HighestContender {
    ENGINE_THRESHOLD,
    ENGINE_EACH,
    LOOP_LEAST_SLACK,
    LOOP_DEFAULT_SLACK,
    LOOP_IN_THREAD,
    HIGHEST_CONTENDERS
};
const char *const HIGHEST_NAMES[] = {"engine_threshold", "engine_each", "loop_least_slack",
                                     "loop_default_slack", "loop_in_thread"};

void highestRate(int channels, int blocks, double seconds, int threshold)
{
    auto runContender = [&](int contender) {
        switch (contender) {
        case ENGINE_THRESHOLD:
            return engineRun(channels, HIGHEST_RATE, seconds, threshold, false);
        case ENGINE_EACH:
            return engineRun(channels, HIGHEST_RATE, seconds, 1, false);
        case LOOP_LEAST_SLACK:
            return loopRun(channels, seconds, true);
        case LOOP_DEFAULT_SLACK:
            return loopRun(channels, seconds, false);
        default:
            return threadLoopRun(channels, seconds);
        }
    };
    for (int contender = 0; contender < HIGHEST_CONTENDERS; contender++) // warm-up, untimed
        runContender(contender);
    std::vector<std::vector<Run>> runs = runBlocks(HIGHEST_CONTENDERS, blocks, runContender);
    printf("{\"channels\": %d, \"rounds\": %zu, \"round_seconds\": %.2f, \"errors\": %lld, "
           "\"contenders\": {",
           channels, runs[0].size(), seconds, totalErrors(runs));
    for (int contender = 0; contender < HIGHEST_CONTENDERS; contender++) {
        const std::vector<Run> &own = runs[static_cast<size_t>(contender)];
        int overCap = 0;
        double slowest = own.empty() ? 0 : own[0].rate(), fastest = slowest;
        for (const Run &run : own) {
            overCap += run.rate() > HIGHEST_RATE;
            slowest = std::min(slowest, run.rate());
            fastest = std::max(fastest, run.rate());
        }
        printf("%s\"%s\": {\"rate\": %.1f, \"rate_min\": %.1f, \"rate_max\": %.1f, "
               "\"cpu_us\": %.2f, \"self_cpu_us\": %.2f, \"simulator_cpu_us\": %s, "
               "\"wakes_per_s\": %.1f, \"paced_share\": %.4f, \"rounds_above_highest_rate\": %d}",
               contender == 0 ? "" : ", ", HIGHEST_NAMES[contender],
               medianOf(own, [](const Run &r) { return r.rate(); }), slowest, fastest,
               medianOf(own, [](const Run &r) { return r.cpuUsPerScan(); }),
               medianOf(own, selfCpuUs), simulatorFigure(medianOf(own, simulatorCpuUs)).c_str(),
               medianOf(own, [](const Run &r) { return r.wakes / r.seconds; }),
               medianOf(own, [](const Run &r) { return r.pacedSeconds / r.seconds; }), overCap);
    }
    printf("}, \"ratios\": {");
    auto rate = [](const Run &r) { return r.rate(); };
    auto unpacedRate = [](const Run &r) { return r.scans / (r.seconds - r.pacedSeconds); };
    auto cpu = [](const Run &r) { return r.cpuUsPerScan(); };
    const std::vector<Run> &waiting = runs[ENGINE_THRESHOLD];
    const std::vector<Run> &each = runs[ENGINE_EACH];
    const std::vector<Run> &tight = runs[LOOP_LEAST_SLACK];
    const std::vector<Run> &plain = runs[LOOP_DEFAULT_SLACK];
    const std::vector<Run> &threaded = runs[LOOP_IN_THREAD];
    printRatio("rate_threshold_vs_least_slack", waiting, tight, rate);
    printf(", ");
    printRatio("rate_threshold_vs_default_slack", waiting, plain, rate);
    printf(", ");
    printRatio("rate_each_vs_least_slack", each, tight, rate);
    printf(", ");
    printRatio("rate_default_vs_least_slack", plain, tight, rate);
    printf(", ");
    printRatio("rate_thread_vs_least_slack", threaded, tight, rate);
    printf(", ");
    printRatio("rate_threshold_vs_thread", waiting, threaded, rate);
    printf(", ");
    printRatio("unpaced_rate_threshold_vs_least_slack", waiting, tight, unpacedRate);
    printf(", ");
    printRatio("cpu_threshold_vs_least_slack", waiting, tight, cpu);
    printf(", ");
    printRatio("cpu_each_vs_least_slack", each, tight, cpu);
    printf(", ");
    printRatio("cpu_default_vs_least_slack", plain, tight, cpu);
    printf(", ");
    printRatio("cpu_thread_vs_least_slack", threaded, tight, cpu);
    printf(", ");
    printRatio("cpu_threshold_vs_thread", waiting, threaded, cpu);
    printf("}}");
}

// The nearest-rank percentile of one run's values.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(ceil(fraction * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

double p50(const Run &run) { return percentile(run.latenessNs, 0.50); }
double p99(const Run &run) { return percentile(run.latenessNs, 0.99); }

enum LatenessContender { ENGINE, LOOP_TIGHT, LOOP_PLAIN };
const char *const LATENESS_NAMES[] = {"engine", "loop_least_slack", "loop_default_slack"};
const int LATENESS_CHANNELS = 8;

void lateness(double rate, int blocks, double seconds)
{
    std::vector<std::vector<Run>> runs = runBlocks(3, blocks, [&](int contender) {
        if (contender == ENGINE)
            return engineRun(LATENESS_CHANNELS, rate, seconds, 1, true);
        return pacedLoopRun(LATENESS_CHANNELS, rate, seconds, contender == LOOP_TIGHT);
    });
    printf("{\"rate\": %.0f, \"runs\": %zu, \"run_seconds\": %.2f, \"errors\": %lld, "
           "\"contenders\": {",
           rate, runs[0].size(), seconds, totalErrors(runs));
    for (int contender = 0; contender < 3; contender++) {
        const std::vector<Run> &own = runs[static_cast<size_t>(contender)];
        double scans = 0, largest = 0;
        long long skipped = 0;
        for (const Run &run : own) {
            scans += run.scans;
            skipped += run.skipped;
            for (double late : run.latenessNs)
                largest = std::max(largest, late);
        }
        printf("%s\"%s\": {\"scans\": %.0f, \"skipped\": %lld, \"p50_us\": %.2f, "
               "\"p99_us\": %.2f, \"max_us\": %.2f, \"cpu_us\": %.2f}",
               contender == 0 ? "" : ", ", LATENESS_NAMES[contender], scans, skipped,
               medianOf(own, p50) / 1e3, medianOf(own, p99) / 1e3, largest / 1e3,
               medianOf(own, [](const Run &r) { return r.cpuUsPerScan(); }));
    }
    printf("}, \"ratios\": {");
    printRatio("p50_vs_least_slack", runs[ENGINE], runs[LOOP_TIGHT], p50);
    printf(", ");
    printRatio("p99_vs_least_slack", runs[ENGINE], runs[LOOP_TIGHT], p99);
    printf(", ");
    printRatio("p50_vs_default_slack", runs[ENGINE], runs[LOOP_PLAIN], p50);
    printf(", ");
    printRatio("p99_vs_default_slack", runs[ENGINE], runs[LOOP_PLAIN], p99);
    printf("}}");
}

// The one CPU a process may run on, or -1 when it may run on several.
int pinnedCpu(pid_t pid)
{
    cpu_set_t allowed;
    if (sched_getaffinity(pid, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) != 1)
        return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    return -1;
}

// Runs the calling thread on `cpu` for the life of the object.
struct OnCpu {
    cpu_set_t before;
    explicit OnCpu(int cpu)
    {
        sched_getaffinity(0, sizeof before, &before);
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        sched_setaffinity(0, sizeof only, &only);
    }
    ~OnCpu() { sched_setaffinity(0, sizeof before, &before); }
};

// The 1-channel loop on this program's core against the same loop on the simulator's; null
// unless both are pinned, each to a core of its own.
void placement(int blocks, double seconds)
{
    int ownCpu = pinnedCpu(0);
    int simulatorCpu = simulatorFound ? pinnedCpu(simulatorPid) : -1;
    if (ownCpu < 0 || simulatorCpu < 0 || ownCpu == simulatorCpu) {
        printf("null");
        return;
    }
    std::vector<std::vector<Run>> runs = runBlocks(2, blocks, [&](int contender) {
        OnCpu cpu(contender == 0 ? ownCpu : simulatorCpu);
        return loopRun(1, seconds, true);
    });
    auto rate = [](const Run &r) { return r.rate(); };
    printf("{\"own_cpu\": %d, \"simulator_cpu\": %d, \"rounds\": %zu, \"round_seconds\": %.2f, "
           "\"own_core_rate\": %.1f, \"simulator_core_rate\": %.1f, ",
           ownCpu, simulatorCpu, runs[0].size(), seconds, medianOf(runs[0], rate),
           medianOf(runs[1], rate));
    printRatio("rate_simulator_core_vs_own", runs[1], runs[0], rate);
    printf("}");
}

// One contender alone for `scans` scans, for callgrind.
void profileLoop(int channels, long long scans)
{
    Slack slack(true);
    for (long long scan = 0; scan < scans; scan++) {
        for (int channel = 0; channel < channels; channel++)
            kestrova_read_analog(board, channel);
        monotonicNs(); // the loop's clock read, to know when its time is up
    }
}

int profile(const char *contender, int channels, long long scans, int threshold)
{
    if (strcmp(contender, "loop") == 0) {
        profileLoop(channels, scans);
        return 0;
    }
    if (strcmp(contender, "loop-thread") == 0) {
        std::thread loop(profileLoop, channels, scans);
        loop.join();
        return 0;
    }
    bool each = strcmp(contender, "engine-each") == 0;
    if (!each && strcmp(contender, "engine") != 0) {
        fprintf(stderr, "scan_bench: --profile is loop, loop-thread, engine or engine-each\n");
        return 2;
    }
    struct kestrova_scan_options options;
    KESTROVA_SIZED_INIT(options);
    options.analog_mask = channelMask(channels);
    options.rate = HIGHEST_RATE;
    options.stop_after_scans = scans;
    options.ready_threshold = each ? 1 : threshold;
    struct kestrova_scan *scan = nullptr;
    if (kestrova_scan_start_ex(board, &options, &scan) != 0) {
        fprintf(stderr, "scan_bench: kestrova_scan_start_ex: %s\n", kestrova_error_detail());
        return 2;
    }
    struct kestrova_scan_sample samples[READ_BATCH];
    while (kestrova_scan_read_ex(scan, samples, sizeof samples[0], READ_BATCH, READ_TIMEOUT_MS) >=
           0) {
    }
    kestrova_scan_stop(scan, nullptr);
    return 0;
}

const char *textOption(int argc, char **argv, const char *name)
{
    size_t length = strlen(name);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    return nullptr;
}

double option(int argc, char **argv, const char *name, double fallback)
{
    size_t length = strlen(name);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return atof(argv[i] + length + 1);
    return fallback;
}

// A list of numbers, "--NAME=1,8": `fallback` when the option is not given.
std::vector<double> listOption(int argc, char **argv, const char *name,
                               std::vector<double> fallback)
{
    size_t length = strlen(name);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
            std::vector<double> values;
            const char *p = argv[i] + length + 1;
            char *end;
            for (double value = strtod(p, &end); end != p; value = strtod(p, &end)) {
                values.push_back(value);
                p = *end == ',' ? end + 1 : end;
            }
            return values;
        }
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = static_cast<int>(option(argc, argv, "--rounds", 40));
    double roundSeconds = option(argc, argv, "--round-seconds", 0.5);
    int threshold = static_cast<int>(option(argc, argv, "--threshold", 64));
    int latenessRuns = static_cast<int>(option(argc, argv, "--lateness-runs", 20));
    double latenessSeconds = option(argc, argv, "--lateness-seconds", 2);
    std::vector<double> channelCounts = listOption(argc, argv, "--channels", {1, 8});
    std::vector<double> rates = listOption(argc, argv, "--rates", {50, 100, 200});
    for (double channels : channelCounts)
        if (!(channels >= 1 && channels <= KESTROVA_SCAN_CHANNELS)) {
            fprintf(stderr, "scan_bench: --channels takes counts from 1 to %d\n",
                    KESTROVA_SCAN_CHANNELS);
            return 2;
        }
    if (kestrova_open(nullptr, &board) != 0) {
        fprintf(stderr, "scan_bench: no board (%s); run it under kestrova-sim\n",
                kestrova_error_detail());
        return 2;
    }
    if (const char *contender = textOption(argc, argv, "--profile")) {
        int result =
            profile(contender, static_cast<int>(channelCounts[0]),
                    static_cast<long long>(option(argc, argv, "--scans", 1000)), threshold);
        kestrova_close(board);
        return result;
    }
    findSimulator();
    printf("{\"simulator_cpu\": %s, \"threshold\": %d, \"highest_rate\": %.0f, \"highest\": [",
           simulatorFound ? "true" : "false", threshold, HIGHEST_RATE);
    for (size_t i = 0; i < channelCounts.size(); i++) {
        printf(i == 0 ? "" : ", ");
        highestRate(static_cast<int>(channelCounts[i]), std::max(1, rounds / 2), roundSeconds,
                    threshold);
        fflush(stdout);
    }
    printf("], \"placement\": ");
    placement(std::max(1, rounds / 8), roundSeconds);
    printf(", \"lateness_channels\": %d, \"lateness\": [", LATENESS_CHANNELS);
    for (size_t i = 0; i < rates.size(); i++) {
        printf(i == 0 ? "" : ", ");
        lateness(rates[i], std::max(1, latenessRuns / 2), latenessSeconds);
        fflush(stdout);
    }
    printf("]}\n");
    kestrova_close(board);
    return 0;
}
