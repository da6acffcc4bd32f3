// `kestrova record`: its command line, and the progress and summary lines it prints. Plain
// functions without the board, so that they are tested on their own.
#ifndef KESTROVA_RECORD_OPTIONS_H
#define KESTROVA_RECORD_OPTIONS_H

#include <string>

#include "output/output.h"

// --scale CH=GAIN[,OFFSET[,UNIT]]: channel CH's value is raw x GAIN + OFFSET in UNIT.
struct ScaleOption {
    int channel;
    double gain;
    double offset;
    char unit[16];
};

struct RecordOptions {
    const char *serial = nullptr; // the board with this serial number; null: the first
    unsigned analogMask = 0xFF; // bit k: analog channel k
    unsigned portMask = 0; // bit p: port p, A = bit 0
    double rate = 0; // scans per second, 0.1 to 10000
    double duration = 0; // seconds; 0: no limit
    long long scans = 0; // scans to record; 0: no limit
    const char *output = "-"; // a file name, "-" for standard output, or a URL
    const OutputModule *format = nullptr; // --format's; once parsed, else FILE's (CSV for -)
    double vref = 0; // volts of a full-scale reading; 0: raw counts
    ScaleOption scales[8]; // the --scale options, one per channel at most
    int scaleCount = 0;
    bool portBits = false; // a column per port bit
    double rotateSeconds = 0; // --rotate DURATION: a new file per period; 0: never
    unsigned long long rotateBytes = 0; // --rotate SIZE: a new file once one holds SIZE
    bool reconnect = false;
    bool timing = false; // CSV's end_s column and the timing line
    bool quiet = false;
    long long queuePoints = 0; // --queue: a URL output's queue; 0: its default
    const char *user = nullptr; // --user: a URL output's user name
    const char *payload = nullptr; // --format as given for a URL output, which then sends it
    const char *tlsCa = nullptr; // --tls-ca: the certificates a URL output trusts
    bool metrics = false; // --metrics: serve /metrics over HTTP
    char metricsAddress[16] = "127.0.0.1"; // the IPv4 address it listens on
    int metricsPort = 0; // its port; 0: any free one
};

// Parses the arguments after `record` against its table of options (command_line.h). On a
// bad command line returns false with the reason in `error`, "record: ..." (arguments quoted
// and escaped as the tool's error lines show them).
bool parseRecordOptions(int argc, char **argv, RecordOptions *options, std::string *error);

// A rate as the summary names it: up to ten significant digits, no trailing zeros (100, 2.5).
std::string rateText(double rate);

// What a recording has done so far, or in all: every slot run is a scan written, a skipped
// slot or a dropped scan (taken but never written: the ring was full, or it was still unread
// or its write failed when the recording ended).
struct RecordCounts {
    long long scans; // scans written to the output
    double seconds; // the slots run over the rate
    double rate; // achieved scans per second
    long long skipped;
    long long dropped;
    long long gaps;
};

// The summary line, without its line end:
// "recorded N scans in T s at R Hz (asked Q Hz): S skipped, D dropped, G gaps".
std::string summaryLine(const RecordCounts &counts, double askedRate);

// A URL output's part of the summary: "sent N points, queued Q, lost L", Q the most points
// that waited at once.
std::string deliveryText(const Delivery &delivery);

// The progress line, without its line end: elapsed time, scans, achieved rate, skipped and
// dropped, and a bar with the percentage when `done` (0..1) is known (else below 0).
std::string progressLine(const RecordCounts &counts, double done);

// The warning for a rate the board could not keep, or empty when it kept it (within 1 %).
std::string rateWarning(const RecordCounts &counts, double askedRate);

// The timing line of --timing, without its line end: lateness and scan-time percentiles in
// microseconds, the rate error, and the UTC time of slot 0 from the first clock anchor:
// "timing: lateness p50 A us, p99 B us, p99.9 C us, max D us; scan p50 E us, p99 F us;
// rate error G ppm; started 2027-01-04T10:00:00.123456Z".
struct kestrova_scan_report;
std::string timingLine(const struct kestrova_scan_report &report, long long startUtcNs);

// "2027-01-04T10:00:00.123456Z" for nanoseconds since 1970-01-01 UTC.
std::string utcText(long long ns);

#endif // KESTROVA_RECORD_OPTIONS_H
