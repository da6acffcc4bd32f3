// `kestrova record`: opens the board, runs a scan (kestrova_scan_*) at the asked rate and
// hands each block of samples to the output's format (output/output.h) as soon as it is read,
// so that what is on disk is a valid file at every moment but the last block. Each file gets
// its metadata (output/metadata.h) when it opens, completed when it closes; --rotate starts a
// new file at a period's first slot or once a file holds its size. The scan engine owns the run: it ends the scan at the duration or the number of
// scans and counts the slots; the recorder writes and counts what reached the output. A
// signal only sets a flag; the loop sees it within one read's time-out, ends the scan, writes
// what the scan took until then and closes the file properly. Run unattended, it tells systemd
// how it stands and serves its counts to Prometheus (unattended/): the loop only hands them
// on, after each block written and at each check.
#include "record.h"

#include <errno.h>
#include <math.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "argument_text.h"
#include "command_line.h"
#include "device_text.h"
#include "kestrova_board.h"
#include "output/metadata.h"
#include "output/output.h"
#include "record_formats.h"
#include "record_options.h"
#include "standard_streams.h"
#include "unattended/metrics.h"
#include "unattended/notify.h"

namespace {

const int READ_BLOCK = 1024; // samples per kestrova_scan_read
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
    // A block of about a tenth of a second: each format writes (and an HDF5 file flushes)
    // ten times a second, not once a scan.
    scan.ready_threshold = options.rate >= 20 ? static_cast<int>(options.rate / 10) : 1;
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
    long long scans; // scans taken at the last change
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

// The files of a recording: one, or with --rotate one after another. The slots run on across
// them: each scan is in exactly one file.
struct OutputFiles {
    const RecordOptions *options;
    struct kestrova_scan *scan; // whose clock anchors turn a sample's time into UTC
    RecordingFacts facts;
    nlohmann::json metadata; // the recording as known at the start, for every file's open
    void *current; // the open file's state, or NULL
    int index; // 1, 2, ... with --rotate; 0 without
    std::string path;
    FileFacts file;
    long long keptBefore; // scans, gaps and scans lost in the files closed so far
    long long gapsBefore;
    long long lostBefore;
    std::string notes; // the formats' own lines for the end
    OutputStatus last; // of the file closed last
    int error; // errno of the first failure to open or write, else 0
    bool full; // the format takes no more scans
    bool rotateNow; // the file holds its --rotate size: the next block starts another
};

bool rotates(const RecordOptions &options)
{
    return options.rotateSeconds > 0 || options.rotateBytes > 0;
}

// "run.csv" as its file number `index`: "run-0001.csv"; the name itself without --rotate.
std::string fileName(const char *path, int index)
{
    if (index == 0)
        return path;
    std::string name = path;
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        dot = name.size();
    char number[16];
    snprintf(number, sizeof number, "-%04d", index);
    return name.substr(0, dot) + number + name.substr(dot);
}

// The period of --rotate DURATION that a slot is in.
long long periodOf(const RecordOptions &options, long long slot)
{
    double slotsPerPeriod = options.rotateSeconds * options.rate;
    return static_cast<long long>(floor(static_cast<double>(slot) / slotsPerPeriod + 1e-9));
}

bool hasSidecar(const OutputFiles &files)
{
    return (files.options->format->flags & (OUTPUT_OWN_METADATA | OUTPUT_URL)) == 0 &&
           !metadataPathOf(files.path.c_str()).empty();
}

void writeSidecar(OutputFiles *files, const nlohmann::json &metadata)
{
    if (!hasSidecar(*files))
        return;
    bool csv = files->options->format == outputByName("csv");
    int error = 0;
    if (!writeJsonFile(metadataPathOf(files->path.c_str()),
                       sidecarOf(files->path.c_str(), *files->facts.layout, csv, metadata),
                       &error) &&
        files->error == 0)
        files->error = error;
}

// A sample's time_ns on the wall clock, from the latest clock anchor.
long long utcOfSample(struct kestrova_scan *scan, long long timeNs)
{
    kestrova_clock_anchor anchor;
    KESTROVA_SIZED_INIT(anchor);
    if (kestrova_scan_get_anchor(scan, -1, &anchor) != 0)
        return 0;
    return anchor.utc_ns + (timeNs - anchor.scan_ns);
}

bool openFile(OutputFiles *files, int index)
{
    files->index = index;
    files->path = fileName(files->options->output, index);
    files->file = FileFacts{index, 0, -1, -1};
    struct kestrova_scan *scan = files->scan;
    OutputTarget target = {files->path.c_str(),
                           files->facts.layout,
                           files->options->rate,
                           static_cast<long long>(time(nullptr)),
                           &files->metadata,
                           &files->facts.board,
                           [scan](long long timeNs) { return utcOfSample(scan, timeNs); },
                           files->options->queuePoints,
                           files->options->user,
                           files->options->payload,
                           files->options->tlsCa};
    int error = 0;
    files->current = files->options->format->open(target, &error);
    if (files->current == nullptr) {
        files->error = error;
        return false;
    }
    writeSidecar(files, files->metadata);
    return true;
}

// The wall clock now, in ns since 1970-01-01 UTC.
long long utcNowNs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The first clock anchor and the latest (once there is one after it).
int anchorsOf(struct kestrova_scan *scan, kestrova_clock_anchor anchors[2])
{
    int count = 0;
    for (long long index : {0LL, -1LL}) {
        KESTROVA_SIZED_INIT(anchors[count]);
        if (kestrova_scan_get_anchor(scan, index, &anchors[count]) == 0)
            count++;
    }
    if (count == 2 && anchors[1].utc_ns == anchors[0].utc_ns)
        count = 1; // the first is the latest
    return count;
}

// Closes the open file with its completed metadata: `end` says why it ended.
void closeFile(OutputFiles *files, struct kestrova_scan *scan, const char *end)
{
    if (files->current == nullptr)
        return;
    const OutputModule *format = files->options->format;
    OutputStatus status = format->status(files->current);
    files->file.scans = status.scansKept;
    kestrova_scan_report report = reportOf(scan);
    kestrova_clock_anchor anchors[2];
    int anchorCount = anchorsOf(scan, anchors);
    nlohmann::json metadata = files->metadata;
    completeMetadata(&metadata, report, anchors, anchorCount, files->file, utcNowNs(), end);
    status = format->close(files->current, metadata, &files->notes);
    files->current = nullptr;
    metadata["file"]["scans"] = status.scansKept; // what the closed file holds, for the beside
    writeSidecar(files, metadata);
    files->keptBefore += status.scansKept;
    files->gapsBefore += status.gapsKept;
    files->lostBefore += status.delivery.lost;
    files->last = status;
    if (status.error != 0 && files->error == 0)
        files->error = status.error;
}

// Writes samples that all belong in the open file. False when the output failed or is full.
bool writeToFile(OutputFiles *files, const kestrova_scan_sample *samples, int count)
{
    const OutputModule *format = files->options->format;
    long long before = format->status(files->current).scansKept;
    Written written = format->write(files->current, samples, count);
    OutputStatus status = format->status(files->current);
    long long added = status.scansKept - before;
    if (added > 0) {
        if (files->file.firstSlot < 0)
            files->file.firstSlot = samples[0].slot;
        files->file.lastSlot = samples[added - 1].slot;
    }
    if (written == Written::Full)
        files->full = true;
    if (written == Written::Failed && files->error == 0)
        files->error = status.error;
    if (files->options->rotateBytes > 0 && status.bytes >= files->options->rotateBytes)
        files->rotateNow = true;
    return written == Written::Ok;
}

// Writes a block of samples, starting a new file wherever --rotate says.
bool writeBlock(OutputFiles *files, struct kestrova_scan *scan, const kestrova_scan_sample *samples,
                int count)
{
    const RecordOptions &options = *files->options;
    int done = 0;
    while (done < count) {
        int run = count - done;
        if (options.rotateSeconds > 0) {
            long long period = periodOf(options, samples[done].slot);
            run = 1;
            while (done + run < count && periodOf(options, samples[done + run].slot) == period)
                run++;
            if (files->file.firstSlot >= 0 && periodOf(options, files->file.firstSlot) != period)
                files->rotateNow = true;
        }
        if (files->rotateNow) {
            files->rotateNow = false;
            closeFile(files, scan, "rotated");
            if (files->error != 0 || !openFile(files, files->index + 1))
                return false;
        }
        if (!writeToFile(files, samples + done, run))
            return false;
        done += run;
    }
    return true;
}

// What reached the outputs so far; queued is the open output's.
OutputStatus keptSoFar(const OutputFiles &files)
{
    OutputStatus status = {};
    status.scansKept = files.keptBefore;
    status.gapsKept = files.gapsBefore;
    status.delivery.lost = files.lostBefore;
    status.error = files.error;
    if (files.current != nullptr) {
        OutputStatus open = files.options->format->status(files.current);
        status.scansKept += open.scansKept;
        status.gapsKept += open.gapsKept;
        status.delivery.sent += open.delivery.sent;
        status.delivery.lost += open.delivery.lost;
        status.delivery.queued = open.delivery.queued;
        status.delivery.mostQueued = open.delivery.mostQueued;
    }
    return status;
}

// One recording from the start of its scan to its end.
struct Recording {
    struct kestrova_scan *scan;
    OutputFiles *files;
    bool writable; // every block so far reached the output
    bool ending; // kestrova_scan_end was called: what comes now is the rest
    bool failing; // every transfer failed for FAILING_FOR
    int lost; // the error that ended the scan
    Notifier *notifier;
    MetricsServer *metrics; // NULL without --metrics
};

void endScan(Recording *recording)
{
    if (!recording->ending)
        kestrova_scan_end(recording->scan);
    recording->ending = true;
}

// Writes a block of samples; after a failed write the rest of the scan is read but not
// written, and counted as dropped. True when the block reached the output.
bool writeSamples(Recording *recording, const kestrova_scan_sample *samples, int count)
{
    if (!recording->writable || recording->files->full || count == 0)
        return false;
    if (!writeBlock(recording->files, recording->scan, samples, count)) {
        recording->writable = recording->files->error == 0; // full is no write error
        endScan(recording);
        return false;
    }
    return true;
}

// The summary's counts: the slots the engine ran, and of the scans only those written.
RecordCounts countsOf(const kestrova_scan_report &report, const Recording &recording)
{
    OutputStatus kept = keptSoFar(*recording.files);
    return {kept.scansKept,
            report.elapsed_s,
            report.achieved_rate,
            report.skipped,
            report.slots - report.skipped - kept.scansKept,
            kept.gapsKept};
}

// The counts while the scan runs: the samples still unread are not dropped yet, they wait to
// be written.
RecordCounts countsSoFar(const kestrova_scan_report &report, const Recording &recording)
{
    RecordCounts counts = countsOf(report, recording);
    counts.dropped -= report.unread;
    return counts;
}

// A block reached the output: the age of the last block starts again, and systemd hears of
// it (its watchdog fed) when a notification is due.
void blockWritten(Recording *recording)
{
    metricsBlockWritten(recording->metrics);
    auto now = std::chrono::steady_clock::now();
    if (notificationDue(*recording->notifier, now))
        notifyBlockWritten(recording->notifier, now,
                           countsSoFar(reportOf(recording->scan), *recording));
}

void publishMetrics(Recording *recording, const RecordCounts &counts,
                    const kestrova_scan_report &report)
{
    if (recording->metrics == nullptr)
        return;
    OutputStatus output = keptSoFar(*recording->files);
    metricsPublish(recording->metrics,
                   {counts.scans, counts.skipped, counts.dropped, counts.gaps, report.late_p99_ns,
                    output.delivery.queued, output.delivery.lost});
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
        if (writeSamples(recording, samples, count))
            blockWritten(recording);
        auto now = std::chrono::steady_clock::now();
        if (now < nextCheck || recording->ending)
            continue;
        nextCheck = now + std::chrono::milliseconds(READ_TIMEOUT_MS);
        kestrova_scan_report report = reportOf(recording->scan);
        if (everyTransferFails(&watch, report)) {
            recording->failing = true;
            endScan(recording);
        }
        RecordCounts counts = countsSoFar(report, *recording);
        publishMetrics(recording, counts, report);
        if (showsProgress && now >= progress.next) {
            showProgress(&progress, counts, doneFraction(options, counts));
            progress.next = now + PROGRESS_INTERVAL;
        }
    }
    clearProgress(&progress);
}

// Why the recording ended, as its last file's metadata says.
const char *endOf(const Recording &recording)
{
    if (recording.lost < 0)
        return "board lost";
    if (recording.failing)
        return "every transfer failed";
    if (!recording.writable)
        return "output failed";
    if (recording.files->full)
        return "output full";
    return stopRequested != 0 ? "stopped" : "done";
}

// The lines after the recording, and its exit status.
int reportEnd(const Recording &recording, const RecordOptions &options,
              const kestrova_scan_report &report, long long startUtcNs)
{
    const OutputFiles &files = *recording.files;
    RecordCounts counts = countsOf(report, recording);
    // Slots skipped while the board was away are no sign of a rate it cannot keep.
    std::string warning = report.last_error == 0 ? rateWarning(counts, options.rate) : "";
    if (!warning.empty())
        fprintf(stderr, "%s\n", warning.c_str());
    std::string summary = summaryLine(counts, options.rate);
    if ((options.format->flags & OUTPUT_URL) != 0)
        summary += "; " + deliveryText(files.last.delivery);
    fprintf(stderr, "%s\n", summary.c_str());
    if (options.timing)
        fprintf(stderr, "%s\n", timingLine(report, startUtcNs).c_str());
    fputs(files.notes.c_str(), stderr);
    if (recording.failing)
        fprintf(stderr, "kestrova: record: every transfer failed: %s (%lld slots failed)\n",
                kestrova_strerror(report.last_error), report.failed);
    else if (report.failed > 0)
        fprintf(stderr, "kestrova: record: %lld transfers failed, their slots skipped: %s\n",
                report.failed, kestrova_strerror(report.last_error));
    if (files.error != 0) {
        fprintf(stderr, "kestrova: record: cannot write %s: %s\n",
                strcmp(options.output, "-") == 0 ? "to standard output"
                                                 : quoted(files.path.c_str()).c_str(),
                strerror(files.error));
        return EXIT_OUTPUT;
    }
    if (recording.lost < 0) {
        fprintf(stderr,
                "kestrova: record: the board was lost: %s (the file holds the %lld "
                "scans before)\n",
                kestrova_strerror(recording.lost), counts.scans);
        return EXIT_EXCHANGE;
    }
    if (recording.failing)
        return EXIT_EXCHANGE;
    if (files.full || files.last.delivery.lost > 0)
        return EXIT_OUTPUT;
    return EXIT_DONE;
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

RecordLayout layoutOf(const RecordOptions &options)
{
    RecordLayout layout =
        recordLayout(options.analogMask, options.portMask, options.vref, options.timing);
    for (int i = 0; i < options.scaleCount; i++) {
        const ScaleOption &scale = options.scales[i];
        setScale(&layout, scale.channel, scale.gain, scale.offset, scale.unit);
    }
    layout.portBits = options.portBits;
    return layout;
}

// The --metrics server, stopped whichever way the recording ends.
using MetricsHandle = std::unique_ptr<MetricsServer, void (*)(MetricsServer *)>;

// Serves --metrics, or returns false after saying why it cannot.
bool serveMetrics(const RecordOptions &options, MetricsHandle *metrics)
{
    if (!options.metrics)
        return true;
    std::string error;
    metrics->reset(startMetricsServer(options.metricsAddress, options.metricsPort, &error));
    if (*metrics == nullptr) {
        fprintf(stderr, "kestrova: record: --metrics: %s\n", error.c_str());
        return false;
    }
    fprintf(stderr, "kestrova: record: metrics on http://%s:%d/metrics\n", options.metricsAddress,
            metricsPort(metrics->get()));
    return true;
}

std::vector<std::string> commandLineOf(int argc, char **argv)
{
    std::vector<std::string> command = {"kestrova", "record"};
    for (int i = 0; i < argc; i++)
        command.push_back(argv[i]);
    return command;
}

} // namespace

int runRecord(int argc, char **argv)
{
    RecordOptions options;
    std::string error;
    if (!parseRecordOptions(argc, argv, &options, &error))
        return refuseCommandLine(error);
    if (strcmp(options.output, "-") == 0 && standardOutputWasClosed()) {
        fputs("kestrova: record: standard output is closed: give -o FILE\n", stderr);
        return EXIT_OUTPUT;
    }
    if ((options.format->flags & OUTPUT_BINARY) != 0 && namesTerminal(options.output))
        return refuseCommandLine(std::string("record: ") + options.format->binaryKind +
                                 ", not for a terminal: give -o FILE");
    MetricsHandle metrics(nullptr, stopMetricsServer);
    if (!serveMetrics(options, &metrics))
        return EXIT_OUTPUT;
    Notifier notifier;
    startNotifier(&notifier);
    struct kestrova_board *board = nullptr;
    int opened = kestrova_open(options.serial, &board);
    if (opened < 0) {
        explainMissingBoard(opened, options.serial);
        return EXIT_NO_BOARD;
    }
    RecordLayout layout = layoutOf(options);
    OutputFiles files = {};
    files.options = &options;
    files.facts.layout = &layout;
    KESTROVA_SIZED_INIT(files.facts.board);
    kestrova_get_details(board, &files.facts.board);
    files.facts.rate = options.rate;
    files.facts.format = options.format->name;
    files.facts.command = commandLineOf(argc, argv);

    stopRequested = 0;
    catchStopSignals();
    kestrova_scan_options config = scanOptions(options);
    struct kestrova_scan *scan = nullptr;
    int started = kestrova_scan_start_ex(board, &config, &scan);
    if (started < 0) {
        fprintf(stderr, "kestrova: record: cannot start the scan: %s\n",
                escaped(errorText(started).c_str(), '\0').c_str());
        kestrova_close(board);
        return EXIT_NO_BOARD;
    }
    files.scan = scan;
    files.facts.startedUtcNs = startUtcNs(scan);
    files.metadata = recordingMetadata(files.facts);
    if ((options.format->flags & OUTPUT_WHOLE_RATES) != 0 && !anyScaled(layout))
        fputs("kestrova: record: warning: the analog values are raw counts 0-255, which sigrok "
              "shows as volts: give --vref or --scale for their units\n",
              stderr);

    Recording recording = {};
    recording.scan = scan;
    recording.files = &files;
    recording.writable = true;
    recording.notifier = &notifier;
    recording.metrics = metrics.get();
    if (!openFile(&files, rotates(options) ? 1 : 0)) {
        recording.writable = false;
        endScan(&recording);
    }
    runScan(&recording, options);
    kestrova_scan_report report = reportOf(scan);
    // A recording that ended before the watch could see it fail is no success either.
    if (report.scans == 0 && report.failed > 0)
        recording.failing = true;
    RecordCounts counts = countsOf(report, recording);
    publishMetrics(&recording, counts, report);
    notifyStopping(&notifier, summaryLine(counts, options.rate));
    closeFile(&files, scan, endOf(recording));
    long long startedUtc = startUtcNs(scan);
    kestrova_scan_stop(scan, nullptr);
    kestrova_close(board);
    return reportEnd(recording, options, report, startedUtc);
}
