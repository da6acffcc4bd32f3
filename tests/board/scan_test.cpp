// The scan engine on the in-memory libusb stand-in: its configuration checks, the values and
// requests of each scan, slot accounting (every slot a sample, a skipped slot or a dropped
// scan), a full ring, stopping, a transfer failing mid-scan, and a board lost with and
// without reconnection.
// Nothing here is timed: the checks are on counts, slots and flags.
#include <math.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_board.h"
#include "../run_with_deadline.h"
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
// from it, and stopping it frees the copy at once (a finalizer in the child must not hang);
// the parent's scan goes on.
struct kestrova_scan *scanOfTheParent = nullptr;

int useTheParentsScan()
{
    struct kestrova_sample sample;
    struct kestrova_scan_stats counts;
    if (kestrova_scan_read(scanOfTheParent, &sample, 1, 100) != KESTROVA_ERROR_INVALID_ARGUMENT)
        return 10;
    if (kestrova_scan_get_stats(scanOfTheParent, &counts) != KESTROVA_ERROR_INVALID_ARGUMENT)
        return 11;
    if (kestrova_scan_stop(scanOfTheParent, &counts) != 0)
        return 12;
    return 0;
}

TEST_F(ScanTest, AForkedChildCannotReadTheParentsScanAndStopsItsCopyAtOnce)
{
    const double rate = 200;
    scanOfTheParent = start(makeConfig(0x4, 0, rate));
    std::vector<kestrova_sample> samples;
    ASSERT_EQ(readAtLeast(scanOfTheParent, 5, samples), 0);
    EXPECT_EQ(runWithDeadline(useTheParentsScan, 5), 0);
    ASSERT_EQ(readAtLeast(scanOfTheParent, samples.size() + 5, samples), 0);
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

} // namespace
