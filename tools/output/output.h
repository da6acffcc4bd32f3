// The output formats of `kestrova record`, one module each, as libsigrok keeps its output
// modules: a name, an extension and three calls (open, write a block of scans, close). The
// record loop knows no format: it finds the module by --format or by the file's extension in
// one table (outputModules), or for a URL (influx://..., mqtt://...) by its scheme in another
// (urlOutputs), and hands it the scans as they come.
#ifndef KESTROVA_OUTPUT_H
#define KESTROVA_OUTPUT_H

#include <stdint.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "kestrova_board.h"
#include "record_formats.h"

// What a module is told when it opens an output.
struct OutputTarget {
    const char *path; // a file name, "-" for standard output, or a URL
    const RecordLayout *layout; // the columns and their scales
    double rate; // scans per second asked
    long long startedUnixTime; // the recording's start on the wall clock, in seconds
    const nlohmann::json *metadata; // the recording as known at the open
    const kestrova_board_details *board; // its serial number and location, for tags
    // A sample's time_ns on the wall clock: ns since 1970-01-01 UTC, from the scan's clock
    // anchors.
    std::function<long long(long long timeNs)> utcOf;
    long long queuePoints; // --queue: points a URL output keeps while its server is away
    const char *user; // --user: the name a URL output logs in with, or NULL
    const char *payload; // --format's name as given to a URL output, or NULL
    const char *tlsCa; // --tls-ca: the certificates a URL output trusts, or NULL
};

// What the command line asks of a URL output, for its check before anything is opened.
struct UrlOptions {
    const char *user; // --user, or NULL
    const char *format; // --format's name, or NULL
    const char *tlsCa; // --tls-ca, or NULL
};

enum class Written {
    Ok, // the block reached the output
    Full, // the format can take no more scans (the block's rest was left out)
    Failed // the output could not be written; what it holds stays valid
};

// How an output stands: what reached it, for the summary, for --rotate and for the metrics.
// For a URL output, the scans it took (scansKept) go on to its server as points: each one is
// sent, waits in its queue, or is lost (the queue was full, or the server refused it).
struct Delivery {
    long long sent; // points the server took
    long long mostQueued; // the most points that waited at once
    long long lost;
    long long queued; // points that wait in the queue now
};

struct OutputStatus {
    long long scansKept; // scans that reached the output whole
    long long gapsKept; // of them, those flagged after a gap
    uint64_t bytes; // bytes written to the output
    int error; // errno of the first failure, else 0
    Delivery delivery; // a URL output's points; zero for a file
};

enum : unsigned {
    OUTPUT_BINARY = 1, // never to a terminal
    OUTPUT_WHOLE_RATES = 2, // only whole numbers of scans per second
    OUTPUT_OWN_METADATA = 4, // keeps the metadata inside its file: no file beside it
    OUTPUT_URL = 8, // sends to a server named by a URL: no file, no --rotate
    OUTPUT_FILE_ONLY = 16 // writes where it seeks: to a file, never to standard output
};

struct OutputModule {
    const char *name; // as --format names it: "csv"
    const char *extension; // of a file's name: ".csv"
    const char *description;
    unsigned flags; // OUTPUT_*
    // Opens the output and writes its start; NULL with errno's reason in *error.
    void *(*open)(const OutputTarget &target, int *error);
    Written (*write)(void *state, const kestrova_scan_sample *samples, int count);
    // Ends the output after its last block (the final metadata for a format that keeps it),
    // closes it and returns its status, with the format's own lines for after the summary
    // (on stderr) added to *notes; the state is gone after.
    OutputStatus (*close)(void *state, const nlohmann::json &metadata, std::string *notes);
    OutputStatus (*status)(const void *state);
    // Why a binary format is not for a terminal: "a sigrok session is a zip archive".
    const char *binaryKind;
    // A URL output's check of its URL and options before anything is opened: why they
    // cannot be used ("influx://... needs a database: ..."), or empty. NULL for a
    // file format.
    std::string (*refusal)(const char *url, const UrlOptions &given);
    // The Debian package that this build lacked for the format ("libhdf5-dev"), else NULL.
    // Such a module has no calls: the command line names the package instead.
    const char *missingPackage;
};

// The file formats, and the URL outputs (their names are the URLs' schemes).
extern const OutputModule *const outputModules[];
extern const OutputModule *const urlOutputs[];

// The module of a --format name, or of a file name's extension; NULL when none has it.
const OutputModule *outputByName(const char *name);
const OutputModule *outputByExtension(const char *path);

// True for an output named as a URL, SCHEME://...
bool isUrl(const char *output);

// The URL output of a URL's scheme ("influx" for influx://...); NULL when none has it.
const OutputModule *outputByScheme(const char *url);

// "csv, jsonl, lp, sr or h5": the names, for messages.
std::string outputNames();

// ".csv, .jsonl, .lp, .sr or .h5": the extensions, for messages.
std::string outputExtensions();

#endif // KESTROVA_OUTPUT_H
