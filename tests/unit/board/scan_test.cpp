// The scan engine on the in-memory libusb stand-in: its configuration checks, the values and
// requests of each scan, slot accounting (every slot a sample, a skipped slot or a dropped
// scan), a full ring, stopping, a transfer failing mid-scan, and a board lost with and
// without reconnection; then the engine's own run: its limits, end times, timing report,
// clock anchors, readiness handle and sized structs, handles that outlive their scan, and
// the threads around a reader (cancelled, or waiting while another thread stops the scan).
// Nothing here is timed, beyond generous bounds that tell a hang or a busy loop from work:
// the checks are on counts, slots and flags.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_board.h"
#include "run_with_deadline.h"
#include "standin_fixture.h"
#include "usb_standin.h"

namespace {

const int READ_ANALOG = 6;
const int READ_PORT = 11;

int analogOf(int channel) { return 0x10 + 0x20 * channel; } // the board model's power-on reading

struct kestrova_scan_config makeConfig(unsigned analog, unsigned ports, double rate, int ring = 0,
                                       int reconnect = 0)
{
    struct kestrova_scan_config config;
    config.analog_mask = analog;
    config.port_mask = ports;
    config.rate = rate;
    config.ring_scans = ring;
    config.reconnect = reconnect;
    return config;
}

long long slotsRun(const struct kestrova_scan_stats &stats, double rate)
{
    return llround(stats.elapsed_s * rate);
}

struct kestrova_scan_options makeOptions(unsigned analog, unsigned ports, double rate)
{
    struct kestrova_scan_options options;
    KESTROVA_SIZED_INIT(options);
    options.analog_mask = analog;
    options.port_mask = ports;
    options.rate = rate;
    return options;
}

struct kestrova_scan_report reportOf(struct kestrova_scan *scan)
{
    struct kestrova_scan_report now;
    KESTROVA_SIZED_INIT(now);
    EXPECT_EQ(kestrova_scan_get_report(scan, &now), 0) << kestrova_error_detail();
    return now;
}

void expectEverySlotAccounted(const struct kestrova_scan_report &report)
{
    EXPECT_EQ(report.scans + report.skipped + report.dropped, report.slots)
        << report.scans << " scans, " << report.skipped << " skipped, " << report.dropped
        << " dropped";
}

class ScanTest : public StandinBoardTest {
  protected:
    void SetUp() override
    {
        StandinBoardTest::SetUp();
        deviceIndex = addBoard("KD-0001");
        ASSERT_EQ(kestrova_open("KD-0001", &board), 0) << kestrova_error_detail();
    }

    void TearDown() override
    {
        standinSetTransferDelayMicros(0);
        kestrova_close(board);
        expectAllClosed();
    }

    struct kestrova_scan *start(const struct kestrova_scan_config &config)
    {
        struct kestrova_scan *scan = nullptr;
        EXPECT_EQ(kestrova_scan_start(board, &config, &scan), 0) << kestrova_error_detail();
        return scan;
    }

    // Reads until `count` samples have come (or the scan ended), appending them to `into`.
    int readAtLeast(struct kestrova_scan *scan, size_t count, std::vector<kestrova_sample> &into)
    {
        struct kestrova_sample block[16];
        while (into.size() < count) {
            int n = kestrova_scan_read(scan, block, 16, -1);
            if (n < 0)
                return n;
            into.insert(into.end(), block, block + n);
        }
        return 0;
    }

    struct kestrova_scan_stats stats(struct kestrova_scan *scan)
    {
        struct kestrova_scan_stats now;
        EXPECT_EQ(kestrova_scan_get_stats(scan, &now), 0);
        return now;
    }

    struct kestrova_scan *startEx(const struct kestrova_scan_options &options)
    {
        struct kestrova_scan *scan = nullptr;
        EXPECT_EQ(kestrova_scan_start_ex(board, &options, &scan), 0) << kestrova_error_detail();
        return scan;
    }

    // Reads with kestrova_scan_read_ex until the scan has ended, appending to `into`. Returns
    // the end's result, or 0 when no sample came for 10 s or no end within 20 s (the longest
    // scan here takes about 10 s).
    int readToEnd(struct kestrova_scan *scan, std::vector<kestrova_scan_sample> &into)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct kestrova_scan_sample block[16];
        while (std::chrono::steady_clock::now() < deadline) {
            int n = kestrova_scan_read_ex(scan, block, sizeof block[0], 16, 10000);
            if (n <= 0)
                return n;
            into.insert(into.end(), block, block + n);
        }
        return 0;
    }

    // Waits (up to 10 s) until the scan has ended by itself, without reading a sample.
    struct kestrova_scan_report awaitEnd(struct kestrova_scan *scan)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct kestrova_scan_report now = reportOf(scan);
        while (!now.ended && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            now = reportOf(scan);
        }
        EXPECT_TRUE(now.ended) << "the scan did not end within 10 s";
        return now;
    }

    int deviceIndex = -1;
    struct kestrova_board *board = nullptr;
};

struct ConfigCase {
    const char *name;
    unsigned analog;
    unsigned ports;
    double rate;
    int ring;
    int result;
};

const ConfigCase configCases[] = {
    {"rate_0_09", 1, 0, 0.09, 0, KESTROVA_ERROR_INVALID_ARGUMENT},
    {"rate_0_1", 1, 0, 0.1, 0, 0},
    {"rate_10000", 1, 0, 10000, 0, 0},
    {"rate_10001", 1, 0, 10001, 0, KESTROVA_ERROR_INVALID_ARGUMENT},
    {"rate_nan", 1, 0, NAN, 0, KESTROVA_ERROR_INVALID_ARGUMENT},
    {"rate_infinite", 1, 0, INFINITY, 0, KESTROVA_ERROR_INVALID_ARGUMENT},
    {"rate_0", 1, 0, 0, 0, KESTROVA_ERROR_INVALID_ARGUMENT},
    {"no_channel_no_port", 0, 0, 100, 0, KESTROVA_ERROR_INVALID_ARGUMENT},
    {"ports_only", 0, 0xF, 100, 0, 0},
    {"channel_8", 0x100, 0, 100, 0, KESTROVA_ERROR_INVALID_ARGUMENT},
    {"port_e", 0, 0x10, 100, 0, KESTROVA_ERROR_INVALID_ARGUMENT},
    {"ring_negative", 1, 0, 100, -1, KESTROVA_ERROR_INVALID_ARGUMENT},
    {"ring_1", 1, 0, 100, 1, 0},
};

void PrintTo(const ConfigCase &c, std::ostream *out) { *out << c.name; }

class ScanConfigTest : public ScanTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ScanConfigTest, IsCheckedBeforeAnythingIsSent)
{
    const ConfigCase &c = GetParam();
    struct kestrova_scan_config config = makeConfig(c.analog, c.ports, c.rate, c.ring);
    struct kestrova_scan *scan = reinterpret_cast<struct kestrova_scan *>(&config);
    ASSERT_EQ(kestrova_scan_start(board, &config, &scan), c.result) << kestrova_error_detail();
    if (c.result != 0) {
        EXPECT_EQ(scan, nullptr);
        EXPECT_TRUE(standinRequests().empty());
        return;
    }
    ASSERT_NE(scan, nullptr);
    struct kestrova_sample sample;
    EXPECT_EQ(kestrova_scan_read(scan, &sample, 1, -1), 1);
    // Slot 0 is due at once; at 10000 Hz a busy machine may skip it, and says so.
    EXPECT_EQ(sample.slot > 0, (sample.flags & KESTROVA_SAMPLE_AFTER_GAP) != 0);
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanConfigTest, ::testing::ValuesIn(configCases),
                         [](const ::testing::TestParamInfo<ConfigCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(ScanTest, BadArgumentsAreRefused)
{
    struct kestrova_scan_config config = makeConfig(1, 0, 100);
    struct kestrova_scan *scan = nullptr;
    EXPECT_EQ(kestrova_scan_start(board, nullptr, &scan), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_start(board, &config, nullptr), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_start(nullptr, &config, &scan), KESTROVA_ERROR_INVALID_ARGUMENT);
    struct kestrova_board *closed = nullptr;
    ASSERT_EQ(kestrova_open(nullptr, &closed), 0);
    kestrova_close(closed);
    if (closed != board) {
        EXPECT_EQ(kestrova_scan_start(closed, &config, &scan), KESTROVA_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(scan, nullptr);
    }
    EXPECT_TRUE(standinRequests().empty());

    scan = start(config);
    struct kestrova_sample sample;
    EXPECT_EQ(kestrova_scan_read(scan, nullptr, 1, 0), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_read(scan, &sample, 0, 0), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_read(scan, &sample, 1, -2), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_read(nullptr, &sample, 1, 0), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_get_stats(scan, nullptr), KESTROVA_ERROR_INVALID_ARGUMENT);
    struct kestrova_scan_stats counters;
    EXPECT_EQ(kestrova_scan_get_stats(nullptr, &counters), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_stop(nullptr, nullptr), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

// Analog channels 0 and 2, ports B and C: only those are requested, in that order, and the
// rest of each sample is zero; a port set before and during the scan reads back.
TEST_F(ScanTest, EachScanReadsTheChosenInputsInOrder)
{
    ASSERT_EQ(kestrova_set_port(board, 1, 0x5A), 0x5A);
    size_t before = standinRequests().size();
    struct kestrova_scan *scan = start(makeConfig(0x5, 0x6, 1000));
    std::vector<kestrova_sample> samples;
    ASSERT_EQ(readAtLeast(scan, 20, samples), 0);
    EXPECT_EQ(kestrova_set_port(board, 2, 0x33), 0x33); // between the scanner's transfers
    size_t firstAfterSet = samples.size() + 1; // the scan in flight may still read the old value
    ASSERT_EQ(readAtLeast(scan, firstAfterSet + 20, samples), 0);
    struct kestrova_scan_stats final;
    ASSERT_EQ(kestrova_scan_stop(scan, &final), 0);

    for (size_t i = 0; i < samples.size(); i++) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const kestrova_sample &s = samples[i];
        EXPECT_EQ(s.analog[0], analogOf(0));
        EXPECT_EQ(s.analog[2], analogOf(2));
        for (int c : {1, 3, 4, 5, 6, 7})
            EXPECT_EQ(s.analog[c], 0) << "channel " << c;
        EXPECT_EQ(s.ports[0], 0);
        EXPECT_EQ(s.ports[1], 0x5A);
        if (i >= firstAfterSet) {
            EXPECT_EQ(s.ports[2], 0x33);
        }
        EXPECT_EQ(s.ports[3], 0);
    }

    // Every scan is the same four requests; the one set_port sits between two scans' requests
    // or inside one, and nothing else was sent.
    std::vector<StandinRequest> sent = standinRequests();
    const int expected[4][2] = {{READ_ANALOG, 0}, {READ_ANALOG, 2}, {READ_PORT, 1}, {READ_PORT, 2}};
    size_t k = 0;
    int sets = 0;
    for (size_t i = before; i < sent.size(); i++) {
        if (sent[i].request == 1) { // set_port
            sets++;
            continue;
        }
        EXPECT_EQ(sent[i].request, expected[k % 4][0]) << "request " << i;
        EXPECT_EQ(sent[i].value, expected[k % 4][1]) << "request " << i;
        k++;
    }
    EXPECT_EQ(sets, 1);
    EXPECT_EQ(k % 4, 0u) << "a scan was left unfinished by the stop";
    EXPECT_EQ(static_cast<long long>(k / 4), final.scans + final.dropped);
}

// Slow transfers at a fast rate: slots are skipped. The samples' slots and times rise, no
// sample starts before its slot, the flags say exactly which follow a gap and which are late,
// and the skipped count is exactly the slots missing between the samples. The board is
// unplugged at the end, so that the scan ends and every sample can be read.
TEST_F(ScanTest, SkippedSlotsAreCountedAndFlaggedNeverCaughtUp)
{
    const double rate = 1000;
    const long long periodNs = 1000000;
    standinSetTransferDelayMicros(300); // eight of them: more than two periods per scan
    struct kestrova_scan *scan = start(makeConfig(0xFF, 0, rate, 100000));
    std::vector<kestrova_sample> samples;
    ASSERT_EQ(readAtLeast(scan, 40, samples), 0);
    standinUnplug(deviceIndex);
    ASSERT_EQ(readAtLeast(scan, 1000000, samples), KESTROVA_ERROR_DISCONNECTED);
    struct kestrova_scan_stats final;
    ASSERT_EQ(kestrova_scan_stop(scan, &final), 0);

    EXPECT_EQ(final.dropped, 0);
    EXPECT_EQ(final.unread, 0);
    EXPECT_EQ(final.scans, static_cast<long long>(samples.size()));
    long long missing = samples[0].slot;
    long long flaggedGap = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const kestrova_sample &s = samples[i];
        long long previous = i == 0 ? -1 : samples[i - 1].slot;
        EXPECT_GT(s.slot, previous);
        if (i > 0) {
            EXPECT_GT(s.time_ns, samples[i - 1].time_ns);
            missing += s.slot - previous - 1;
        }
        long long late = s.time_ns - s.slot * periodNs;
        EXPECT_GE(late, 0) << "started before its slot";
        EXPECT_LT(late, periodNs) << "started after the next slot was due: a catch-up";
        EXPECT_LE(late, final.max_late_ns);
        EXPECT_EQ((s.flags & KESTROVA_SAMPLE_LATE) != 0, late > periodNs / 2);
        EXPECT_EQ((s.flags & KESTROVA_SAMPLE_AFTER_GAP) != 0, s.slot > previous + 1);
        if (s.flags & KESTROVA_SAMPLE_AFTER_GAP)
            flaggedGap++;
        EXPECT_EQ(s.analog[7], analogOf(7));
    }
    // The slots after the last sample: the one that failed on the unplugged board and any
    // skipped just before it.
    long long trailing = slotsRun(final, rate) - 1 - samples.back().slot;
    EXPECT_GE(trailing, 1);
    EXPECT_GT(final.skipped, 0);
    EXPECT_EQ(final.skipped, missing + trailing);
    EXPECT_EQ(final.gaps, flaggedGap);
    EXPECT_EQ(final.scans + final.skipped + final.dropped, slotsRun(final, rate));
    EXPECT_NEAR(final.achieved_rate, (final.scans + final.dropped) / final.elapsed_s, 1e-6);
}

// A reader that stops reading: the ring fills, the scans after it are dropped and counted,
// and the samples in the ring are the first ones, not overwritten by later ones.
TEST_F(ScanTest, AFullRingDropsNewScansAndKeepsTheOldOnes)
{
    const double rate = 200;
    const int ring = 3;
    struct kestrova_scan *scan = start(makeConfig(0x1, 0x1, rate, ring));
    // Waits for drops rather than for a number of slots: on a busy machine some of those
    // slots are skipped instead.
    struct kestrova_scan_stats seen = stats(scan);
    while (seen.dropped < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = stats(scan);
    }
    EXPECT_EQ(seen.scans, ring);
    EXPECT_EQ(seen.unread, ring);
    struct kestrova_sample samples[10];
    ASSERT_EQ(kestrova_scan_read(scan, samples, 10, 0), ring); // the ring was full: all of it
    // Taken before the first drop, when at most seen.skipped slots had been skipped; an
    // overwritten ring would hold the last slots run instead.
    for (int i = 0; i < ring; i++) {
        EXPECT_LE(samples[i].slot, i + seen.skipped) << "sample " << i;
        EXPECT_TRUE(i == 0 || samples[i].slot > samples[i - 1].slot);
    }
    EXPECT_LT(samples[ring - 1].slot, slotsRun(seen, rate) - seen.dropped);

    struct kestrova_scan_stats final;
    ASSERT_EQ(kestrova_scan_stop(scan, &final), 0);
    EXPECT_GE(final.dropped, 5);
    EXPECT_EQ(final.scans, ring + final.unread);
    EXPECT_EQ(final.scans + final.skipped + final.dropped, slotsRun(final, rate));
    EXPECT_GT(final.achieved_rate, 0);
}

// A stop during a scan of slow transfers ends it after the transfer in flight: the scan is
// left unfinished and not counted.
TEST_F(ScanTest, StopEndsTheScanAfterTheTransferInFlight)
{
    standinSetTransferDelayMicros(100 * 1000);
    struct kestrova_scan *scan = start(makeConfig(0xFF, 0, 0.1));
    while (standinRequests().empty())
        std::this_thread::yield();
    struct kestrova_scan_stats final;
    ASSERT_EQ(kestrova_scan_stop(scan, &final), 0);
    EXPECT_LT(standinRequests().size(), 8u);
    EXPECT_EQ(final.scans, 0);
    EXPECT_EQ(final.scans + final.skipped + final.dropped, 0);
    EXPECT_EQ(final.elapsed_s, 0);
}

// At 0.1 Hz the scanner sleeps 10 s between scans; a stop wakes it at once. In a child with a
// deadline of 5 s, so that a stop that waits for the next slot fails instead of hanging.
int stopWhileAsleep()
{
    struct kestrova_board *board = nullptr;
    if (kestrova_open(nullptr, &board) != 0)
        return 10;
    struct kestrova_scan_config config = makeConfig(0x1, 0, 0.1);
    struct kestrova_scan *scan = nullptr;
    if (kestrova_scan_start(board, &config, &scan) != 0)
        return 11;
    struct kestrova_sample sample;
    if (kestrova_scan_read(scan, &sample, 1, -1) != 1)
        return 12;
    struct kestrova_scan_stats final;
    if (kestrova_scan_stop(scan, &final) != 0 || final.scans != 1)
        return 13;
    kestrova_close(board);
    return 0;
}

TEST_F(ScanTest, StopWakesASleepingScannerAtOnce)
{
    EXPECT_EQ(runWithDeadline(stopWhileAsleep, 5), 0);
}

// A transfer that fails in the middle of a scan skips its slot and the scan goes on: no
// sample holds a failed scan's values, the next one follows a gap, the failure is the last
// error and every slot is still accounted for.
TEST_F(ScanTest, ATransferFailureSkipsItsSlotAndTheScanGoesOn)
{
    const double rate = 200;
    for (const FaultCase &c : faultCases) {
        SCOPED_TRACE(c.label);
        struct kestrova_scan *scan = start(makeConfig(0x4, 0x1, rate));
        std::vector<kestrova_sample> samples;
        ASSERT_EQ(readAtLeast(scan, 5, samples), 0);
        standinSetTransferFault(deviceIndex, c.fault);
        while (stats(scan).last_error == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a few more slots fail
        standinSetTransferFault(deviceIndex, TransferFault::None);
        ASSERT_EQ(readAtLeast(scan, samples.size() + 20, samples), 0);

        struct kestrova_scan_stats final;
        ASSERT_EQ(kestrova_scan_stop(scan, &final), 0);
        EXPECT_EQ(final.last_error, c.error);
        EXPECT_GE(final.skipped, 1);
        EXPECT_GE(final.gaps, 1);
        EXPECT_EQ(final.scans + final.skipped + final.dropped, slotsRun(final, rate));
        bool gapSeen = false;
        for (size_t i = 0; i < samples.size(); i++) {
            EXPECT_EQ(samples[i].analog[2], analogOf(2)) << "sample " << i;
            if (i == 0)
                continue;
            bool afterGap = (samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0;
            EXPECT_EQ(afterGap, samples[i].slot > samples[i - 1].slot + 1) << "sample " << i;
            gapSeen = gapSeen || afterGap;
        }
        EXPECT_TRUE(gapSeen);
        EXPECT_EQ(standinCounts().openNow, 1); // the user's handle, nothing else
    }
}

// A child made by fork() holds a copy of the scan without its scanner thread: it cannot read
// from it or end it, and stopping it frees the copy at once (a finalizer in the child must
// not hang) with every counter 0 and the child's copy of the readiness descriptor closed; the
// parent's scan goes on.
struct kestrova_scan *scanOfTheParent = nullptr;
int readyOfTheParent = -1;

int useTheParentsScan()
{
    struct kestrova_sample sample;
    struct kestrova_scan_sample sampleEx;
    struct kestrova_scan_stats counts;
    struct kestrova_scan_report report;
    KESTROVA_SIZED_INIT(report);
    struct kestrova_clock_anchor anchor;
    KESTROVA_SIZED_INIT(anchor);
    if (kestrova_scan_read(scanOfTheParent, &sample, 1, 100) != KESTROVA_ERROR_INVALID_ARGUMENT)
        return 10;
    if (kestrova_scan_get_stats(scanOfTheParent, &counts) != KESTROVA_ERROR_INVALID_ARGUMENT)
        return 11;
    if (kestrova_scan_read_ex(scanOfTheParent, &sampleEx, sizeof sampleEx, 1, 100) !=
            KESTROVA_ERROR_INVALID_ARGUMENT ||
        kestrova_scan_get_report(scanOfTheParent, &report) != KESTROVA_ERROR_INVALID_ARGUMENT ||
        kestrova_scan_get_anchor(scanOfTheParent, 0, &anchor) != KESTROVA_ERROR_INVALID_ARGUMENT ||
        kestrova_scan_end(scanOfTheParent) != KESTROVA_ERROR_INVALID_ARGUMENT ||
        kestrova_scan_ready_handle(scanOfTheParent) != -1)
        return 12;
    memset(&counts, 0xAB, sizeof counts);
    if (kestrova_scan_stop(scanOfTheParent, &counts) != 0)
        return 13;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&counts);
    if (!std::all_of(bytes, bytes + sizeof counts, [](unsigned char byte) { return byte == 0; }))
        return 14;
    if (fcntl(readyOfTheParent, F_GETFD) != -1 || errno != EBADF)
        return 15;
    return 0;
}

TEST_F(ScanTest, AForkedChildCannotReadTheParentsScanAndStopsItsCopyAtOnce)
{
    const double rate = 200;
    scanOfTheParent = start(makeConfig(0x4, 0, rate));
    readyOfTheParent = static_cast<int>(kestrova_scan_ready_handle(scanOfTheParent));
    std::vector<kestrova_sample> samples;
    ASSERT_EQ(readAtLeast(scanOfTheParent, 5, samples), 0);
    EXPECT_EQ(runWithDeadline(useTheParentsScan, 5), 0);
    ASSERT_EQ(readAtLeast(scanOfTheParent, samples.size() + 5, samples), 0);
    EXPECT_EQ(reportOf(scanOfTheParent).ended, 0); // the child's end was not the parent's
    EXPECT_NE(fcntl(readyOfTheParent, F_GETFD), -1); // nor its close the parent's
    struct kestrova_scan_stats final;
    ASSERT_EQ(kestrova_scan_stop(scanOfTheParent, &final), 0);
    EXPECT_EQ(final.scans + final.skipped + final.dropped, slotsRun(final, rate));
}

// Unplugged without reconnection: the scan ends, and kestrova_scan_read hands out every
// sample taken before it returns KESTROVA_ERROR_DISCONNECTED.
TEST_F(ScanTest, ALostBoardEndsTheScanAfterEverySampleIsRead)
{
    struct kestrova_scan *scan = start(makeConfig(0xFF, 0x3, 500));
    while (stats(scan).scans < 10)
        std::this_thread::yield();
    standinUnplug(deviceIndex);
    struct kestrova_scan_stats seen = stats(scan);
    while (seen.last_error == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen = stats(scan);
    }
    EXPECT_EQ(seen.last_error, KESTROVA_ERROR_DISCONNECTED);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // nothing more comes
    EXPECT_EQ(stats(scan).scans, seen.scans);

    std::vector<kestrova_sample> samples;
    struct kestrova_sample block[4];
    int n;
    while ((n = kestrova_scan_read(scan, block, 4, -1)) > 0)
        samples.insert(samples.end(), block, block + n);
    EXPECT_EQ(n, KESTROVA_ERROR_DISCONNECTED);
    EXPECT_EQ(static_cast<long long>(samples.size()), seen.scans);
    for (size_t i = 0; i < samples.size(); i++)
        EXPECT_EQ(samples[i].analog[3], analogOf(3)) << "sample " << i;
    EXPECT_EQ(kestrova_scan_read(scan, block, 4, 0), KESTROVA_ERROR_DISCONNECTED); // and again

    struct kestrova_scan_stats final;
    ASSERT_EQ(kestrova_scan_stop(scan, &final), 0);
    EXPECT_EQ(final.unread, 0);
    EXPECT_EQ(final.last_error, KESTROVA_ERROR_DISCONNECTED);
    EXPECT_EQ(final.scans + final.skipped + final.dropped, slotsRun(final, 500));
    EXPECT_EQ(standinCounts().openNow, 1); // the user's handle, nothing else
}

// Unplugged with reconnection: the scanner opens the same serial number again when the board
// is back and goes on, the first sample after the gap flagged; the user's handle stays as it
// was, and the scanner's own is closed at the stop.
TEST_F(ScanTest, WithReconnectTheScanGoesOnAfterTheGap)
{
    const double rate = 200;
    struct kestrova_scan *scan = start(makeConfig(0x4, 0x1, rate, 0, 1));
    std::vector<kestrova_sample> samples;
    ASSERT_EQ(readAtLeast(scan, 5, samples), 0);
    standinUnplug(deviceIndex);
    while (stats(scan).last_error == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a reconnection or two fail
    standinReplug(deviceIndex);

    size_t beforeGap = samples.size();
    ASSERT_EQ(readAtLeast(scan, beforeGap + 200, samples), 0); // up to the gap, then 5 more
    // The unplugging left the largest jump in slots; a busy machine may leave smaller ones
    // before or after it. Nothing is dropped here (the ring holds 10 s), so a sample is
    // flagged exactly when slots were skipped before it.
    size_t flagged = 0;
    long long largestJump = 0;
    for (size_t i = 1; i < samples.size(); i++) {
        long long jump = samples[i].slot - samples[i - 1].slot;
        EXPECT_GT(jump, 0) << "sample " << i;
        EXPECT_EQ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0, jump > 1) << "sample " << i;
        if (jump > largestJump) {
            largestJump = jump;
            flagged = i;
        }
    }
    ASSERT_LT(flagged + 5, samples.size());
    // 300 ms unplugged at 200 Hz: far more than one slot missing before the flagged sample.
    EXPECT_GT(largestJump, 10);
    for (size_t i = flagged; i < samples.size(); i++)
        EXPECT_EQ(samples[i].analog[2], analogOf(2)) << "sample " << i;
    EXPECT_EQ(kestrova_read_analog(board, 2), KESTROVA_ERROR_DISCONNECTED);
    EXPECT_EQ(standinCounts().openNow, 2);

    struct kestrova_scan_stats final;
    ASSERT_EQ(kestrova_scan_stop(scan, &final), 0);
    // The loss, or a reconnection that found no board yet.
    EXPECT_TRUE(final.last_error == KESTROVA_ERROR_DISCONNECTED ||
                final.last_error == KESTROVA_ERROR_NOT_FOUND)
        << final.last_error;
    EXPECT_EQ(final.dropped, 0);
    EXPECT_GE(final.gaps, 1);
    EXPECT_GE(final.skipped, largestJump - 1);
    EXPECT_EQ(final.scans + final.skipped + final.dropped, slotsRun(final, rate));
    EXPECT_EQ(standinCounts().openNow, 1); // the scanner closed the board it opened
}

// ---- The engine's own run: limits, end times, timing, anchors, readiness --------------

// A scan that ends by itself at its limit: read_ex hands out every sample, then
// KESTROVA_ERROR_SCAN_ENDED, and the report counts exactly the slots of the limit. The
// duration cases are slot k run while k / rate < seconds.
struct LimitCase {
    const char *name;
    double rate;
    long long stopAfterSlots;
    long long stopAfterScans;
    double stopAfterSeconds;
    long long slots; // the slots run; -1 where the scan limit ends the scan
    long long scans; // the scans taken; -1 where a slot limit ends the scan
};

void PrintTo(const LimitCase &c, std::ostream *out) { *out << c.name; }

const LimitCase limitCases[] = {
    {"slots_20", 1000, 20, 0, 0, 20, -1},
    {"scans_15", 1000, 0, 15, 0, -1, 15},
    {"slots_before_scans", 1000, 5, 100, 0, 5, -1},
    {"scans_before_slots", 1000, 1000, 10, 0, -1, 10},
    {"slots_before_seconds", 1000, 7, 0, 10, 7, -1},
    {"seconds_before_slots", 1000, 1000, 0, 0.003, 3, -1},
    {"seconds_0_3_at_1000", 1000, 0, 0, 0.3, 300, -1},
    {"seconds_0_003_at_1000", 1000, 0, 0, 0.003, 3, -1},
    {"seconds_0_0025_at_2000", 2000, 0, 0, 0.0025, 5, -1},
    {"seconds_0_001_at_1000", 1000, 0, 0, 0.001, 1, -1},
    {"seconds_0_0015_at_1000", 1000, 0, 0, 0.0015, 2, -1},
    {"seconds_0_5_at_0_1", 0.1, 0, 0, 0.5, 1, -1},
    {"seconds_0_001_at_3000", 3000, 0, 0, 0.001, 3, -1},
};

class ScanLimitTest : public ScanTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ScanLimitTest, EndsTheScanByItselfAfterExactlyItsSlots)
{
    const LimitCase &c = GetParam();
    struct kestrova_scan_options options = makeOptions(0x1, 0, c.rate);
    options.stop_after_slots = c.stopAfterSlots;
    options.stop_after_scans = c.stopAfterScans;
    options.stop_after_s = c.stopAfterSeconds;
    size_t before = standinRequests().size();
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    std::vector<kestrova_scan_sample> samples;
    ASSERT_EQ(readToEnd(scan, samples), KESTROVA_ERROR_SCAN_ENDED);
    struct kestrova_scan_sample more;
    EXPECT_EQ(kestrova_scan_read_ex(scan, &more, sizeof more, 1, 0), KESTROVA_ERROR_SCAN_ENDED);

    struct kestrova_scan_report r = reportOf(scan);
    EXPECT_EQ(r.ended, 1);
    EXPECT_EQ(r.end_error, 0);
    EXPECT_EQ(r.unread, 0);
    expectEverySlotAccounted(r);
    EXPECT_EQ(r.scans, static_cast<long long>(samples.size()));
    if (c.slots >= 0) {
        EXPECT_EQ(r.slots, c.slots);
    }
    if (c.scans >= 0) {
        ASSERT_EQ(r.scans, c.scans);
        EXPECT_EQ(r.slots, samples.back().slot + 1) << "slots ran after the last scan needed";
    }
    EXPECT_DOUBLE_EQ(r.elapsed_s, static_cast<double>(r.slots) / c.rate);
    for (size_t i = 0; i < samples.size(); i++) {
        EXPECT_LT(samples[i].slot, r.slots) << "sample " << i;
        EXPECT_TRUE(i == 0 || samples[i].slot > samples[i - 1].slot) << "sample " << i;
    }
    // One request per scan, none after the end.
    EXPECT_EQ(static_cast<long long>(standinRequests().size() - before), r.scans + r.dropped);
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanLimitTest, ::testing::ValuesIn(limitCases),
                         [](const ::testing::TestParamInfo<LimitCase> &info) {
                             return std::string(info.param.name);
                         });

// 0.2 s at 1000 Hz is 200 slots, however many of them are skipped or dropped: nobody reads
// until the end, so a small ring drops scans, and slow transfers skip slots.
struct BusyCase {
    const char *name;
    unsigned analog;
    int ring;
    int delayMicros;
};

void PrintTo(const BusyCase &c, std::ostream *out) { *out << c.name; }

const BusyCase busyCases[] = {
    {"drops_into_a_ring_of_2", 0x1, 2, 0},
    {"skips_behind_slow_transfers", 0xFF, 0, 300}, // eight of them: over two periods a scan
};

class ScanBusyDurationTest : public ScanTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(ScanBusyDurationTest, CountsEverySlotOfTheDuration)
{
    const BusyCase &c = GetParam();
    standinSetTransferDelayMicros(c.delayMicros);
    struct kestrova_scan_options options = makeOptions(c.analog, 0, 1000);
    options.ring_scans = c.ring;
    options.stop_after_s = 0.2;
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    struct kestrova_scan_report r = awaitEnd(scan);
    std::vector<kestrova_scan_sample> samples;
    ASSERT_EQ(readToEnd(scan, samples), KESTROVA_ERROR_SCAN_ENDED);

    EXPECT_EQ(r.slots, 200);
    expectEverySlotAccounted(r);
    EXPECT_EQ(r.scans, static_cast<long long>(samples.size()));
    if (c.ring > 0) {
        EXPECT_EQ(r.scans, c.ring); // the first ones, never overwritten
        EXPECT_GT(r.dropped, 0);
    } else {
        EXPECT_GT(r.skipped, 0);
        EXPECT_EQ(r.dropped, 0);
    }
    long long flagged = 0;
    for (size_t i = 1; i < samples.size(); i++) {
        bool afterGap = (samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0;
        EXPECT_EQ(afterGap, samples[i].slot > samples[i - 1].slot + 1) << "sample " << i;
        flagged += afterGap;
    }
    if (!samples.empty() && (samples[0].flags & KESTROVA_SAMPLE_AFTER_GAP))
        flagged++;
    EXPECT_EQ(r.gaps, flagged);
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanBusyDurationTest, ::testing::ValuesIn(busyCases),
                         [](const ::testing::TestParamInfo<BusyCase> &info) {
                             return std::string(info.param.name);
                         });

// Without reconnection, a board lost during a duration ends the scan with the slots run up to
// the loss: the slot whose transfer failed is not one of them. At 2 Hz the board goes while
// the scanner sleeps after slot 0, so slot 1 is the one that fails.
TEST_F(ScanTest, ABoardLostDuringADurationEndsItWithTheSlotsRunUpToTheLoss)
{
    struct kestrova_scan_options options = makeOptions(0xFF, 0x3, 2);
    options.stop_after_s = 10;
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    std::vector<kestrova_scan_sample> samples(1);
    ASSERT_EQ(kestrova_scan_read_ex(scan, samples.data(), sizeof samples[0], 1, 5000), 1);
    standinUnplug(deviceIndex);
    EXPECT_EQ(readToEnd(scan, samples), KESTROVA_ERROR_DISCONNECTED);

    struct kestrova_scan_report r = reportOf(scan);
    EXPECT_EQ(r.ended, 1);
    EXPECT_EQ(r.end_error, KESTROVA_ERROR_DISCONNECTED);
    EXPECT_EQ(r.last_error, KESTROVA_ERROR_DISCONNECTED);
    EXPECT_EQ(r.slots, samples.back().slot + 1);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.scans, static_cast<long long>(samples.size()));
    expectEverySlotAccounted(r);
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

// With reconnection, a duration that ends while the board is away ends the scan on time:
// every slot of the duration is run, the ones away counted skipped.
TEST_F(ScanTest, WithReconnectADurationEndsOnTimeWhileTheBoardIsAway)
{
    const double rate = 200;
    struct kestrova_scan_options options = makeOptions(0x4, 0x1, rate);
    options.reconnect = 1;
    options.stop_after_s = 0.5;
    const auto started = std::chrono::steady_clock::now();
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    std::vector<kestrova_scan_sample> samples(5);
    for (size_t taken = 0; taken < samples.size();) {
        int n = kestrova_scan_read_ex(scan, &samples[taken], sizeof samples[0],
                                      static_cast<int>(samples.size() - taken), 5000);
        ASSERT_GT(n, 0);
        taken += static_cast<size_t>(n);
    }
    standinUnplug(deviceIndex);
    EXPECT_EQ(readToEnd(scan, samples), KESTROVA_ERROR_SCAN_ENDED);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    struct kestrova_scan_report r = reportOf(scan);
    EXPECT_EQ(r.ended, 1);
    EXPECT_EQ(r.end_error, 0);
    EXPECT_TRUE(r.last_error == KESTROVA_ERROR_DISCONNECTED ||
                r.last_error == KESTROVA_ERROR_NOT_FOUND)
        << r.last_error;
    EXPECT_EQ(r.slots, 100);
    expectEverySlotAccounted(r);
    EXPECT_GE(r.failed, 1); // the slot of the loss
    EXPECT_EQ(r.scans, static_cast<long long>(samples.size()));
    EXPECT_LT(samples.back().slot, 100);
    EXPECT_GE(took, 0.499) << "ended before its last slot was due";
    EXPECT_LT(took, 5.0) << "did not end at the duration";
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
    EXPECT_EQ(standinCounts().openNow, 1); // the user's handle, nothing else
}

// The reported percentile of `fraction` against the values it was taken from: the value of
// that rank, or above it by less than 1/16, and never above the largest.
void expectPercentile(long long reported, const std::vector<long long> &sorted, double fraction,
                      const char *what)
{
    size_t rank = static_cast<size_t>(ceil(fraction * static_cast<double>(sorted.size())));
    long long value = sorted[std::max<size_t>(rank, 1) - 1];
    EXPECT_GE(reported, value) << what;
    EXPECT_LE(reported, value + value / 16) << what;
    EXPECT_LE(reported, sorted.back()) << what;
}

// Two channels of 200 us transfers at 500 Hz: each sample ends after its transfers and before
// the next one starts; the report's percentiles and maxima are those of the samples' own
// lateness and durations, and the steady rate leaves the fitted rate error small.
TEST_F(ScanTest, EndTimesAndTheTimingReportFollowTheSamples)
{
    const double rate = 500;
    const long long periodNs = 2000000;
    const long long delayNs = 200000;
    standinSetTransferDelayMicros(static_cast<int>(delayNs / 1000));
    struct kestrova_scan_options options = makeOptions(0x3, 0, rate);
    options.stop_after_slots = 500;
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    std::vector<kestrova_scan_sample> samples;
    ASSERT_EQ(readToEnd(scan, samples), KESTROVA_ERROR_SCAN_ENDED);
    struct kestrova_scan_report r = reportOf(scan);
    ASSERT_EQ(r.dropped, 0);
    ASSERT_GE(samples.size(), 2u);

    std::vector<long long> lateness;
    std::vector<long long> durations;
    for (size_t i = 0; i < samples.size(); i++) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const kestrova_scan_sample &s = samples[i];
        EXPECT_GE(s.end_ns, s.time_ns + 2 * delayNs);
        if (i + 1 < samples.size()) {
            EXPECT_LE(s.end_ns, samples[i + 1].time_ns);
        }
        lateness.push_back(s.time_ns - s.slot * periodNs);
        durations.push_back(s.end_ns - s.time_ns);
    }
    std::sort(lateness.begin(), lateness.end());
    std::sort(durations.begin(), durations.end());
    EXPECT_GE(lateness.front(), 0);
    EXPECT_EQ(r.late_max_ns, lateness.back());
    EXPECT_EQ(r.scan_max_ns, durations.back());
    expectPercentile(r.late_p50_ns, lateness, 0.50, "late_p50_ns");
    expectPercentile(r.late_p99_ns, lateness, 0.99, "late_p99_ns");
    expectPercentile(r.late_p999_ns, lateness, 0.999, "late_p999_ns");
    expectPercentile(r.scan_p50_ns, durations, 0.50, "scan_p50_ns");
    expectPercentile(r.scan_p99_ns, durations, 0.99, "scan_p99_ns");
    EXPECT_LE(r.late_p50_ns, r.late_p99_ns);
    EXPECT_LE(r.late_p99_ns, r.late_p999_ns);
    EXPECT_LE(r.late_p999_ns, r.late_max_ns);
    EXPECT_LE(r.scan_p50_ns, r.scan_p99_ns);
    EXPECT_LE(r.scan_p99_ns, r.scan_max_ns);
    // About the two transfers' delay: more than it, by less than a period.
    EXPECT_GE(r.scan_p50_ns, 2 * delayNs);
    EXPECT_LT(r.scan_p50_ns, 2 * delayNs + periodNs);
    EXPECT_LT(fabs(r.rate_error_ppm), 2000) << r.rate_error_ppm;
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

long long wallClockNs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool sameAnchor(const struct kestrova_clock_anchor &a, const struct kestrova_clock_anchor &b)
{
    return a.size == b.size && a.scan_ns == b.scan_ns && a.utc_ns == b.utc_ns &&
           a.width_ns == b.width_ns;
}

// Anchor 0 is there as soon as the scan has started: the wall clock then, read between two
// reads of the scan's clock; -1 names it while it is the only one, and no other is kept.
TEST_F(ScanTest, AnchorZeroIsThereAsSoonAsTheScanStarts)
{
    const long long before = wallClockNs();
    struct kestrova_scan *scan = startEx(makeOptions(0x1, 0, 0.1));
    ASSERT_NE(scan, nullptr);
    struct kestrova_clock_anchor first;
    KESTROVA_SIZED_INIT(first);
    ASSERT_EQ(kestrova_scan_get_anchor(scan, 0, &first), 0) << kestrova_error_detail();
    const long long after = wallClockNs();
    EXPECT_EQ(first.size, sizeof first);
    EXPECT_GT(first.width_ns, 0);
    EXPECT_LT(first.width_ns, 1000000000LL);
    EXPECT_GE(first.utc_ns, before - 2000000000LL);
    EXPECT_LE(first.utc_ns, after + 2000000000LL);
    EXPECT_GE(first.scan_ns, 0);
    EXPECT_LT(first.scan_ns, 1000000000LL);

    struct kestrova_clock_anchor latest;
    KESTROVA_SIZED_INIT(latest);
    ASSERT_EQ(kestrova_scan_get_anchor(scan, -1, &latest), 0);
    EXPECT_TRUE(sameAnchor(latest, first));
    for (long long index : {1LL, 2LL, 64LL, -2LL, LLONG_MAX, LLONG_MIN}) {
        struct kestrova_clock_anchor none;
        KESTROVA_SIZED_INIT(none);
        none.scan_ns = 12345;
        EXPECT_EQ(kestrova_scan_get_anchor(scan, index, &none), KESTROVA_ERROR_INVALID_ARGUMENT)
            << "index " << index;
        EXPECT_EQ(none.scan_ns, 12345) << "index " << index;
    }
    EXPECT_EQ(reportOf(scan).anchors, 1);
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

// Ten seconds into a scan the next anchor comes; -1 is then that one. The two anchors' wall
// clocks are as far apart as their scan clocks (give or take the wall clock's corrections).
TEST_F(ScanTest, AnAnchorComesEveryTenSecondsAndMinusOneIsTheLatest)
{
    struct kestrova_scan_options options = makeOptions(0x1, 0, 10);
    options.stop_after_slots = 103; // slot 100 is due at 10 s; two to spare on a busy machine
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    std::vector<kestrova_scan_sample> samples;
    ASSERT_EQ(readToEnd(scan, samples), KESTROVA_ERROR_SCAN_ENDED);
    EXPECT_EQ(reportOf(scan).anchors, 2);
    struct kestrova_clock_anchor first;
    struct kestrova_clock_anchor second;
    struct kestrova_clock_anchor latest;
    KESTROVA_SIZED_INIT(first);
    KESTROVA_SIZED_INIT(second);
    KESTROVA_SIZED_INIT(latest);
    ASSERT_EQ(kestrova_scan_get_anchor(scan, 0, &first), 0);
    ASSERT_EQ(kestrova_scan_get_anchor(scan, 1, &second), 0);
    ASSERT_EQ(kestrova_scan_get_anchor(scan, -1, &latest), 0);
    EXPECT_TRUE(sameAnchor(latest, second));
    EXPECT_FALSE(sameAnchor(first, second));
    EXPECT_GE(second.scan_ns, 10000000000LL);
    EXPECT_LT(second.scan_ns, 11000000000LL);
    long long apart = (second.utc_ns - first.utc_ns) - (second.scan_ns - first.scan_ns);
    EXPECT_LT(llabs(apart), 1000000000LL) << apart;
    struct kestrova_clock_anchor none;
    KESTROVA_SIZED_INIT(none);
    EXPECT_EQ(kestrova_scan_get_anchor(scan, 2, &none), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

// poll() on the readiness descriptor now, between two reads of the samples waiting: what poll
// saw must match the threshold for some count between the two. Returns whether it was readable.
bool pollMatchesTheRing(struct kestrova_scan *scan, int fd, long long threshold, int timeoutMs)
{
    struct kestrova_scan_report before = reportOf(scan);
    struct pollfd watched = {fd, POLLIN, 0};
    int polled = poll(&watched, 1, timeoutMs);
    struct kestrova_scan_report after = reportOf(scan);
    EXPECT_GE(polled, 0);
    bool readable = polled > 0 && (watched.revents & POLLIN) != 0;
    if (readable) {
        EXPECT_TRUE(after.unread >= threshold || after.ended)
            << "readable with " << after.unread << " samples waiting";
    } else {
        EXPECT_TRUE(before.unread < threshold && !before.ended)
            << "unreadable with " << before.unread << " samples waiting";
    }
    return readable;
}

// With a ready threshold of 5 the descriptor stays unreadable while fewer wait, turns
// readable once 5 do, is cleared by reading them, and turns readable at the end however few
// wait; a read waits for the threshold too.
TEST_F(ScanTest, TheReadinessDescriptorFollowsTheThresholdAndTheEnd)
{
    const int threshold = 5;
    struct kestrova_scan_options options = makeOptions(0x1, 0, 100);
    options.ready_threshold = threshold;
    options.stop_after_slots = 12;
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    int fd = static_cast<int>(kestrova_scan_ready_handle(scan));
    ASSERT_GT(fd, STDERR_FILENO);

    // Unreadable until 5 wait, polled every 2 ms for up to 5 s.
    bool readable = false;
    for (int i = 0; i < 2500 && !readable; i++)
        readable = pollMatchesTheRing(scan, fd, threshold, 2);
    ASSERT_TRUE(readable) << "not readable in 5 s";
    struct kestrova_scan_sample block[16];
    int n = kestrova_scan_read_ex(scan, block, sizeof block[0], 16, 0);
    EXPECT_GE(n, threshold);
    pollMatchesTheRing(scan, fd, threshold, 0);

    // A waiting read returns once the threshold's samples wait, or the last ones at the end.
    long long taken = n;
    while ((n = kestrova_scan_read_ex(scan, block, sizeof block[0], 16, 10000)) > 0) {
        taken += n;
        struct kestrova_scan_report r = reportOf(scan);
        EXPECT_TRUE(n >= threshold || (r.ended && taken == r.scans)) << n << " samples";
        pollMatchesTheRing(scan, fd, threshold, 0);
    }
    EXPECT_EQ(n, KESTROVA_ERROR_SCAN_ENDED);
    EXPECT_TRUE(pollMatchesTheRing(scan, fd, threshold, 0)) << "unreadable at the end";
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

// A struct of the caller's size: a shorter one gets its prefix and nothing past it, a longer
// one a zero-filled tail, and size 0 is refused. Each case fills a buffer whose size member
// is set (`size`), from an ended scan, so that every call gives the same values.
struct SizedCase {
    const char *name;
    size_t full; // the library's size
    size_t smaller; // a size that ends inside the struct
    int (*fill)(struct kestrova_board *board, struct kestrova_scan *scan, void *buffer,
                size_t size);
};

void PrintTo(const SizedCase &c, std::ostream *out) { *out << c.name; }

void setSize(void *buffer, size_t size) { memcpy(buffer, &size, sizeof size); }

const SizedCase sizedCases[] = {
    {"report", sizeof(struct kestrova_scan_report), offsetof(struct kestrova_scan_report, failed),
     [](struct kestrova_board *, struct kestrova_scan *scan, void *buffer, size_t size) {
         setSize(buffer, size);
         return kestrova_scan_get_report(scan, static_cast<struct kestrova_scan_report *>(buffer));
     }},
    {"anchor", sizeof(struct kestrova_clock_anchor), offsetof(struct kestrova_clock_anchor, utc_ns),
     [](struct kestrova_board *, struct kestrova_scan *scan, void *buffer, size_t size) {
         setSize(buffer, size);
         return kestrova_scan_get_anchor(scan, 0,
                                         static_cast<struct kestrova_clock_anchor *>(buffer));
     }},
    {"details", sizeof(struct kestrova_board_details),
     offsetof(struct kestrova_board_details, product),
     [](struct kestrova_board *board, struct kestrova_scan *, void *buffer, size_t size) {
         setSize(buffer, size);
         return kestrova_get_details(board, static_cast<struct kestrova_board_details *>(buffer));
     }},
    {"list_details", sizeof(struct kestrova_board_details),
     offsetof(struct kestrova_board_details, product),
     [](struct kestrova_board *, struct kestrova_scan *, void *buffer, size_t size) {
         int listed =
             kestrova_list_details(static_cast<struct kestrova_board_details *>(buffer), size, 1);
         return listed == 1 ? 0 : listed;
     }},
};

class ScanSizedTest : public ScanTest, public ::testing::WithParamInterface<SizedCase> {};

const unsigned char UNTOUCHED = 0xAB;
const size_t EXTRA = 16; // bytes past the library's struct

// True when every byte of buffer[from, to) is `value`.
bool allBytes(const std::vector<unsigned char> &buffer, size_t from, size_t to, unsigned char value)
{
    return std::all_of(buffer.begin() + static_cast<long>(from),
                       buffer.begin() + static_cast<long>(to),
                       [value](unsigned char byte) { return byte == value; });
}

size_t sizeIn(const std::vector<unsigned char> &buffer)
{
    size_t size;
    memcpy(&size, buffer.data(), sizeof size);
    return size;
}

TEST_P(ScanSizedTest, FillsOnlyTheCallersSize)
{
    const SizedCase &c = GetParam();
    struct kestrova_scan_options options = makeOptions(0x1, 0, 1000);
    options.stop_after_slots = 3;
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    std::vector<kestrova_scan_sample> samples;
    ASSERT_EQ(readToEnd(scan, samples), KESTROVA_ERROR_SCAN_ENDED);

    std::vector<unsigned char> full(c.full + EXTRA, UNTOUCHED);
    ASSERT_EQ(c.fill(board, scan, full.data(), c.full), 0) << kestrova_error_detail();
    EXPECT_EQ(sizeIn(full), c.full);
    EXPECT_TRUE(allBytes(full, c.full, full.size(), UNTOUCHED)) << "written past its size";
    EXPECT_FALSE(allBytes(full, sizeof(size_t), c.full, UNTOUCHED)) << "nothing filled in";

    std::vector<unsigned char> shorter(c.full + EXTRA, UNTOUCHED);
    ASSERT_EQ(c.fill(board, scan, shorter.data(), c.smaller), 0);
    EXPECT_EQ(sizeIn(shorter), c.smaller);
    EXPECT_TRUE(std::equal(shorter.begin() + sizeof(size_t),
                           shorter.begin() + static_cast<long>(c.smaller),
                           full.begin() + sizeof(size_t)));
    EXPECT_TRUE(allBytes(shorter, c.smaller, shorter.size(), UNTOUCHED)) << "written past its size";

    std::vector<unsigned char> longer(c.full + EXTRA, UNTOUCHED);
    ASSERT_EQ(c.fill(board, scan, longer.data(), longer.size()), 0);
    EXPECT_EQ(sizeIn(longer), longer.size());
    EXPECT_TRUE(std::equal(longer.begin() + sizeof(size_t),
                           longer.begin() + static_cast<long>(c.full),
                           full.begin() + sizeof(size_t)));
    EXPECT_TRUE(allBytes(longer, c.full, longer.size(), 0)) << "the tail is not zero-filled";

    std::vector<unsigned char> unset(c.full + EXTRA, UNTOUCHED);
    EXPECT_EQ(c.fill(board, scan, unset.data(), 0), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(allBytes(unset, sizeof(size_t), unset.size(), UNTOUCHED));
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanSizedTest, ::testing::ValuesIn(sizedCases),
                         [](const ::testing::TestParamInfo<SizedCase> &info) {
                             return std::string(info.param.name);
                         });

// Samples of the caller's size: a shorter one (slot, time and end) gets just that, each at
// its own stride; a longer one a zero-filled tail; a size without time_ns is refused.
TEST_F(ScanTest, ReadExFillsSamplesOfTheCallersSize)
{
    struct kestrova_scan_options options = makeOptions(0x1, 0, 1000);
    options.stop_after_scans = 6;
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    awaitEnd(scan);
    const size_t full = sizeof(struct kestrova_scan_sample);
    struct Stride {
        size_t size;
        unsigned char tail; // what the bytes past the library's sample hold afterwards
    };
    long long previousSlot = -1;
    for (const Stride &stride : {Stride{offsetof(struct kestrova_scan_sample, flags), UNTOUCHED},
                                 Stride{full + EXTRA, 0}}) {
        SCOPED_TRACE("sample size " + std::to_string(stride.size));
        std::vector<unsigned char> buffer(2 * stride.size + EXTRA, UNTOUCHED);
        ASSERT_EQ(kestrova_scan_read_ex(
                      scan, reinterpret_cast<struct kestrova_scan_sample *>(buffer.data()),
                      stride.size, 2, 0),
                  2);
        for (size_t i = 0; i < 2; i++) {
            struct kestrova_scan_sample s;
            memset(&s, 0, sizeof s);
            memcpy(&s, buffer.data() + i * stride.size, std::min(stride.size, full));
            EXPECT_GT(s.slot, previousSlot);
            EXPECT_GE(s.end_ns, s.time_ns);
            previousSlot = s.slot;
            if (stride.size >= full) {
                EXPECT_EQ(s.analog[0], analogOf(0));
            }
            size_t known = std::min(stride.size, full);
            EXPECT_TRUE(
                allBytes(buffer, i * stride.size + known, (i + 1) * stride.size, stride.tail));
        }
        EXPECT_TRUE(allBytes(buffer, 2 * stride.size, buffer.size(), UNTOUCHED));
    }
    struct kestrova_scan_sample sample;
    EXPECT_EQ(kestrova_scan_read_ex(scan, &sample, 0, 1, 0), KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_read_ex(scan, &sample,
                                    offsetof(struct kestrova_scan_sample, end_ns) - 1, 1, 0),
              KESTROVA_ERROR_INVALID_ARGUMENT);
    struct kestrova_scan_sample lastTwo[2];
    EXPECT_EQ(kestrova_scan_read_ex(scan, lastTwo, sizeof lastTwo[0], 2, 0), 2);
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

TEST(ScanLibrary, TheVersionIsTheHeadersAndTheRateBoundsAreItsMacros)
{
    char header[32];
    snprintf(header, sizeof header, "%d.%d.%d", KESTROVA_BOARD_VERSION_MAJOR,
             KESTROVA_BOARD_VERSION_MINOR, KESTROVA_BOARD_VERSION_PATCH);
    EXPECT_STREQ(kestrova_version(), header);
    double min = 0;
    double max = 0;
    kestrova_scan_rate_bounds(&min, &max);
    EXPECT_EQ(min, KESTROVA_SCAN_RATE_MIN);
    EXPECT_EQ(max, KESTROVA_SCAN_RATE_MAX);
    kestrova_scan_rate_bounds(nullptr, nullptr);
}

// ---- A scan and its board, its handle and the threads around it --------------------------

// The board's handle closed under a running scan ends the scan: reads hand out what was
// taken, then KESTROVA_ERROR_INVALID_ARGUMENT, and go on saying so.
TEST_F(ScanTest, ClosingTheBoardUnderAScanEndsItAfterEverySampleIsRead)
{
    struct kestrova_scan *scan = start(makeConfig(0x1, 0x1, 200));
    std::vector<kestrova_sample> samples;
    ASSERT_EQ(readAtLeast(scan, 5, samples), 0);
    kestrova_close(board);
    int n;
    struct kestrova_sample block[16];
    while ((n = kestrova_scan_read(scan, block, 16, 10000)) > 0)
        samples.insert(samples.end(), block, block + n);
    EXPECT_EQ(n, KESTROVA_ERROR_INVALID_ARGUMENT);
    struct kestrova_scan_sample sample;
    EXPECT_EQ(kestrova_scan_read_ex(scan, &sample, sizeof sample, 1, 0),
              KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrova_scan_read(scan, block, 16, 0), KESTROVA_ERROR_INVALID_ARGUMENT);
    struct kestrova_scan_report r = reportOf(scan);
    EXPECT_EQ(r.ended, 1);
    EXPECT_EQ(r.end_error, KESTROVA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(r.scans, static_cast<long long>(samples.size()));
    expectEverySlotAccounted(r);
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

// After a full ring the next sample in the ring follows the dropped scans, and says so; the
// achieved rate counts the dropped scans as taken.
TEST_F(ScanTest, TheFirstSampleAfterAFullRingFollowsAGap)
{
    const double rate = 500;
    const int ring = 3;
    struct kestrova_scan *scan = start(makeConfig(0x1, 0, rate, ring));
    struct kestrova_scan_report seen = reportOf(scan);
    while (seen.dropped < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        seen = reportOf(scan);
    }
    struct kestrova_scan_sample held[ring];
    ASSERT_EQ(kestrova_scan_read_ex(scan, held, sizeof held[0], ring, 0), ring);
    struct kestrova_scan_sample next;
    ASSERT_EQ(kestrova_scan_read_ex(scan, &next, sizeof next, 1, 5000), 1);
    EXPECT_NE(next.flags & KESTROVA_SAMPLE_AFTER_GAP, 0u);
    EXPECT_GT(next.slot, held[ring - 1].slot + seen.dropped);

    struct kestrova_scan_report r = reportOf(scan);
    EXPECT_GE(r.gaps, 1);
    EXPECT_GT(r.dropped, 0);
    EXPECT_DOUBLE_EQ(r.elapsed_s, static_cast<double>(r.slots) / rate);
    EXPECT_NEAR(r.achieved_rate, static_cast<double>(r.scans + r.dropped) / r.elapsed_s, 1e-9);
    struct kestrova_scan_stats final;
    ASSERT_EQ(kestrova_scan_stop(scan, &final), 0);
    EXPECT_GT(final.dropped, 0);
    EXPECT_NEAR(final.achieved_rate,
                static_cast<double>(final.scans + final.dropped) / final.elapsed_s, 1e-9);
}

// After a reconnection the scanner's requests carry the timeout the user set before the scan,
// and while the board is away it tries to open it about every 200 ms, no more often.
TEST_F(ScanTest, AReconnectionKeepsTheUsersTimeoutAndTriesEvery200Ms)
{
    const int timeoutMs = 777;
    ASSERT_EQ(kestrova_set_timeout(board, timeoutMs), 0);
    struct kestrova_scan *scan = start(makeConfig(0x4, 0x1, 200, 0, 1));
    std::vector<kestrova_sample> samples;
    ASSERT_EQ(readAtLeast(scan, 5, samples), 0);
    standinUnplug(deviceIndex);
    while (stats(scan).last_error == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int searchesBefore = standinCounts().rescans;
    const auto lost = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const int searches = standinCounts().rescans - searchesBefore;
    const long long awayMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - lost)
                                 .count();
    const size_t sentBeforeReplug = standinRequests().size();
    standinReplug(deviceIndex);
    EXPECT_GE(searches, 1);
    EXPECT_LE(searches, awayMs / 200 + 1) << searches << " searches in " << awayMs << " ms";

    ASSERT_EQ(readAtLeast(scan, samples.size() + 20, samples), 0);
    ASSERT_EQ(kestrova_scan_stop(scan, nullptr), 0);
    std::vector<StandinRequest> sent = standinRequests();
    ASSERT_GT(sent.size(), sentBeforeReplug);
    for (size_t i = 0; i < sent.size(); i++) {
        if (sent[i].requestType == 0xC0) {
            EXPECT_EQ(sent[i].timeout, timeoutMs) << "request " << i;
        }
    }
}

double processCpuSeconds()
{
    struct timespec used;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Two seconds of a scan at 5 Hz, read with a waiting read: the process sleeps nearly all of
// the time. A scanner or reader that polled the clock would use a core for the whole run.
TEST_F(ScanTest, TheScannerAndTheReaderSleepBetweenSamples)
{
    struct kestrova_scan_options options = makeOptions(0x1, 0, 5);
    options.stop_after_s = 2;
    const double cpuBefore = processCpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    struct kestrova_scan *scan = startEx(options);
    ASSERT_NE(scan, nullptr);
    std::vector<kestrova_scan_sample> samples;
    ASSERT_EQ(readToEnd(scan, samples), KESTROVA_ERROR_SCAN_ENDED);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    EXPECT_EQ(reportOf(scan).slots, 10);
    EXPECT_LT(cpu, wall / 4) << cpu << " s of CPU time in " << wall << " s";
    EXPECT_EQ(kestrova_scan_stop(scan, nullptr), 0);
}

// A reader thread of a 0.1 Hz scan, reading one sample at a time until the end.
struct Reader {
    struct kestrova_scan *scan = nullptr;
    int (*read)(struct kestrova_scan *scan) = nullptr; // one sample, waiting for ever
    std::atomic<pid_t> thread{0};
    std::atomic<int> samples{0};
    std::atomic<int> ended{1}; // what its last read returned
};

int readOne(struct kestrova_scan *scan)
{
    struct kestrova_sample sample;
    return kestrova_scan_read(scan, &sample, 1, -1);
}

int readOneEx(struct kestrova_scan *scan)
{
    struct kestrova_scan_sample sample;
    return kestrova_scan_read_ex(scan, &sample, sizeof sample, 1, -1);
}

void *readUntilTheEnd(void *context)
{
    struct Reader *reader = static_cast<struct Reader *>(context);
    reader->thread = static_cast<pid_t>(syscall(SYS_gettid));
    int n;
    while ((n = reader->read(reader->scan)) > 0)
        reader->samples += n;
    reader->ended = n;
    return nullptr;
}

// True while the thread sleeps in the kernel (state S in /proc), as a waiting reader does.
bool sleeping(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t name = line.rfind(')'); // the state follows the command name and a space
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

// Opens the board, starts a 0.1 Hz scan and its reader, and returns once the reader has
// slot 0 and sleeps in its wait for slot 1, ten seconds away.
bool startWaitingReader(struct kestrova_board **board, struct Reader *reader, pthread_t *thread)
{
    struct kestrova_scan_config config = makeConfig(0x1, 0, 0.1);
    if (kestrova_open(nullptr, board) != 0 ||
        kestrova_scan_start(*board, &config, &reader->scan) != 0 ||
        pthread_create(thread, nullptr, readUntilTheEnd, reader) != 0)
        return false;
    while (reader->samples < 1 || !sleeping(reader->thread))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// A reader cancelled in its wait lets go of the scan's lock and of its hold on the scan: the
// scan's calls go on and its stop returns. In a child with a deadline, so that a lock left
// held fails the test instead of hanging it.
int cancelAWaitingReader()
{
    struct kestrova_board *board = nullptr;
    struct Reader reader;
    reader.read = readOne;
    pthread_t thread;
    if (!startWaitingReader(&board, &reader, &thread))
        return 10;
    void *result = nullptr;
    if (pthread_cancel(thread) != 0 || pthread_join(thread, &result) != 0 ||
        result != PTHREAD_CANCELED)
        return 11;
    struct kestrova_scan_report r;
    KESTROVA_SIZED_INIT(r);
    if (kestrova_scan_get_report(reader.scan, &r) != 0 || r.scans != 1)
        return 12;
    struct kestrova_sample sample;
    if (kestrova_scan_read(reader.scan, &sample, 1, 0) != 0)
        return 13;
    struct kestrova_scan_stats final;
    if (kestrova_scan_stop(reader.scan, &final) != 0 || final.scans != 1)
        return 14;
    kestrova_close(board);
    return 0;
}

TEST_F(ScanTest, AReaderCancelledInItsWaitLetsTheScanStop)
{
    EXPECT_EQ(runWithDeadline(cancelAWaitingReader, 5), 0);
}

// A stop from another thread while a reader waits for ever: the reader returns at once with
// the end (the next slot is ten seconds away), and the stop returns.
struct WaitingReadCase {
    const char *name;
    int (*read)(struct kestrova_scan *scan);
    int ended; // what the read returns at the end
};

void PrintTo(const WaitingReadCase &c, std::ostream *out) { *out << c.name; }

const WaitingReadCase waitingReadCases[] = {
    {"read", readOne, 0},
    {"read_ex", readOneEx, KESTROVA_ERROR_SCAN_ENDED},
};

const WaitingReadCase *waitingRead = nullptr;

int stopUnderAWaitingReader()
{
    struct kestrova_board *board = nullptr;
    struct Reader reader;
    reader.read = waitingRead->read;
    pthread_t thread;
    if (!startWaitingReader(&board, &reader, &thread))
        return 10;
    struct kestrova_scan_stats final;
    if (kestrova_scan_stop(reader.scan, &final) != 0 || final.scans != 1)
        return 11;
    if (pthread_join(thread, nullptr) != 0)
        return 12;
    if (reader.samples != 1 || reader.ended != waitingRead->ended)
        return 13;
    kestrova_close(board);
    return 0;
}

class ScanWaitingReadTest : public ScanTest,
                            public ::testing::WithParamInterface<WaitingReadCase> {};

TEST_P(ScanWaitingReadTest, EndsWhenAnotherThreadStopsTheScan)
{
    waitingRead = &GetParam();
    EXPECT_EQ(runWithDeadline(stopUnderAWaitingReader, 5), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanWaitingReadTest, ::testing::ValuesIn(waitingReadCases),
                         [](const ::testing::TestParamInfo<WaitingReadCase> &info) {
                             return std::string(info.param.name);
                         });

// Every call on a stopped scan's handle, and on things that are no handle, is refused; none
// reaches the scan started since in the freed slot.
struct AfterStopCase {
    const char *name;
    long long (*call)(struct kestrova_scan *scan);
    long long refused;
};

void PrintTo(const AfterStopCase &c, std::ostream *out) { *out << c.name; }

const AfterStopCase afterStopCases[] = {
    {"stop",
     [](struct kestrova_scan *scan) {
         struct kestrova_scan_stats final;
         return static_cast<long long>(kestrova_scan_stop(scan, &final));
     },
     KESTROVA_ERROR_INVALID_ARGUMENT},
    {"read",
     [](struct kestrova_scan *scan) {
         struct kestrova_sample sample;
         return static_cast<long long>(kestrova_scan_read(scan, &sample, 1, 0));
     },
     KESTROVA_ERROR_INVALID_ARGUMENT},
    {"read_ex",
     [](struct kestrova_scan *scan) {
         struct kestrova_scan_sample sample;
         return static_cast<long long>(kestrova_scan_read_ex(scan, &sample, sizeof sample, 1, 0));
     },
     KESTROVA_ERROR_INVALID_ARGUMENT},
    {"get_stats",
     [](struct kestrova_scan *scan) {
         struct kestrova_scan_stats now;
         return static_cast<long long>(kestrova_scan_get_stats(scan, &now));
     },
     KESTROVA_ERROR_INVALID_ARGUMENT},
    {"get_report",
     [](struct kestrova_scan *scan) {
         struct kestrova_scan_report now;
         KESTROVA_SIZED_INIT(now);
         return static_cast<long long>(kestrova_scan_get_report(scan, &now));
     },
     KESTROVA_ERROR_INVALID_ARGUMENT},
    {"get_anchor",
     [](struct kestrova_scan *scan) {
         struct kestrova_clock_anchor anchor;
         KESTROVA_SIZED_INIT(anchor);
         return static_cast<long long>(kestrova_scan_get_anchor(scan, 0, &anchor));
     },
     KESTROVA_ERROR_INVALID_ARGUMENT},
    {"end",
     [](struct kestrova_scan *scan) { return static_cast<long long>(kestrova_scan_end(scan)); },
     KESTROVA_ERROR_INVALID_ARGUMENT},
    {"ready_handle",
     [](struct kestrova_scan *scan) {
         return static_cast<long long>(kestrova_scan_ready_handle(scan));
     },
     -1},
};

class ScanAfterStopTest : public ScanTest, public ::testing::WithParamInterface<AfterStopCase> {};

TEST_P(ScanAfterStopTest, IsRefusedAndNeverReachesTheScanStartedSince)
{
    const AfterStopCase &c = GetParam();
    struct kestrova_scan *stopped = start(makeConfig(0x1, 0, 200));
    std::vector<kestrova_sample> samples;
    ASSERT_EQ(readAtLeast(stopped, 1, samples), 0);
    ASSERT_EQ(kestrova_scan_stop(stopped, nullptr), 0);
    struct kestrova_scan *current = start(makeConfig(0x1, 0, 200)); // in the freed slot

    int local = 0;
    for (struct kestrova_scan *handle : {stopped, static_cast<struct kestrova_scan *>(nullptr),
                                         reinterpret_cast<struct kestrova_scan *>(&local)})
        EXPECT_EQ(c.call(handle), c.refused) << "handle " << handle;
    struct kestrova_sample sample;
    EXPECT_EQ(kestrova_scan_read(current, &sample, 1, 5000), 1);
    struct kestrova_scan_report r = reportOf(current);
    EXPECT_EQ(r.ended, 0);
    EXPECT_GE(r.scans, 1);
    EXPECT_EQ(kestrova_scan_stop(current, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanAfterStopTest, ::testing::ValuesIn(afterStopCases),
                         [](const ::testing::TestParamInfo<AfterStopCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
