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
 * other caller.
 *
 * Memory: kestrova_scan_start makes the one allocation of a scan, its state and its ring in
 * one block, and kestrova_scan_stop frees it. Nothing is allocated per scan.
 *
 * Threads: the scanner owns `board` and `ownBoard` and the local state of its loop; the
 * counters, the ring and `ended` are guarded by sync's lock; `stopRequested` is read between
 * transfers without the lock.
 */
#include "kestrova_board.h"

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

const double MIN_RATE = 0.1;
const double MAX_RATE = 10000.0;
const double DEFAULT_RING_SECONDS = 10.0;
const long long NS_PER_S = 1000000000LL;
const long long NS_PER_MS = 1000000LL;
const long long RECONNECT_EVERY_NS = 200 * NS_PER_MS;
const unsigned ALL_CHANNELS = (1u << KESTROVA_SCAN_CHANNELS) - 1;
const unsigned ALL_PORTS = (1u << KESTROVA_SCAN_PORTS) - 1;

} // namespace

struct kestrova_scan {
    struct ScanSync sync;
    struct ScanThread thread;

    // Set at the start, then only read.
    struct kestrova_board *userBoard;
    char serial[KESTROVA_TEXT_MAX]; // the board's, to open it again after a loss
    int timeoutMs;                  // the user's handle's, for a board opened again
    unsigned analogMask;
    unsigned portMask;
    bool reconnect;
    double periodNs;
    struct kestrova_sample *ring;
    long long capacity;

    std::atomic<bool> stopRequested;

    // The scanner's own.
    long long startNs;               // scanClockNs() when slot 0 was due
    struct kestrova_board *ownBoard; // opened again after a loss; closed by the scanner or at stop

    // Guarded by sync's lock.
    long long head;  // the oldest unread sample
    long long count; // unread samples
    long long slotsRun;
    long long scans;
    long long skipped;
    long long dropped;
    long long gaps;
    long long maxLateNs;
    int lastError;
    bool ended;   // the scanner has left its loop
    int endError; // why, when it was not asked to stop: what kestrova_scan_read returns then
};

namespace {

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

enum class Taken { Done, Failed, Stopped };

// One scan on `board`: analog channels, then ports, stopping between transfers when asked.
Taken takeScan(struct kestrova_scan *scan, struct kestrova_board *board,
               struct kestrova_sample *sample, int *error)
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

// Counts slots [first, last] as run: `skipped` of them skipped, and the last one, when
// sample is not NULL, taken into the ring or dropped. Returns true when the sample is in the
// ring. With the lock held.
bool account(struct kestrova_scan *scan, long long last, long long skipped,
             const struct kestrova_sample *sample, long long lateNs)
{
    scan->slotsRun = last + 1;
    scan->skipped += skipped;
    if (sample == NULL)
        return false;
    if (lateNs > scan->maxLateNs)
        scan->maxLateNs = lateNs;
    if (scan->count == scan->capacity) {
        scan->dropped++; // the unread samples are never overwritten
        return false;
    }
    scan->ring[(scan->head + scan->count) % scan->capacity] = *sample;
    scan->count++;
    scan->scans++;
    if ((sample->flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
        scan->gaps++;
    scanSignalSamples(&scan->sync);
    return true;
}

void noteError(struct kestrova_scan *scan, int error)
{
    scanLock(&scan->sync);
    scan->lastError = error;
    scanUnlock(&scan->sync);
}

// After the board was lost: opens the same serial number about every RECONNECT_EVERY_NS
// until it is back, and returns the new handle, or NULL when the scan is stopped first.
struct kestrova_board *reopen(struct kestrova_scan *scan)
{
    if (scan->ownBoard != NULL) {
        kestrova_close(scan->ownBoard);
        scan->ownBoard = NULL;
    }
    long long next = scanClockNs() + RECONNECT_EVERY_NS;
    for (;;) {
        if (!scanSleepUntil(&scan->sync, next))
            return NULL;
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

void runScanner(void *context)
{
    struct kestrova_scan *scan = static_cast<struct kestrova_scan *>(context);
    scan->startNs = scanClockNs(); // slot 0 is due at once, when the thread is running
    struct kestrova_board *board = scan->userBoard;
    long long slot = 0;         // the next slot to run
    bool afterGap = false;      // slots were skipped since the last sample in the ring
    int endError = 0;
    while (scanSleepUntil(&scan->sync, scan->startNs + slotOffset(scan, slot))) {
        long long now = scanClockNs() - scan->startNs;
        long long current = slotAt(scan, now); // the slots before it can no longer start
        long long skipped = current - slot;
        if (skipped > 0)
            afterGap = true;

        struct kestrova_sample sample;
        memset(&sample, 0, sizeof sample);
        sample.slot = current;
        sample.time_ns = now;
        int error = 0;
        Taken taken = takeScan(scan, board, &sample, &error);
        if (taken == Taken::Stopped)
            break; // an unfinished slot is not run
        if (taken == Taken::Failed) {
            // The failed slot is skipped: no sample, and the next one follows a gap.
            scanLock(&scan->sync);
            scan->lastError = error;
            account(scan, current, skipped + 1, NULL, 0);
            scanUnlock(&scan->sync);
            afterGap = true;
            slot = current + 1;
            if (error == KESTROVA_ERROR_DISCONNECTED && scan->reconnect) {
                board = reopen(scan);
                if (board == NULL)
                    break;
            } else if (error == KESTROVA_ERROR_DISCONNECTED ||
                       error == KESTROVA_ERROR_INVALID_ARGUMENT) {
                endError = error; // lost for good, or the handle was closed under the scan
                break;
            }
            continue;
        }

        long long lateNs = now - slotOffset(scan, current);
        if (lateNs * 2 > static_cast<long long>(scan->periodNs))
            sample.flags |= KESTROVA_SAMPLE_LATE;
        if (afterGap)
            sample.flags |= KESTROVA_SAMPLE_AFTER_GAP;
        scanLock(&scan->sync);
        bool stored = account(scan, current, skipped, &sample, lateNs);
        scanUnlock(&scan->sync);
        if (stored)
            afterGap = false; // a dropped scan hands the flag on to the next one
        slot = current + 1;
    }
    scanLock(&scan->sync);
    scan->ended = true;
    scan->endError = endError;
    scanSignalSamples(&scan->sync);
    scanUnlock(&scan->sync);
}

void fillStats(const struct kestrova_scan *scan, struct kestrova_scan_stats *stats)
{
    stats->scans = scan->scans;
    stats->skipped = scan->skipped;
    stats->dropped = scan->dropped;
    stats->gaps = scan->gaps;
    stats->unread = scan->count;
    stats->max_late_ns = scan->maxLateNs;
    stats->elapsed_s = static_cast<double>(scan->slotsRun) * scan->periodNs / NS_PER_S;
    stats->achieved_rate =
        stats->elapsed_s > 0 ? static_cast<double>(scan->scans + scan->dropped) / stats->elapsed_s
                             : 0.0;
    stats->last_error = scan->lastError;
}

int invalid(const char *text) { return boardFail(KESTROVA_ERROR_INVALID_ARGUMENT, text); }

int checkConfig(const struct kestrova_scan_config *config)
{
    if (config == NULL)
        return invalid("no scan configuration");
    if (!(config->rate >= MIN_RATE && config->rate <= MAX_RATE)) // NaN fails both
        return invalid("the scan rate is not between 0.1 and 10000 scans per second");
    if ((config->analog_mask & ~ALL_CHANNELS) != 0 || (config->port_mask & ~ALL_PORTS) != 0)
        return invalid("the scan names an analog channel above 7 or a port beyond D");
    if (config->analog_mask == 0 && config->port_mask == 0)
        return invalid("the scan has no channel and no port");
    if (config->ring_scans < 0)
        return invalid("the scan's ring size is below 0");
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

} // namespace

extern "C" {

int KESTROVA_BOARD_CALL kestrova_scan_start(struct kestrova_board *board,
                                            const struct kestrova_scan_config *config,
                                            struct kestrova_scan **scan)
{
    if (scan == NULL)
        return invalid("no place for the scan");
    *scan = NULL;
    if (int error = checkConfig(config))
        return error;
    char serial[KESTROVA_TEXT_MAX];
    int timeoutMs = 0;
    if (int error = boardIdentity(board, serial, &timeoutMs))
        return error;

    double ring = config->ring_scans > 0 ? config->ring_scans
                                         : ceil(DEFAULT_RING_SECONDS * config->rate);
    long long capacity = ring < 1 ? 1 : static_cast<long long>(ring);
    // The state, then the ring, in one block.
    size_t ringOffset = (sizeof(struct kestrova_scan) + alignof(struct kestrova_sample) - 1) /
                        alignof(struct kestrova_sample) * alignof(struct kestrova_sample);
    if (static_cast<unsigned long long>(capacity) >
        (SIZE_MAX - ringOffset) / sizeof(struct kestrova_sample))
        return boardFail(KESTROVA_ERROR_NO_MEMORY, "the scan's ring is too large");
    void *block = malloc(ringOffset + static_cast<size_t>(capacity) * sizeof(struct kestrova_sample));
    if (block == NULL)
        return boardFail(KESTROVA_ERROR_NO_MEMORY, "no memory for the scan's ring");

    struct kestrova_scan *made = new (block) kestrova_scan;
    made->userBoard = board;
    memcpy(made->serial, serial, sizeof serial);
    made->timeoutMs = timeoutMs;
    made->analogMask = config->analog_mask;
    made->portMask = config->port_mask;
    made->reconnect = config->reconnect != 0;
    made->periodNs = NS_PER_S / config->rate;
    made->ring = reinterpret_cast<struct kestrova_sample *>(static_cast<char *>(block) + ringOffset);
    made->capacity = capacity;
    made->stopRequested.store(false);
    made->ownBoard = NULL;
    made->head = made->count = made->slotsRun = 0;
    made->scans = made->skipped = made->dropped = made->gaps = made->maxLateNs = 0;
    made->lastError = 0;
    made->ended = false;
    made->endError = 0;
    if (!scanSyncInit(&made->sync)) {
        made->~kestrova_scan();
        free(block);
        return boardFail(KESTROVA_ERROR_NO_MEMORY, "no lock or timer for the scan");
    }
    if (!scanThreadStart(&made->thread, runScanner, made)) {
        scanSyncDestroy(&made->sync);
        made->~kestrova_scan();
        free(block);
        return boardFail(KESTROVA_ERROR_NO_MEMORY, "no thread for the scan");
    }
    *scan = made;
    return 0;
}

int KESTROVA_BOARD_CALL kestrova_scan_read(struct kestrova_scan *scan,
                                           struct kestrova_sample *samples, int max,
                                           int timeout_ms)
{
    if (scan == NULL)
        return invalid("no scan");
    if (samples == NULL || max < 1)
        return invalid("no room for samples");
    if (timeout_ms < -1)
        return invalid("the timeout is below -1");
    if (isForkedCopy(scan))
        return forkedCopyFail();
    long long deadline = timeout_ms < 0 ? -1 : scanClockNs() + timeout_ms * NS_PER_MS;
    scanLock(&scan->sync);
    while (scan->count == 0 && !scan->ended && (deadline < 0 || scanClockNs() < deadline))
        scanWaitForSamples(&scan->sync, deadline);
    int result = 0;
    if (scan->count > 0) {
        long long n = scan->count < max ? scan->count : max;
        for (long long i = 0; i < n; i++)
            samples[i] = scan->ring[(scan->head + i) % scan->capacity];
        scan->head = (scan->head + n) % scan->capacity;
        scan->count -= n;
        result = static_cast<int>(n);
    } else if (scan->ended) {
        result = scan->endError; // only once every sample taken was read
    }
    scanUnlock(&scan->sync);
    if (result < 0)
        boardFail(result, result == KESTROVA_ERROR_DISCONNECTED
                              ? "the scan ended: the board went away"
                              : "the scan ended: its board handle was closed");
    return result;
}

int KESTROVA_BOARD_CALL kestrova_scan_get_stats(struct kestrova_scan *scan,
                                                struct kestrova_scan_stats *stats)
{
    if (scan == NULL || stats == NULL)
        return invalid("no scan or no place for its counters");
    if (isForkedCopy(scan))
        return forkedCopyFail();
    scanLock(&scan->sync);
    fillStats(scan, stats);
    scanUnlock(&scan->sync);
    return 0;
}

int KESTROVA_BOARD_CALL kestrova_scan_stop(struct kestrova_scan *scan,
                                           struct kestrova_scan_stats *stats)
{
    if (scan == NULL)
        return invalid("no scan");
    if (isForkedCopy(scan)) {
        if (stats != NULL)
            memset(stats, 0, sizeof *stats); // the counts are the parent's to give
        if (scan->ownBoard != NULL)
            kestrova_close(scan->ownBoard); // the child's copy of the reopened board
        scan->~kestrova_scan();
        free(scan);
        return 0;
    }
    scan->stopRequested.store(true);
    scanWake(&scan->sync); // ends a sleep to the next slot or to the next reconnection
    scanThreadJoin(&scan->thread);
    if (stats != NULL) {
        scanLock(&scan->sync);
        fillStats(scan, stats);
        scanUnlock(&scan->sync);
    }
    if (scan->ownBoard != NULL)
        kestrova_close(scan->ownBoard);
    scanSyncDestroy(&scan->sync);
    scan->~kestrova_scan();
    free(scan); // the block kestrova_scan_start allocated: the scan sits at its start
    return 0;
}

} // extern "C"
