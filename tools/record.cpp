// `kestrova record`: opens the board, runs a scan (kestrova_scan_*) at the asked rate and
// writes each block of samples to the output as soon as it is read, whole lines (or whole zip
// members) at a time, so that what is on disk is a valid file at every moment but the last
// block. The scan engine owns the run: it ends the scan at the duration or the number of
// scans and counts the slots; the recorder writes and counts what reached the output. A
// signal only sets a flag; the loop sees it within one read's time-out, ends the scan, writes
// what the scan took until then and closes the file properly.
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
    sigaction(SIGHUP, &action, nullptr); // a closed terminal or a dropped ssh session
    // A closed pipe is a failed write (exit 3 with the summary), not the end of the process.
    signal(SIGPIPE, SIG_IGN);
}

// The output: a file descriptor, and how much of it is known to be a valid file.
struct Output {
    int fd;
    bool regular;      // a regular file, which can be cut back after a failed write
    uint64_t written;  // bytes written in all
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
    fputs("kestrova: record: `kestrova doctor` tells why\n", stderr);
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

// The sigrok session keeps what it needs of a scan: the sample of KestrovaBoard 1.0.0.
kestrova_sample plainSample(const kestrova_scan_sample &sample)
{
    kestrova_sample plain = {};
    plain.slot = sample.slot;
    plain.time_ns = sample.time_ns;
    plain.flags = sample.flags;
    memcpy(plain.analog, sample.analog, sizeof plain.analog);
    memcpy(plain.ports, sample.ports, sizeof plain.ports);
    return plain;
}

bool addSample(Recorder *recorder, const kestrova_scan_sample &sample, std::string *out)
{
    switch (recorder->format) {
    case RecordFormat::Csv:
        appendCsvLine(recorder->layout, sample, out);
        return true;
    case RecordFormat::JsonLines:
        appendJsonLine(recorder->layout, sample, out);
        return true;
    case RecordFormat::Sigrok:
        recorder->full = !srzipAdd(&recorder->sr, plainSample(sample), out);
        return !recorder->full;
    }
    return false;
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



// A standard stream that is closed would be the next descriptor opened: the output or the
// board's device node would take its place, and what was meant for the terminal would go
// there. Each closed one is held by /dev/null instead.
void holdStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int held = open("/dev/null", O_RDWR);
            if (held >= 0 && held != fd)
                close(held); // a lower one was taken meanwhile: nothing to hold
        }
}

bool isClosed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// Standard output on a terminal, or a name of one such as /dev/stdout or /dev/tty; an
// existing file is opened without being created or cut to tell.
bool namesTerminal(const char *output)
{
    if (strcmp(output, "-") == 0)
        return isatty(STDOUT_FILENO) != 0;
    int fd = open(output, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal;
}

kestrova_scan_options scanOptions(const RecordOptions &options)
{
    kestrova_scan_options scan;
    KESTROVA_SIZED_INIT(scan);
    scan.analog_mask = options.analogMask;
    scan.port_mask = options.portMask;
    scan.rate = options.rate;
    scan.reconnect = options.reconnect ? 1 : 0;
    scan.stop_after_s = options.duration;
    scan.stop_after_scans = options.scans;
    return scan;
}

kestrova_scan_report reportOf(struct kestrova_scan *scan)
{
    kestrova_scan_report report;
    KESTROVA_SIZED_INIT(report);
    kestrova_scan_get_report(scan, &report);
    return report;
}

// A board whose every transfer fails gives no scan at all and would be recorded for ever
// without a word: FAILING_FOR without a scan, with at least FAILURES_TO_END failed slots in
// it, ends the recording.
const std::chrono::seconds FAILING_FOR(3);
const long long FAILURES_TO_END = 3;

struct FailureWatch {
    long long scans;  // scans taken at the last change
    long long failed; // failed slots then
    std::chrono::steady_clock::time_point since;
};

// True once every transfer has failed for FAILING_FOR.
bool everyTransferFails(FailureWatch *watch, const kestrova_scan_report &report)
{
    auto now = std::chrono::steady_clock::now();
    if (report.scans != watch->scans) {
        *watch = {report.scans, report.failed, now};
        return false;
    }
    return report.failed - watch->failed >= FAILURES_TO_END && now - watch->since >= FAILING_FOR;
}

// One recording from the start of its scan to its end.
struct Recording {
    struct kestrova_scan *scan;
    Output output;
    Recorder *recorder;
    bool writable;       // every block so far reached the output
    bool ending;         // kestrova_scan_end was called: what comes now is the rest
    bool failing;        // every transfer failed for FAILING_FOR
    int lost;            // the error that ended the scan
    long long written;   // scans written to the output
    long long gapsWritten; // of them, those after a gap
};

void endScan(Recording *recording)
{
    if (!recording->ending)
        kestrova_scan_end(recording->scan);
    recording->ending = true;
}

// Writes a block of samples, whole; after a failed write the rest of the scan is read but not
// written, and counted as dropped.
void writeSamples(Recording *recording, const kestrova_scan_sample *samples, int count)
{
    if (!recording->writable || recording->recorder->full)
        return;
    std::string block;
    long long added = 0;
    long long gaps = 0;
    for (int i = 0; i < count; i++) {
        if (!addSample(recording->recorder, samples[i], &block)) {
            endScan(recording); // the archive is full; the samples before it are kept
            break;
        }
        added++;
        if ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
            gaps++;
    }
    if (!block.empty() && !writeAll(&recording->output, block)) {
        recording->writable = false;
        endScan(recording);
        return;
    }
    recording->written += added;
    recording->gapsWritten += gaps;
}

// The summary's counts: the slots the engine ran, and of the scans only those written.
RecordCounts countsOf(const kestrova_scan_report &report, const Recording &recording)
{
    return {recording.written, report.elapsed_s, report.achieved_rate, report.skipped,
            report.slots - report.skipped - recording.written, recording.gapsWritten};
}

// How far a recording with a limit has come, 0..1; below 0 without one.
double doneFraction(const RecordOptions &options, const RecordCounts &counts)
{
    if (options.duration > 0)
        return counts.seconds / options.duration;
    if (options.scans > 0)
        return static_cast<double>(counts.scans) / static_cast<double>(options.scans);
    return -1;
}

// Reads and writes until the scan has ended and every sample it took was handed out.
void runScan(Recording *recording, const RecordOptions &options)
{
    static kestrova_scan_sample samples[READ_BLOCK];
    const bool showsProgress = !options.quiet && isatty(STDERR_FILENO);
    Progress progress = {false, std::chrono::steady_clock::now() + PROGRESS_INTERVAL};
    FailureWatch watch = {0, 0, std::chrono::steady_clock::now()};
    auto nextCheck = std::chrono::steady_clock::now();
    for (;;) {
        if (stopRequested != 0)
            endScan(recording);
        int count = kestrova_scan_read_ex(recording->scan, samples, sizeof samples[0], READ_BLOCK,
                                          READ_TIMEOUT_MS);
        if (count == KESTROVA_ERROR_SCAN_ENDED)
            break;
        if (count < 0) {
            recording->lost = count;
            break;
        }
        writeSamples(recording, samples, count);
        auto now = std::chrono::steady_clock::now();
        if (now < nextCheck || recording->ending)
            continue;
        nextCheck = now + std::chrono::milliseconds(READ_TIMEOUT_MS);
        kestrova_scan_report report = reportOf(recording->scan);
        if (everyTransferFails(&watch, report)) {
            recording->failing = true;
            endScan(recording);
        }
        if (showsProgress && now >= progress.next) {
            RecordCounts counts = countsOf(report, *recording);
            counts.dropped -= report.unread; // not dropped yet: they wait to be written
            showProgress(&progress, counts, doneFraction(options, counts));
            progress.next = now + PROGRESS_INTERVAL;
        }
    }
    clearProgress(&progress);
}

// Whatever ended the recording, the file is closed properly: a .sr gets its last chunk and
// its central directory, after the chunks that reached the disk whole.
void finishOutput(Recording *recording)
{
    Recorder *recorder = recording->recorder;
    Output *output = &recording->output;
    if (recorder->format == RecordFormat::Sigrok) {
        std::string block;
        if (recording->writable) {
            srzipFinish(&recorder->sr, &block);
            recording->writable = writeAll(output, block);
        }
        if (!recording->writable && output->regular) {
            // The directory of the chunks on disk, after them: smaller than what failed.
            int firstError = output->error;
            output->written = srzipKeepWritten(&recorder->sr, output->written);
            block.clear();
            srzipFinish(&recorder->sr, &block);
            writeAll(output, block);
            output->error = firstError;
        }
    }
    if (output->fd != STDOUT_FILENO && close(output->fd) != 0 && recording->writable) {
        output->error = errno;
        recording->writable = false;
    }
}

// The lines after the recording, and its exit status.
int reportEnd(const Recording &recording, const RecordOptions &options,
              const kestrova_scan_report &report, long long startUtcNs)
{
    RecordCounts counts = countsOf(report, recording);
    // Slots skipped while the board was away are no sign of a rate it cannot keep.
    std::string warning = report.last_error == 0 ? rateWarning(counts, options.rate) : "";
    if (!warning.empty())
        fprintf(stderr, "%s\n", warning.c_str());
    fprintf(stderr, "%s\n", summaryLine(counts, options.rate).c_str());
    if (options.timing)
        fprintf(stderr, "%s\n", timingLine(report, startUtcNs).c_str());
    const Recorder &recorder = *recording.recorder;
    if (recorder.format == RecordFormat::Sigrok && recorder.sr.filled > 0)
        fprintf(stderr, "kestrova: record: %lld missing slots filled with the scan before\n",
                recorder.sr.filled);
    if (recorder.full)
        fprintf(stderr, "kestrova: record: the sigrok session reached the size of a plain zip "
                        "(4 GiB, 65535 members): stopped\n");
    if (recording.failing)
        fprintf(stderr, "kestrova: record: every transfer failed: %s (%lld slots failed)\n",
                kestrova_strerror(report.last_error), report.failed);
    else if (report.failed > 0)
        fprintf(stderr, "kestrova: record: %lld transfers failed, their slots skipped: %s\n",
                report.failed, kestrova_strerror(report.last_error));
    if (!recording.writable) {
        const Output &output = recording.output;
        fprintf(stderr, "kestrova: record: cannot write %s: %s\n",
                strcmp(options.output, "-") == 0 ? "to standard output"
                                                 : quoted(options.output).c_str(),
                strerror(output.error != 0 ? output.error : EIO));
        return EXIT_OUTPUT;
    }
    if (recording.lost < 0) {
        fprintf(stderr, "kestrova: record: the board was lost: %s (the file holds the %lld "
                        "scans before)\n",
                kestrova_strerror(recording.lost), recording.written);
        return EXIT_LOST;
    }
    if (recording.failing)
        return EXIT_LOST;
    if (recorder.full)
        return EXIT_OUTPUT;
    return 0;
}

// The UTC time at which slot 0 was due, from the scan's first clock anchor.
long long startUtcNs(struct kestrova_scan *scan)
{
    kestrova_clock_anchor anchor;
    KESTROVA_SIZED_INIT(anchor);
    if (kestrova_scan_get_anchor(scan, 0, &anchor) != 0)
        return 0;
    return anchor.utc_ns - anchor.scan_ns;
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
    if (strcmp(options.output, "-") == 0 && isClosed(STDOUT_FILENO)) {
        fputs("kestrova: record: standard output is closed: give -o FILE\n", stderr);
        return EXIT_OUTPUT;
    }
    holdStandardStreams();
    if (options.format == RecordFormat::Sigrok && namesTerminal(options.output)) {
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
    kestrova_scan_options config = scanOptions(options);
    struct kestrova_scan *scan = nullptr;
    int started = kestrova_scan_start_ex(board, &config, &scan);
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
    recorder.layout = recordLayout(options.analogMask, options.portMask, options.vref,
                                   options.timing);
    recorder.full = false;
    Recording recording = {scan, output, &recorder, true, false, false, 0, 0, 0};
    std::string header;
    beginOutput(&recorder, options, &header);
    if (!writeAll(&recording.output, header)) {
        recording.writable = false;
        endScan(&recording);
    }
    runScan(&recording, options);
    kestrova_scan_report report = reportOf(scan);
    // A recording that ended before the watch could see it fail is no success either.
    if (report.scans == 0 && report.failed > 0)
        recording.failing = true;
    long long startedUtc = startUtcNs(scan);
    kestrova_scan_stop(scan, nullptr);
    kestrova_close(board);
    finishOutput(&recording);
    return reportEnd(recording, options, report, startedUtc);
}
