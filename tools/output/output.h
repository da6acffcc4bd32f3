// The output formats of `kestrova record`, one module each, as libsigrok keeps its output
// modules: a name, an extension and three calls (open, write a block of scans, close). The
// record loop knows no format: it finds the module by --format or by the file's extension in
// one table (outputModules) and hands it the scans as they come.
#ifndef KESTROVA_OUTPUT_H
#define KESTROVA_OUTPUT_H

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kestrova_board.h"
#include "record_formats.h"

// What a module is told when it opens an output.
struct OutputTarget {
    const char *path;           // a file name, or "-" for standard output
    const RecordLayout *layout; // the columns and their scales
    double rate;                // scans per second asked
    long long startedUnixTime;  // the recording's start on the wall clock, in seconds
    const nlohmann::json *metadata; // the recording as known at the open
};

enum class Written {
    Ok,     // the block reached the output
    Full,   // the format can take no more scans (the block's rest was left out)
    Failed  // the output could not be written; what it holds stays valid
};

// How an output stands: what reached it, for the summary and for --rotate.
struct OutputStatus {
    long long scansKept; // scans that reached the output whole
    long long gapsKept;  // of them, those flagged after a gap
    uint64_t bytes;      // bytes written to the output
    int error;           // errno of the first failure, else 0
};

enum : unsigned {
    OUTPUT_BINARY = 1,      // never to a terminal
    OUTPUT_WHOLE_RATES = 2, // only whole numbers of scans per second
    OUTPUT_OWN_METADATA = 4, // keeps the metadata inside its file: no file beside it
    OUTPUT_FILE_ONLY = 8     // writes where it seeks: to a file, never to standard output
};

struct OutputModule {
    const char *name;      // as --format names it: "csv"
    const char *extension; // of a file's name: ".csv"
    const char *description;
    unsigned flags; // OUTPUT_*
    // Opens the output and writes its start; NULL with errno's reason in *error.
    void *(*open)(const OutputTarget &target, int *error);
    Written (*write)(void *state, const kestrova_scan_sample *samples, int count);
    // Ends the output after its last block (the final metadata for a format that keeps it),
    // closes it and returns its status; the state is gone after.
    OutputStatus (*close)(void *state, const nlohmann::json &metadata);
    OutputStatus (*status)(const void *state);
    // The format's own lines for after the summary (on stderr), or NULL for none.
    std::string (*notes)(const void *state);
    // Why a binary format is not for a terminal: "a sigrok session is a zip archive".
    const char *binaryKind;
    // The Debian package that this build lacked for the format ("libhdf5-dev"), else NULL.
    // Such a module has no calls: the command line names the package instead.
    const char *missingPackage;
};

extern const OutputModule *const outputModules[];

// The module of a --format name, or of a file name's extension; NULL when none has it.
const OutputModule *outputByName(const char *name);
const OutputModule *outputByExtension(const char *path);

// "csv, jsonl, sr or h5": the names, for messages.
std::string outputNames();

#endif // KESTROVA_OUTPUT_H
