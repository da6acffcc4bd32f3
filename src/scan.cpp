/*
 * The scan engine: scans of the chosen analog channels and ports at a fixed rate, on a
 * thread of their own, into a ring that the reader empties.
 *
 * Slot k is due at start + k * period. The scanner sleeps to each slot's absolute deadline
 * (scan_platform.h), so no error accumulates from slot to slot. When it wakes at or after the
 * next slot's deadline, the slots that can no longer start in time are skipped and counted,
 * never run in a burst. Every slot from 0 to the last one run is exactly one of: a sample in
 * the ring (read or not), a skipped slot, a dropped scan (the ring was full). The scanner
 * reads through the public handle functions, so it shares the handle's lock with every
 * other caller. The engine owns the run: it stops by itself at a limit of slots, scans or
 * seconds, and keeps the timing a recording needs (lateness and scan durations in fixed
 * histograms, a least-squares fit of the rate, wall-clock anchors).
 *
 * Memory: kestrova_scan_start makes the one allocation of a scan, its state and its ring in
 * one block, and kestrova_scan_stop frees it. Nothing is allocated per scan.
 *
 * Handles: a scan handle names a slot of a fixed table and the slot's generation, as board
 * handles do, so a stopped or made-up handle is refused instead of reaching freed memory.
 * Each call holds its slot (users) while it runs; kestrova_scan_stop waits for them.
 *
 * Threads: the scanner owns `board` and `ownBoard` and the local state of its loop; the
 * counters, the ring, the anchors and `ended` are guarded by sync's lock; `stopRequested` is
 * read between transfers without the lock.
 */
#include "kestrova_board.h"

#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "board_internal.h"
#include "scan_platform.h"

namespace {

const double DEFAULT_RING_SECONDS = 10.0;
const long long NS_PER_S = 1000000000LL;
const long long NS_PER_MS = 1000000LL;
const long long NS_PER_US = 1000LL;
const long long RECONNECT_EVERY_NS = 200 * NS_PER_MS;
const long long ANCHOR_EVERY_NS = 10 * NS_PER_S;
const long long ANCHOR_WIDTH_NS = 20 * NS_PER_US; // the widest pair of monotonic reads taken
const int ANCHOR_TRIES = 100; // before the narrowest one is kept instead
const unsigned ALL_CHANNELS = (1u << KESTROVA_SCAN_CHANNELS) - 1;
const unsigned ALL_PORTS = (1u << KESTROVA_SCAN_PORTS) - 1;
const long long NO_LIMIT = LLONG_MAX;

enum {
    MAX_SCANS = 128, // scans running at once, one per open board at most
    SLOT_BITS = 7, // 2^SLOT_BITS == MAX_SCANS
    RECENT_ANCHORS = 63,
    // Histogram buckets: values 0..15 exactly, then 16 buckets for each power of two up to 2^62.
    SUB_BUCKETS = 16,
    SUB_BITS = 4,
    HISTOGRAM_BUCKETS = SUB_BUCKETS + (62 - SUB_BITS + 1) * SUB_BUCKETS
};
static_assert(1 << SLOT_BITS == MAX_SCANS, "a handle's slot bits cover the table");
static_assert(1 << SUB_BITS == SUB_BUCKETS, "sub-buckets split each power of two");

// Counts of non-negative values, within 1/16 of each value, without allocating.
struct Histogram {
    long long counts[HISTOGRAM_BUCKETS];
    long long total;
    long long max;
};

int bucketOf(long long value)
{
    if (value < SUB_BUCKETS)
        return static_cast<int>(value < 0 ? 0 : value);
    int power = 63 - __builtin_clzll(static_cast<unsigned long long>(value));
    int sub = static_cast<int>((value >> (power - SUB_BITS)) & (SUB_BUCKETS - 1));
    return SUB_BUCKETS + (power - SUB_BITS) * SUB_BUCKETS + sub;
}

// The largest value a bucket holds.
long long bucketTop(int bucket)
{
    if (bucket < SUB_BUCKETS)
        return bucket;
    int power = (bucket - SUB_BUCKETS) / SUB_BUCKETS + SUB_BITS;
    long long sub = (bucket - SUB_BUCKETS) % SUB_BUCKETS;
    return ((SUB_BUCKETS + sub + 1) << (power - SUB_BITS)) - 1;
}

void histogramAdd(struct Histogram *histogram, long long value)
{
    if (value < 0)
        value = 0;
    histogram->counts[bucketOf(value)]++;
    histogram->total++;
    if (value > histogram->max)
        histogram->max = value;
}

// The value below which `fraction` of the values lie (as the top of its bucket, never above
// the largest value seen); 0 for an empty histogram.
long long histogramPercentile(const struct Histogram *histogram, double fraction)
{
    if (histogram->total == 0)
        return 0;
    long long rank = static_cast<long long>(ceil(fraction * static_cast<double>(histogram->total)));
    if (rank < 1)
        rank = 1;
    long long seen = 0;
    for (int bucket = 0; bucket < HISTOGRAM_BUCKETS; bucket++) {
        seen += histogram->counts[bucket];
        if (seen >= rank) {
            long long top = bucketTop(bucket);
            return top < histogram->max ? top : histogram->max;
        }
    }
    return histogram->max;
}

// A running least-squares fit of lateness against slot (Welford's updates, so that a week
// of slots loses no precision): its slope is how much longer each period really is.
struct RateFit {
    long long n;
    double meanSlot;
    double meanLate;
    double spreadSlot; // sum of squared deviations of the slot
    double coSpread; // sum of products of the slot's and the lateness's deviations
};

void rateFitAdd(struct RateFit *fit, long long slot, long long lateNs)
{
    fit->n++;
    double x = static_cast<double>(slot);
    double y = static_cast<double>(lateNs);
    double dx = x - fit->meanSlot;
    fit->meanSlot += dx / static_cast<double>(fit->n);
    fit->meanLate += (y - fit->meanLate) / static_cast<double>(fit->n);
    fit->spreadSlot += dx * (x - fit->meanSlot);
    fit->coSpread += dx * (y - fit->meanLate);
}

// The scans' rate against the asked one, in parts per million: positive when faster.
double rateErrorPpm(const struct RateFit *fit, double periodNs)
{
    if (fit->n < 2 || fit->spreadSlot <= 0)
        return 0.0;
    double measuredPeriod = periodNs + fit->coSpread / fit->spreadSlot;
    return (periodNs / measuredPeriod - 1.0) * 1e6;
}

} // namespace

struct kestrova_scan {
    struct ScanSync sync;
    struct ScanThread thread;

    // Set at the start, then only read.
    struct kestrova_board *userBoard;
    char serial[KESTROVA_TEXT_MAX]; // the board's, to open it again after a loss
    int timeoutMs; // the user's handle's, for a board opened again
    unsigned analogMask;
    unsigned portMask;
    bool reconnect;
    double rate;
    double periodNs;
    long long slotLimit; // slots 0 .. slotLimit - 1 are run; NO_LIMIT
    long long scanLimit; // the scan ends with this many scans in the ring; NO_LIMIT
    long long readyThreshold;
    struct kestrova_scan_sample *ring;
    long long capacity;
    long long startNs; // scanClockNs() when kestrova_scan_start began the scan: slot 0 is due

    std::atomic<bool> stopRequested;

    // The scanner's own.
    struct kestrova_board *ownBoard; // opened again after a loss; closed by the scanner or at stop

    // Guarded by sync's lock.
    long long head; // the oldest unread sample
    long long count; // unread samples
    long long slotsRun;
    long long scans;
    long long skipped;
    long long dropped;
    long long gaps;
    long long failed;
    int lastError;
    bool ready; // the readiness handle signals
    bool ended; // the scanner has left its loop
    int endError; // why, when it was not asked to stop: what kestrova_scan_read returns then
    struct Histogram lateness;
    struct Histogram durations;
    struct RateFit fit;
    struct kestrova_clock_anchor firstAnchor;
    struct kestrova_clock_anchor recentAnchors[RECENT_ANCHORS]; // anchor i >= 1 at (i-1) % 63
    long long anchorCount;
};

namespace {

// The table of scans: guarded by scanTableLock.
struct ScanSlot {
    struct kestrova_scan *scan; // NULL when free
    uintptr_t generation; // how often the slot was freed: part of every handle to it
    int users; // calls running on the scan
    bool stopping; // kestrova_scan_stop has begun: no new call gets in
};
struct ScanSlot slots[MAX_SCANS];

struct kestrova_scan *handleOf(int slot, uintptr_t generation)
{
    uintptr_t value = (((generation << SLOT_BITS) | static_cast<uintptr_t>(slot)) << 1) | 1;
    return reinterpret_cast<struct kestrova_scan *>(value);
}

// The slot a handle names, with its generation checked; NULL when it names no scan.
// With the table's lock held.
struct ScanSlot *slotOf(const struct kestrova_scan *handle)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 1) == 0)
        return NULL;
    struct ScanSlot *slot = &slots[(value >> 1) & (MAX_SCANS - 1)];
    if (slot->scan == NULL || slot->generation != value >> (SLOT_BITS + 1))
        return NULL;
    return slot;
}

int invalid(const char *text) { return boardFail(KESTROVA_ERROR_INVALID_ARGUMENT, text); }

const char notAScan[] = "not a running scan of kestrova_scan_start: stopped, or never started";

// Holds the scan a handle names for the length of one call; NULL (with the detail set) when
// the handle names no scan, or one being stopped.
struct kestrova_scan *holdScan(const struct kestrova_scan *handle)
{
    scanTableLock();
    struct ScanSlot *slot = slotOf(handle);
    struct kestrova_scan *scan = NULL;
    if (slot != NULL && !slot->stopping) {
        slot->users++;
        scan = slot->scan;
    }
    scanTableUnlock();
    if (scan == NULL)
        invalid(notAScan);
    return scan;
}

void releaseScan(const struct kestrova_scan *handle)
{
    scanTableLock();
    struct ScanSlot *slot = slotOf(handle);
    if (slot != NULL && --slot->users == 0 && slot->stopping)
        scanTableSignal();
    scanTableUnlock();
}

// The time slot k is due, in ns from the start. Each deadline is computed from the start,
// not from the previous one, so rounding cannot accumulate.
long long slotOffset(const struct kestrova_scan *scan, long long slot)
{
    return static_cast<long long>(static_cast<double>(slot) * scan->periodNs);
}

// The last slot due at or before `offset` ns from the start.
long long slotAt(const struct kestrova_scan *scan, long long offset)
{
    long long slot = static_cast<long long>(static_cast<double>(offset) / scan->periodNs);
    while (slot > 0 && slotOffset(scan, slot) > offset)
        slot--;
    while (slotOffset(scan, slot + 1) <= offset)
        slot++;
    return slot;
}

// How many slots are due before `seconds` have passed: slot k is, while k * period < seconds.
long long slotsWithin(const struct kestrova_scan *scan, double seconds)
{
    double limitNs = seconds * NS_PER_S;
    if (!(limitNs < 9e18))
        return NO_LIMIT;
    long long offset = static_cast<long long>(limitNs);
    if (static_cast<double>(offset) < limitNs)
        offset++; // a fraction of a ns still leaves room for a slot due at its whole ns
    return offset <= 0 ? 0 : slotAt(scan, offset - 1) + 1;
}

enum class Taken { Done, Failed, Stopped };

// One scan on `board`: analog channels, then ports, stopping between transfers when asked.
Taken takeScan(struct kestrova_scan *scan, struct kestrova_board *board,
               struct kestrova_scan_sample *sample, int *error)
{
    for (int channel = 0; channel < KESTROVA_SCAN_CHANNELS; channel++) {
        if ((scan->analogMask & (1u << channel)) == 0)
            continue;
        if (scan->stopRequested.load(std::memory_order_relaxed))
            return Taken::Stopped;
        int value = kestrova_read_analog(board, channel);
        if (value < 0) {
            *error = value;
            return Taken::Failed;
        }
        sample->analog[channel] = static_cast<unsigned char>(value);
    }
    for (int port = 0; port < KESTROVA_SCAN_PORTS; port++) {
        if ((scan->portMask & (1u << port)) == 0)
            continue;
        if (scan->stopRequested.load(std::memory_order_relaxed))
            return Taken::Stopped;
        int value = kestrova_read_port(board, port);
        if (value < 0) {
            *error = value;
            return Taken::Failed;
        }
        sample->ports[port] = static_cast<unsigned char>(value);
    }
    return Taken::Done;
}

// With the lock held: the readiness handle and the waiting readers follow the ring.
void updateReadiness(struct kestrova_scan *scan)
{
    bool ready = scan->ended || scan->count >= scan->readyThreshold;
    if (ready && !scan->ready) {
        scanReadySet(&scan->sync);
        scanSignalSamples(&scan->sync);
    } else if (!ready && scan->ready) {
        scanReadyClear(&scan->sync);
    }
    scan->ready = ready;
}

// Counts slots up to `last` as run, `skipped` of them skipped. With the lock held.
void accountSkipped(struct kestrova_scan *scan, long long last, long long skipped)
{
    scan->slotsRun = last + 1;
    scan->skipped += skipped;
}

// Counts slot sample->slot as run, after `skipped` slots skipped: its sample is taken into
// the ring, or dropped when the ring is full. Returns true when it is in the ring. With the
// lock held.
bool accountSample(struct kestrova_scan *scan, long long skipped,
                   const struct kestrova_scan_sample *sample, long long lateNs)
{
    accountSkipped(scan, sample->slot, skipped);
    histogramAdd(&scan->lateness, lateNs);
    histogramAdd(&scan->durations, sample->end_ns - sample->time_ns);
    rateFitAdd(&scan->fit, sample->slot, lateNs);
    if (scan->count == scan->capacity) {
        scan->dropped++; // the unread samples are never overwritten
        return false;
    }
    scan->ring[(scan->head + scan->count) % scan->capacity] = *sample;
    scan->count++;
    scan->scans++;
    if ((sample->flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
        scan->gaps++;
    updateReadiness(scan);
    return true;
}

void noteError(struct kestrova_scan *scan, int error)
{
    scanLock(&scan->sync);
    scan->lastError = error;
    scanUnlock(&scan->sync);
}

// A pair of the wall clock and the scan's clock, read between two monotonic reads as close
// together as the system lets them come.
struct kestrova_clock_anchor readAnchor(const struct kestrova_scan *scan)
{
    struct kestrova_clock_anchor best = {};
    best.size = sizeof best;
    best.width_ns = LLONG_MAX;
    for (int attempt = 0; attempt < ANCHOR_TRIES && best.width_ns > ANCHOR_WIDTH_NS; attempt++) {
        long long before = scanClockNs();
        long long wall = scanWallClockNs();
        long long after = scanClockNs();
        if (after - before < best.width_ns) {
            best.width_ns = after - before;
            best.scan_ns = before + (after - before) / 2 - scan->startNs;
            best.utc_ns = wall;
        }
    }
    return best;
}

void takeAnchor(struct kestrova_scan *scan)
{
    struct kestrova_clock_anchor anchor = readAnchor(scan);
    scanLock(&scan->sync);
    if (scan->anchorCount == 0)
        scan->firstAnchor = anchor;
    else
        scan->recentAnchors[(scan->anchorCount - 1) % RECENT_ANCHORS] = anchor;
    scan->anchorCount++;
    scanUnlock(&scan->sync);
}

// While the board is away, no slot runs: those due from `slot` up to the one due now (or up
// to the limit) are skipped, once the board is back or the scan ends.
void skipSlotsAway(struct kestrova_scan *scan, long long slot)
{
    long long due = slotAt(scan, scanClockNs() - scan->startNs) + 1;
    if (due > scan->slotLimit)
        due = scan->slotLimit;
    if (due <= slot)
        return;
    scanLock(&scan->sync);
    accountSkipped(scan, due - 1, due - slot);
    scanUnlock(&scan->sync);
}

// After the board was lost: opens the same serial number about every RECONNECT_EVERY_NS
// until it is back, and returns the new handle, or NULL when the scan is stopped or its
// slots are over first. `slot` is the next slot to run.
struct kestrova_board *reopen(struct kestrova_scan *scan, long long slot)
{
    if (scan->ownBoard != NULL) {
        kestrova_close(scan->ownBoard);
        scan->ownBoard = NULL;
    }
    long long endNs =
        scan->slotLimit == NO_LIMIT ? LLONG_MAX : scan->startNs + slotOffset(scan, scan->slotLimit);
    long long next = scanClockNs() + RECONNECT_EVERY_NS;
    for (;;) {
        bool slotsOver = next >= endNs;
        if (!scanSleepUntil(&scan->sync, slotsOver ? endNs : next) || slotsOver) {
            skipSlotsAway(scan, slot);
            return NULL;
        }
        next += RECONNECT_EVERY_NS;
        struct kestrova_board *board = NULL;
        int error = kestrova_open(scan->serial, &board);
        if (error == 0) {
            kestrova_set_timeout(board, scan->timeoutMs);
            scan->ownBoard = board;
            return board;
        }
        noteError(scan, error);
    }
}

// What becomes of a slot whose transfer failed.
enum class AfterFailure { GoOn, Reconnect, End };

AfterFailure afterFailure(const struct kestrova_scan *scan, int error)
{
    if (error == KESTROVA_ERROR_DISCONNECTED)
        return scan->reconnect ? AfterFailure::Reconnect : AfterFailure::End;
    if (error == KESTROVA_ERROR_INVALID_ARGUMENT)
        return AfterFailure::End; // the handle was closed under the scan
    return AfterFailure::GoOn;
}

void runScanner(void *context)
{
    struct kestrova_scan *scan = static_cast<struct kestrova_scan *>(context);
    long long nextAnchorNs = ANCHOR_EVERY_NS;
    struct kestrova_board *board = scan->userBoard;
    long long slot = 0; // the next slot to run
    bool afterGap = false; // slots were skipped or scans dropped since the last sample in the ring
    int endError = 0;
    while (slot < scan->slotLimit &&
           scanSleepUntil(&scan->sync, scan->startNs + slotOffset(scan, slot))) {
        long long now = scanClockNs() - scan->startNs;
        long long current = slotAt(scan, now); // the slots before it can no longer start
        if (current >= scan->slotLimit) {
            scanLock(&scan->sync);
            accountSkipped(scan, scan->slotLimit - 1, scan->slotLimit - slot);
            scanUnlock(&scan->sync);
            break;
        }
        long long skipped = current - slot;
        if (skipped > 0)
            afterGap = true;

        struct kestrova_scan_sample sample;
        memset(&sample, 0, sizeof sample);
        sample.slot = current;
        sample.time_ns = now;
        int error = 0;
        Taken taken = takeScan(scan, board, &sample, &error);
        if (taken == Taken::Stopped) {
            // An unfinished slot is not run; the ones it left behind were skipped.
            scanLock(&scan->sync);
            accountSkipped(scan, current - 1, skipped);
            scanUnlock(&scan->sync);
            break;
        }
        if (taken == Taken::Failed) {
            AfterFailure next = afterFailure(scan, error);
            scanLock(&scan->sync);
            scan->lastError = error;
            if (next == AfterFailure::End) {
                // The scan ends before this slot: the slots up to the loss are what it ran.
                accountSkipped(scan, current - 1, skipped);
            } else {
                // The failed slot is skipped: no sample, and the next one follows a gap.
                accountSkipped(scan, current, skipped + 1);
                scan->failed++;
            }
            scanUnlock(&scan->sync);
            if (next == AfterFailure::End) {
                endError = error;
                break;
            }
            afterGap = true;
            slot = current + 1;
            if (next == AfterFailure::Reconnect) {
                board = reopen(scan, slot);
                if (board == NULL)
                    break;
            }
            continue;
        }

        sample.end_ns = scanClockNs() - scan->startNs;
        long long lateNs = now - slotOffset(scan, current);
        if (lateNs * 2 > static_cast<long long>(scan->periodNs))
            sample.flags |= KESTROVA_SAMPLE_LATE;
        if (afterGap)
            sample.flags |= KESTROVA_SAMPLE_AFTER_GAP;
        scanLock(&scan->sync);
        bool stored = accountSample(scan, skipped, &sample, lateNs);
        bool enough = scan->scans >= scan->scanLimit;
        scanUnlock(&scan->sync);
        afterGap = !stored; // a dropped scan leaves a jump in the slots: the next one says so
        slot = current + 1;
        if (enough)
            break;
        if (sample.end_ns >= nextAnchorNs) {
            takeAnchor(scan);
            nextAnchorNs += ANCHOR_EVERY_NS;
        }
    }
    scanLock(&scan->sync);
    scan->ended = true;
    scan->endError = endError;
    updateReadiness(scan);
    scanSignalSamples(&scan->sync);
    scanUnlock(&scan->sync);
}

double elapsedSeconds(const struct kestrova_scan *scan)
{
    return static_cast<double>(scan->slotsRun) * scan->periodNs / NS_PER_S;
}

double achievedRate(const struct kestrova_scan *scan)
{
    double elapsed = elapsedSeconds(scan);
    return elapsed > 0 ? static_cast<double>(scan->scans + scan->dropped) / elapsed : 0.0;
}

void fillStats(const struct kestrova_scan *scan, struct kestrova_scan_stats *stats)
{
    stats->scans = scan->scans;
    stats->skipped = scan->skipped;
    stats->dropped = scan->dropped;
    stats->gaps = scan->gaps;
    stats->unread = scan->count;
    stats->max_late_ns = scan->lateness.max;
    stats->elapsed_s = elapsedSeconds(scan);
    stats->achieved_rate = achievedRate(scan);
    stats->last_error = scan->lastError;
}

// Copies the first `size` bytes of `full` (a struct of `fullSize` bytes that begins with its
// size) to `out`, zero-filling what the library does not know, and keeps out's size.
void copySized(void *out, size_t size, const void *full, size_t fullSize)
{
    size_t known = size < fullSize ? size : fullSize;
    memcpy(out, full, known);
    if (size > known)
        memset(static_cast<char *>(out) + known, 0, size - known);
    memcpy(out, &size, sizeof size);
}

void fillReport(const struct kestrova_scan *scan, struct kestrova_scan_report *report)
{
    memset(report, 0, sizeof *report);
    report->size = sizeof *report;
    report->slots = scan->slotsRun;
    report->scans = scan->scans;
    report->skipped = scan->skipped;
    report->dropped = scan->dropped;
    report->gaps = scan->gaps;
    report->unread = scan->count;
    report->failed = scan->failed;
    report->last_error = scan->lastError;
    report->ended = scan->ended ? 1 : 0;
    report->end_error = scan->endError;
    report->rate = scan->rate;
    report->elapsed_s = elapsedSeconds(scan);
    report->achieved_rate = achievedRate(scan);
    report->late_p50_ns = histogramPercentile(&scan->lateness, 0.50);
    report->late_p99_ns = histogramPercentile(&scan->lateness, 0.99);
    report->late_p999_ns = histogramPercentile(&scan->lateness, 0.999);
    report->late_max_ns = scan->lateness.max;
    report->scan_p50_ns = histogramPercentile(&scan->durations, 0.50);
    report->scan_p99_ns = histogramPercentile(&scan->durations, 0.99);
    report->scan_max_ns = scan->durations.max;
    report->rate_error_ppm = rateErrorPpm(&scan->fit, scan->periodNs);
    report->anchors = scan->anchorCount;
}

bool validSize(size_t size) { return size >= sizeof(size_t); }

int checkOptions(const struct kestrova_scan_options *options)
{
    if (!(options->rate >= KESTROVA_SCAN_RATE_MIN && options->rate <= KESTROVA_SCAN_RATE_MAX))
        return invalid("the scan rate is not between 0.1 and 10000 scans per second"); // NaN too
    if ((options->analog_mask & ~ALL_CHANNELS) != 0 || (options->port_mask & ~ALL_PORTS) != 0)
        return invalid("the scan names an analog channel above 7 or a port beyond D");
    if (options->analog_mask == 0 && options->port_mask == 0)
        return invalid("the scan has no channel and no port");
    if (options->ring_scans < 0)
        return invalid("the scan's ring size is below 0");
    if (options->stop_after_slots < 0 || options->stop_after_scans < 0 ||
        !(options->stop_after_s >= 0) || options->ready_threshold < 0)
        return invalid("a limit of the scan or its ready threshold is below 0");
    return 0;
}

// A child made by fork() holds a copy of the scan but not its scanner, which went on in the
// parent, possibly holding the scan's lock at the fork: the copy is never waited on or
// locked, only freed.
bool isForkedCopy(const struct kestrova_scan *scan)
{
    return !scanThreadInThisProcess(&scan->thread);
}

int forkedCopyFail()
{
    return invalid("the scan runs in the process that started it, not in this child of it");
}

// Takes a free slot of the table for `scan` and returns its handle; NULL when all are taken.
struct kestrova_scan *registerScan(struct kestrova_scan *scan)
{
    struct kestrova_scan *handle = NULL;
    scanTableLock();
    for (int index = 0; index < MAX_SCANS && handle == NULL; index++) {
        if (slots[index].scan == NULL) {
            slots[index].scan = scan;
            slots[index].users = 0;
            slots[index].stopping = false;
            handle = handleOf(index, slots[index].generation);
        }
    }
    scanTableUnlock();
    return handle;
}

void freeScan(struct kestrova_scan *scan)
{
    scan->~kestrova_scan();
    free(scan); // the block kestrova_scan_start allocated: the scan sits at its start
}

int startScan(struct kestrova_board *board, const struct kestrova_scan_options *options,
              struct kestrova_scan **scan)
{
    if (scan == NULL)
        return invalid("no place for the scan");
    *scan = NULL;
    if (options == NULL)
        return invalid("no scan configuration");
    if (int error = checkOptions(options))
        return error;
    char serial[KESTROVA_TEXT_MAX];
    int timeoutMs = 0;
    if (int error = boardIdentity(board, serial, &timeoutMs))
        return error;

    double ring =
        options->ring_scans > 0 ? options->ring_scans : ceil(DEFAULT_RING_SECONDS * options->rate);
    long long capacity = ring < 1 ? 1 : static_cast<long long>(ring);
    // The state, then the ring, in one block.
    const size_t sampleAlign = alignof(struct kestrova_scan_sample);
    size_t ringOffset =
        (sizeof(struct kestrova_scan) + sampleAlign - 1) / sampleAlign * sampleAlign;
    if (static_cast<unsigned long long>(capacity) >
        (SIZE_MAX - ringOffset) / sizeof(struct kestrova_scan_sample))
        return boardFail(KESTROVA_ERROR_NO_MEMORY, "the scan's ring is too large");
    void *block =
        calloc(1, ringOffset + static_cast<size_t>(capacity) * sizeof(struct kestrova_scan_sample));
    if (block == NULL)
        return boardFail(KESTROVA_ERROR_NO_MEMORY, "no memory for the scan's ring");

    // Every counter, histogram and anchor starts at zero, from calloc.
    struct kestrova_scan *made = new (block) kestrova_scan;
    made->userBoard = board;
    memcpy(made->serial, serial, sizeof serial);
    made->timeoutMs = timeoutMs;
    made->analogMask = options->analog_mask;
    made->portMask = options->port_mask;
    made->reconnect = options->reconnect != 0;
    made->rate = options->rate;
    made->periodNs = NS_PER_S / options->rate;
    made->slotLimit = options->stop_after_slots > 0 ? options->stop_after_slots : NO_LIMIT;
    if (options->stop_after_s > 0) {
        long long within = slotsWithin(made, options->stop_after_s);
        if (within < made->slotLimit)
            made->slotLimit = within;
    }
    made->scanLimit = options->stop_after_scans > 0 ? options->stop_after_scans : NO_LIMIT;
    made->readyThreshold = options->ready_threshold > 0 ? options->ready_threshold : 1;
    if (made->readyThreshold > capacity)
        made->readyThreshold = capacity; // a full ring must wake its reader
    made->ring =
        reinterpret_cast<struct kestrova_scan_sample *>(static_cast<char *>(block) + ringOffset);
    made->capacity = capacity;
    made->stopRequested.store(false);
    made->ownBoard = NULL;
    if (!scanSyncInit(&made->sync)) {
        freeScan(made);
        return boardFail(KESTROVA_ERROR_NO_MEMORY,
                         "no lock, timer or readiness handle for the scan");
    }
    // The scan's clock starts here, with anchor 0, so that both are there when the caller
    // gets the handle; the scanner's own start is slot 0's lateness.
    made->startNs = scanClockNs();
    takeAnchor(made);
    struct kestrova_scan *handle = registerScan(made);
    if (handle == NULL) {
        scanSyncDestroy(&made->sync);
        freeScan(made);
        return boardFail(KESTROVA_ERROR_NO_MEMORY, "too many scans running at once");
    }
    if (!scanThreadStart(&made->thread, runScanner, made)) {
        scanTableLock();
        slotOf(handle)->scan = NULL;
        scanTableUnlock();
        scanSyncDestroy(&made->sync);
        freeScan(made);
        return boardFail(KESTROVA_ERROR_NO_MEMORY, "no thread for the scan");
    }
    *scan = handle;
    return 0;
}

// A reader's thread cancelled in its wait: the lock it was handed back is released, and so is
// its hold on the scan.
struct CancelledRead {
    struct kestrova_scan *scan;
    const struct kestrova_scan *handle;
};

void releaseCancelledRead(void *context)
{
    struct CancelledRead *read = static_cast<struct CancelledRead *>(context);
    scanUnlock(&read->scan->sync);
    releaseScan(read->handle);
}

// Waits as kestrova_scan_read_ex says, then copies up to `max` samples into `out`, each
// converted by `store`. Returns how many, or the end's result once the scan has ended and
// every sample was read (`endedResult` when it ended without an error).
template <typename Store>
int readSamples(const struct kestrova_scan *handle, int max, int timeoutMs, int endedResult,
                Store store)
{
    if (max < 1)
        return invalid("no room for samples");
    if (timeoutMs < -1)
        return invalid("the timeout is below -1");
    struct kestrova_scan *scan = holdScan(handle);
    if (scan == NULL)
        return KESTROVA_ERROR_INVALID_ARGUMENT;
    if (isForkedCopy(scan)) {
        releaseScan(handle);
        return forkedCopyFail();
    }
    long long deadline = timeoutMs < 0 ? -1 : scanClockNs() + timeoutMs * NS_PER_MS;
    struct CancelledRead cancelled = {scan, handle};
    scanLock(&scan->sync);
    while (scan->count < scan->readyThreshold && !scan->ended &&
           (deadline < 0 || scanClockNs() < deadline))
        scanWaitForSamples(&scan->sync, deadline, releaseCancelledRead, &cancelled);
    int result = 0;
    if (scan->count > 0) {
        long long n = scan->count < max ? scan->count : max;
        for (long long i = 0; i < n; i++)
            store(i, scan->ring[(scan->head + i) % scan->capacity]);
        scan->head = (scan->head + n) % scan->capacity;
        scan->count -= n;
        result = static_cast<int>(n);
        updateReadiness(scan);
    } else if (scan->ended) {
        result = scan->endError != 0 ? scan->endError : endedResult;
    }
    scanUnlock(&scan->sync);
    releaseScan(handle);
    if (result == KESTROVA_ERROR_DISCONNECTED)
        boardFail(result, "the scan ended: the board went away");
    else if (result == KESTROVA_ERROR_INVALID_ARGUMENT)
        boardFail(result, "the scan ended: its board handle was closed");
    else if (result == KESTROVA_ERROR_SCAN_ENDED)
        boardFail(result, "the scan has ended and every sample was read");
    return result;
}

// Runs body(scan) on the scan a handle names, held for the length of the call, and returns
// its result; KESTROVA_ERROR_INVALID_ARGUMENT for something that names no scan, and for a
// forked child's copy, whose scanner runs in the parent.
template <typename Body>
int onScan(const struct kestrova_scan *handle, Body body)
{
    struct kestrova_scan *scan = holdScan(handle);
    if (scan == NULL)
        return KESTROVA_ERROR_INVALID_ARGUMENT;
    int result = isForkedCopy(scan) ? forkedCopyFail() : body(scan);
    releaseScan(handle);
    return result;
}

} // namespace

extern "C" {

int KESTROVA_BOARD_CALL kestrova_scan_start(struct kestrova_board *board,
                                            const struct kestrova_scan_config *config,
                                            struct kestrova_scan **scan)
{
    if (config == NULL) {
        if (scan != NULL)
            *scan = NULL;
        return invalid(scan == NULL ? "no place for the scan" : "no scan configuration");
    }
    struct kestrova_scan_options options;
    KESTROVA_SIZED_INIT(options);
    options.analog_mask = config->analog_mask;
    options.port_mask = config->port_mask;
    options.rate = config->rate;
    options.ring_scans = config->ring_scans;
    options.reconnect = config->reconnect;
    return startScan(board, &options, scan);
}

int KESTROVA_BOARD_CALL kestrova_scan_start_ex(struct kestrova_board *board,
                                               const struct kestrova_scan_options *options,
                                               struct kestrova_scan **scan)
{
    if (options != NULL && !validSize(options->size)) {
        if (scan != NULL)
            *scan = NULL;
        return invalid("the scan options' size is not set");
    }
    // Fields beyond the caller's size keep their defaults: zero.
    struct kestrova_scan_options known;
    KESTROVA_SIZED_INIT(known);
    if (options != NULL)
        memcpy(&known, options, options->size < sizeof known ? options->size : sizeof known);
    return startScan(board, options == NULL ? NULL : &known, scan);
}

int KESTROVA_BOARD_CALL kestrova_scan_read(struct kestrova_scan *scan,
                                           struct kestrova_sample *samples, int max, int timeout_ms)
{
    if (samples == NULL)
        return invalid("no room for samples");
    return readSamples(scan, max, timeout_ms, 0,
                       [samples](long long i, const struct kestrova_scan_sample &from) {
                           struct kestrova_sample &to = samples[i];
                           to.slot = from.slot;
                           to.time_ns = from.time_ns;
                           to.flags = from.flags;
                           memcpy(to.analog, from.analog, sizeof to.analog);
                           memcpy(to.ports, from.ports, sizeof to.ports);
                       });
}

int KESTROVA_BOARD_CALL kestrova_scan_read_ex(struct kestrova_scan *scan,
                                              struct kestrova_scan_sample *samples,
                                              size_t sample_size, int max, int timeout_ms)
{
    if (samples == NULL || sample_size < offsetof(struct kestrova_scan_sample, end_ns))
        return invalid("no room for samples");
    char *out = reinterpret_cast<char *>(samples);
    return readSamples(scan, max, timeout_ms, KESTROVA_ERROR_SCAN_ENDED,
                       [out, sample_size](long long i, const struct kestrova_scan_sample &from) {
                           char *to = out + static_cast<size_t>(i) * sample_size;
                           size_t known = sample_size < sizeof from ? sample_size : sizeof from;
                           memcpy(to, &from, known);
                           if (sample_size > known)
                               memset(to + known, 0, sample_size - known);
                       });
}

int KESTROVA_BOARD_CALL kestrova_scan_get_stats(struct kestrova_scan *handle,
                                                struct kestrova_scan_stats *stats)
{
    if (stats == NULL)
        return invalid("no place for the scan's counters");
    return onScan(handle, [stats](struct kestrova_scan *scan) {
        scanLock(&scan->sync);
        fillStats(scan, stats);
        scanUnlock(&scan->sync);
        return 0;
    });
}

int KESTROVA_BOARD_CALL kestrova_scan_get_report(struct kestrova_scan *handle,
                                                 struct kestrova_scan_report *report)
{
    if (report == NULL || !validSize(report->size))
        return invalid("no place for the scan's report, or its size is not set");
    return onScan(handle, [report](struct kestrova_scan *scan) {
        struct kestrova_scan_report full;
        scanLock(&scan->sync);
        fillReport(scan, &full);
        scanUnlock(&scan->sync);
        copySized(report, report->size, &full, sizeof full);
        return 0;
    });
}

int KESTROVA_BOARD_CALL kestrova_scan_get_anchor(struct kestrova_scan *handle, long long index,
                                                 struct kestrova_clock_anchor *anchor)
{
    if (anchor == NULL || !validSize(anchor->size))
        return invalid("no place for the clock anchor, or its size is not set");
    return onScan(handle, [index, anchor](struct kestrova_scan *scan) {
        struct kestrova_clock_anchor found = {};
        scanLock(&scan->sync);
        long long count = scan->anchorCount;
        long long which = index == -1 ? count - 1 : index;
        bool kept =
            which == 0 ? count > 0 : which > 0 && which < count && which >= count - RECENT_ANCHORS;
        if (kept)
            found =
                which == 0 ? scan->firstAnchor : scan->recentAnchors[(which - 1) % RECENT_ANCHORS];
        scanUnlock(&scan->sync);
        if (!kept)
            return invalid("no such clock anchor is kept");
        copySized(anchor, anchor->size, &found, sizeof found);
        return 0;
    });
}

int KESTROVA_BOARD_CALL kestrova_scan_end(struct kestrova_scan *handle)
{
    return onScan(handle, [](struct kestrova_scan *scan) {
        scan->stopRequested.store(true);
        scanWake(&scan->sync); // ends a sleep to the next slot or to the next reconnection
        return 0;
    });
}

intptr_t KESTROVA_BOARD_CALL kestrova_scan_ready_handle(struct kestrova_scan *handle)
{
    struct kestrova_scan *scan = holdScan(handle);
    if (scan == NULL)
        return -1;
    intptr_t ready = isForkedCopy(scan) ? -1 : scanReadyHandle(&scan->sync);
    releaseScan(handle);
    return ready;
}

int KESTROVA_BOARD_CALL kestrova_scan_stop(struct kestrova_scan *handle,
                                           struct kestrova_scan_stats *stats)
{
    scanTableLock();
    struct ScanSlot *slot = slotOf(handle);
    if (slot == NULL || slot->stopping) {
        scanTableUnlock();
        return invalid(notAScan);
    }
    slot->stopping = true;
    struct kestrova_scan *scan = slot->scan;
    scanTableUnlock();

    if (isForkedCopy(scan)) {
        if (stats != NULL)
            memset(stats, 0, sizeof *stats); // the counts are the parent's to give
        if (scan->ownBoard != NULL)
            kestrova_close(scan->ownBoard); // the child's copy of the reopened board
        scanSyncCloseInChild(&scan->sync); // and of the readiness descriptor
    } else {
        scan->stopRequested.store(true);
        scanWake(&scan->sync);
        scanThreadJoin(&scan->thread); // the scanner ends, which wakes every reader
        scanTableLock();
        while (slot->users > 0)
            scanTableWait();
        scanTableUnlock();
        if (stats != NULL) {
            scanLock(&scan->sync);
            fillStats(scan, stats);
            scanUnlock(&scan->sync);
        }
        if (scan->ownBoard != NULL)
            kestrova_close(scan->ownBoard);
        scanSyncDestroy(&scan->sync);
    }
    scanTableLock();
    slot->scan = NULL;
    slot->generation++;
    scanTableUnlock();
    freeScan(scan);
    return 0;
}

void KESTROVA_BOARD_CALL kestrova_scan_rate_bounds(double *min, double *max)
{
    if (min != NULL)
        *min = KESTROVA_SCAN_RATE_MIN;
    if (max != NULL)
        *max = KESTROVA_SCAN_RATE_MAX;
}

} // extern "C"
