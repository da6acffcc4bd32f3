// `kestrova record`: opens the board, runs a scan (kestrova_scan_*) at the asked rate and
// writes each block of samples to the output as soon as it is read, whole lines (or whole zip
// members) at a time, so that what is on disk is a valid file at every moment but the last
// block. A signal only sets a flag; the loop sees it within one read's time-out, stops the
// scan and closes the file properly.
#include "record.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "argument_text.h"
#include "device_text.h"
#include "kestrova_board.h"
#include "record_formats.h"
#include "record_options.h"
#include "srzip.h"

namespace {

const int EXIT_NO_BOARD = 1;
const int EXIT_USAGE = 2;
const int EXIT_OUTPUT = 3;
const int EXIT_LOST = 4;

const int READ_BLOCK = 1024;     // samples per kestrova_scan_read
const int READ_TIMEOUT_MS = 100; // how long a stop request may wait to be seen
const std::chrono::milliseconds PROGRESS_INTERVAL(500);

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

void catchStopSignals()
{
    struct sigaction action = {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A closed pipe is a failed write (exit 3 with the summary), not the end of the process.
    signal(SIGPIPE, SIG_IGN);
}

// The output: a file descriptor, and how much of it is known to be a valid file.
struct Output {
    int fd;
    bool regular;      // a regular file, which can be cut back after a failed write
    uint64_t written;  // bytes written for good (a .sr file's tail after them is not)
    int error;         // errno of the first failed write, else 0
};

bool writeAll(Output *output, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(output->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            output->error = n < 0 ? errno : EIO;
            // Cut a partial block off, so that the file ends where the last whole one did, and
            // write on from there.
            if (output->regular &&
                (ftruncate(output->fd, static_cast<off_t>(output->written)) != 0 ||
                 lseek(output->fd, static_cast<off_t>(output->written), SEEK_SET) < 0))
                output->error = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    output->written += bytes.size();
    return true;
}

// Prints the warning of a device that could not be opened or queried, as `kestrova list` does.
int printWarning(const struct kestrova_device *device, void *)
{
    std::string warning = warningLine(*device);
    if (!warning.empty())
        fprintf(stderr, "%s\n", warning.c_str());
    return 0;
}

// Why no board could be opened, as `kestrova list` tells it: the search's warnings for the
// devices it could not open or query, escaped, then the library's reason.
void explainMissingBoard(int error, const char *serial)
{
    std::string reason = errorText(error);
    kestrova_enumerate(nullptr, printWarning, nullptr);
    if (serial != nullptr)
        fprintf(stderr, "kestrova: record: no board with serial number '%s': %s\n",
                escaped(serial, '\'').c_str(), escaped(reason.c_str(), '\0').c_str());
    else
        fprintf(stderr, "kestrova: record: no board: %s\n", escaped(reason.c_str(), '\0').c_str());
}

// The format's writer state: the text formats need none but the layout.
struct Recorder {
    RecordFormat format;
    RecordLayout layout;
    SrzipWriter sr;
    bool full; // the .sr archive reached the limit of a plain zip
};

void beginOutput(Recorder *recorder, const RecordOptions &options, std::string *out)
{
    if (recorder->format == RecordFormat::Sigrok)
        srzipBegin(&recorder->sr, recorder->layout, static_cast<long long>(options.rate),
                   static_cast<long long>(time(nullptr)), out);
    else if (recorder->format == RecordFormat::Csv)
        appendCsvHeader(recorder->layout, out);
}

// Writes a block of the output. On a file, a .sr block ends in the archive's tail (the chunk
// being gathered and the zip directory), which the next block writes over: the file is a
// whole archive after every block.
bool writeBlock(Output *output, Recorder *recorder, std::string *block)
{
    size_t tail = 0;
    if (recorder->format == RecordFormat::Sigrok && output->regular)
        tail = srzipAppendTail(&recorder->sr, block);
    if (block->empty())
        return true;
    if (!writeAll(output, *block))
        return false;
    output->written -= tail;
    if (tail > 0 && lseek(output->fd, static_cast<off_t>(output->written), SEEK_SET) < 0) {
        output->error = errno;
        return false;
    }
    return true;
}

bool addSample(Recorder *recorder, const kestrova_sample &sample, std::string *out)
{
    switch (recorder->format) {
    case RecordFormat::Csv:
        appendCsvLine(recorder->layout, sample, out);
        return true;
    case RecordFormat::JsonLines:
        appendJsonLine(recorder->layout, sample, out);
        return true;
    case RecordFormat::Sigrok:
        recorder->full = !srzipAdd(&recorder->sr, sample, out);
        return !recorder->full;
    }
    return false;
}

RecordCounts countsOf(const kestrova_scan_stats &stats, long long written)
{
    // Samples still unread when the scan stopped were taken but never written: dropped.
    return {written, stats.elapsed_s, stats.achieved_rate, stats.skipped,
            stats.dropped + stats.unread, stats.gaps};
}

// How long the last slot of a --duration may take to come, before the board counts as away.
const double TAIL_GRACE_S = 0.5;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The scan accounts for the slots while the board is away only once it is back: a recording
// that ends before then counts the slots due since the last one run as skipped, so that
// every slot due is a scan, skipped or dropped.
void countSlotsAway(RecordCounts *counts, const kestrova_scan_stats &stats, double seconds,
                    double rate)
{
    long long due = static_cast<long long>(seconds * rate);
    long long run = stats.scans + stats.skipped + stats.dropped;
    if (due <= run)
        return;
    counts->skipped += due - run;
    counts->seconds = seconds;
    counts->rate = static_cast<double>(stats.scans + stats.dropped) / seconds;
}

struct Progress {
    bool shown; // a progress line is on the terminal
    std::chrono::steady_clock::time_point next;
};

void showProgress(Progress *progress, const RecordCounts &counts, double done)
{
    fprintf(stderr, "\r%s\033[K", progressLine(counts, done).c_str());
    fflush(stderr);
    progress->shown = true;
}

void clearProgress(Progress *progress)
{
    if (progress->shown)
        fputs("\r\033[K", stderr);
    progress->shown = false;
}

int openOutput(const RecordOptions &options, Output *output)
{
    *output = Output{STDOUT_FILENO, false, 0, 0};
    if (strcmp(options.output, "-") != 0) {
        output->fd = open(options.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (output->fd < 0) {
            fprintf(stderr, "kestrova: record: cannot write %s: %s\n",
                    quoted(options.output).c_str(), strerror(errno));
            return EXIT_OUTPUT;
        }
    }
    struct stat status;
    output->regular = fstat(output->fd, &status) == 0 && S_ISREG(status.st_mode);
    return 0;
}

} // namespace

void printRecordHelp()
{
    printf("usage: %s\n%s", recordUsage, recordHelp);
}

int runRecord(int argc, char **argv)
{
    for (int i = 0; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0) {
            printRecordHelp();
            return 0;
        }
    RecordOptions options;
    std::string error;
    if (!parseRecordOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "kestrova: %s (see kestrova --help)\n", error.c_str());
        return EXIT_USAGE;
    }

    if (options.format == RecordFormat::Sigrok && strcmp(options.output, "-") == 0 &&
        isatty(STDOUT_FILENO)) {
        fputs("kestrova: record: a sigrok session is a zip archive, not for a terminal: give "
              "-o FILE (see kestrova --help)\n", stderr);
        return EXIT_USAGE;
    }
    struct kestrova_board *board = nullptr;
    int opened = kestrova_open(options.serial, &board);
    if (opened < 0) {
        explainMissingBoard(opened, options.serial);
        return EXIT_NO_BOARD;
    }
    Output output;
    if (openOutput(options, &output) != 0) {
        kestrova_close(board);
        return EXIT_OUTPUT;
    }

    stopRequested = 0;
    catchStopSignals();
    kestrova_scan_config config = {};
    config.analog_mask = options.analogMask;
    config.port_mask = options.portMask;
    config.rate = options.rate;
    config.ring_scans = 0;
    config.reconnect = options.reconnect ? 1 : 0;
    struct kestrova_scan *scan = nullptr;
    int started = kestrova_scan_start(board, &config, &scan);
    const std::chrono::steady_clock::time_point scanStarted = std::chrono::steady_clock::now();
    if (started < 0) {
        fprintf(stderr, "kestrova: record: cannot start the scan: %s\n",
                escaped(errorText(started).c_str(), '\0').c_str());
        kestrova_close(board);
        if (output.fd != STDOUT_FILENO)
            close(output.fd);
        return EXIT_NO_BOARD;
    }

    static Recorder recorder; // the .sr buffers are large: not on the stack
    recorder.format = options.format;
    recorder.layout = recordLayout(options.analogMask, options.portMask, options.vref);
    recorder.full = false;
    std::string block;
    beginOutput(&recorder, options, &block);
    bool writable = writeBlock(&output, &recorder, &block);

    const long long slotLimit = slotsInDuration(options);
    const bool showsProgress = !options.quiet && isatty(STDERR_FILENO);
    Progress progress = {false, std::chrono::steady_clock::now() + PROGRESS_INTERVAL};
    static kestrova_sample samples[READ_BLOCK];
    long long written = 0;
    long long gapsWritten = 0; // written scans that came after a gap
    int lost = 0;       // the error that ended the scan
    bool reached = false; // the duration or the number of scans is reached
    while (writable && !reached) {
        // After a stop request, only what the scan has already taken.
        bool stopping = stopRequested != 0;
        int count = kestrova_scan_read(scan, samples, READ_BLOCK, stopping ? 0 : READ_TIMEOUT_MS);
        if (count < 0) {
            lost = count;
            break;
        }
        block.clear();
        for (int i = 0; i < count && !reached; i++) {
            if ((slotLimit > 0 && samples[i].slot >= slotLimit) ||
                (options.scans > 0 && written >= options.scans)) {
                reached = true;
                break;
            }
            if (!addSample(&recorder, samples[i], &block)) {
                reached = true; // the archive is full; the samples before it are kept
                break;
            }
            written++;
            if ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
                gapsWritten++;
        }
        reached = reached || (options.scans > 0 && written >= options.scans);
        if (slotLimit > 0 && !reached) {
            // The duration is over once its last slot has run, or, while the board is away
            // under --reconnect (the scan runs no slots then), once its time is past.
            kestrova_scan_stats stats = {};
            reached = kestrova_scan_get_stats(scan, &stats) == 0 && stats.unread == 0 &&
                      (stats.elapsed_s * options.rate >= static_cast<double>(slotLimit) + 0.5 ||
                       secondsSince(scanStarted) >= slotLimit / options.rate + TAIL_GRACE_S);
        }
        writable = writeBlock(&output, &recorder, &block);
        if (stopping && count == 0)
            break;
        if (showsProgress && std::chrono::steady_clock::now() >= progress.next) {
            kestrova_scan_stats stats = {};
            if (kestrova_scan_get_stats(scan, &stats) == 0) {
                double done = -1;
                if (slotLimit > 0)
                    done = static_cast<double>(written) / static_cast<double>(slotLimit);
                else if (options.scans > 0)
                    done = static_cast<double>(written) / static_cast<double>(options.scans);
                showProgress(&progress, countsOf(stats, written), done);
            }
            progress.next = std::chrono::steady_clock::now() + PROGRESS_INTERVAL;
        }
    }
    kestrova_scan_stats stats = {};
    kestrova_scan_stop(scan, &stats);
    kestrova_close(board);

    // Whatever ended the recording, the file is closed properly: a .sr gets its last chunk and
    // its central directory, after the chunks that reached the disk whole.
    if (recorder.format == RecordFormat::Sigrok) {
        block.clear();
        if (writable) {
            srzipFinish(&recorder.sr, &block);
            writable = writeAll(&output, block);
        }
        if (!writable && output.regular) {
            // The directory of the chunks on disk, after them: smaller than what failed.
            int firstError = output.error;
            output.written = srzipKeepWritten(&recorder.sr, output.written);
            block.clear();
            srzipFinish(&recorder.sr, &block);
            writeAll(&output, block);
            output.error = firstError;
        }
    }
    if (output.fd != STDOUT_FILENO && close(output.fd) != 0 && writable) {
        output.error = errno;
        writable = false;
    }

    clearProgress(&progress);
    RecordCounts counts = countsOf(stats, written);
    counts.gaps = gapsWritten;
    bool durationRun = reached && slotLimit > 0 &&
                       stats.elapsed_s * options.rate >= static_cast<double>(slotLimit) - 0.5;
    if (durationRun) {
        // The scan ran on past the duration until it was stopped: the summary is of the slots
        // within it, each a scan written, a dropped one or a skipped one.
        counts.seconds = static_cast<double>(slotLimit) / options.rate;
        counts.dropped = stats.dropped;
        counts.skipped = slotLimit - written - counts.dropped;
        if (counts.skipped < 0)
            counts.skipped = 0;
        counts.rate = static_cast<double>(written + counts.dropped) / counts.seconds;
    } else if (stats.last_error != 0) {
        countSlotsAway(&counts, stats, slotLimit > 0 ? slotLimit / options.rate
                                                     : secondsSince(scanStarted),
                       options.rate);
    }
    if (recorder.format == RecordFormat::Sigrok) {
        // Scans in chunks that did not reach the file whole were taken, not written: dropped.
        long long kept = srzipScansKept(&recorder.sr, &counts.gaps);
        counts.dropped += counts.scans - kept;
        counts.scans = kept;
    }
    // Slots skipped while the board was away are no sign of a rate it cannot keep.
    std::string warning = stats.last_error == 0 ? rateWarning(counts, options.rate) : "";
    if (!warning.empty())
        fprintf(stderr, "%s\n", warning.c_str());
    fprintf(stderr, "%s\n", summaryLine(counts, options.rate).c_str());
    if (recorder.format == RecordFormat::Sigrok && recorder.sr.filled > 0)
        fprintf(stderr, "kestrova: record: %lld missing slots filled with the scan before\n",
                recorder.sr.filled);
    if (recorder.full)
        fprintf(stderr, "kestrova: record: the sigrok session reached the size of a plain zip "
                        "(4 GiB, 65535 members): stopped\n");
    if (!writable) {
        fprintf(stderr, "kestrova: record: cannot write %s: %s\n",
                strcmp(options.output, "-") == 0 ? "to standard output"
                                                 : quoted(options.output).c_str(),
                strerror(output.error != 0 ? output.error : EIO));
        return EXIT_OUTPUT;
    }
    if (lost < 0) {
        fprintf(stderr, "kestrova: record: the board was lost: %s (the file holds the %lld "
                        "scans before)\n",
                kestrova_strerror(lost), written);
        return EXIT_LOST;
    }
    if (recorder.full)
        return EXIT_OUTPUT;
    return 0;
}
