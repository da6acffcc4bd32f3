// What a recording says of itself, beside its data or inside it: which board, when, at what
// rate, each column and its unit, which tool wrote it with what command, and at the end how
// the run went. Written when a file opens and completed when it closes, atomically (a
// temporary file renamed), so that a reader finds either the open's metadata or the close's.
#ifndef KESTROVA_OUTPUT_METADATA_H
#define KESTROVA_OUTPUT_METADATA_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrova_board.h"
#include "record_formats.h"

// The facts of a recording known at its start.
struct RecordingFacts {
    const RecordLayout *layout;
    kestrova_board_details board;
    double rate; // asked
    std::string format;
    std::vector<std::string> command; // the command line, "kestrova", "record", ...
    long long startedUtcNs; // slot 0 on the wall clock; 0 while unknown
};

// One file's part of a recording, and the run's counters so far.
struct FileFacts {
    int index; // 1, 2, ... with --rotate; 0 without
    long long scans; // scans in this file
    long long firstSlot; // of its first scan; -1 when it holds none
    long long lastSlot;
};

// The recording's metadata at the open: complete is false.
nlohmann::json recordingMetadata(const RecordingFacts &facts);

// The metadata at the close: the run's counters and timing, the clock anchors, the end time,
// what the file holds, and `end` ("done", "board lost", ...); complete is true.
void completeMetadata(nlohmann::json *metadata, const kestrova_scan_report &report,
                      const kestrova_clock_anchor anchors[], int anchorCount, const FileFacts &file,
                      long long endedUtcNs, const char *end);

// The file beside an output: "run.csv" -> "run.csv-metadata.json"; empty for "-".
std::string metadataPathOf(const char *outputPath);

// What the file beside an output holds: for CSV a W3C "CSV on the Web" description of the
// table (its columns and their datatypes) with the recording as "kestrova:recording"; for
// the other formats the recording alone, under the same name.
nlohmann::json sidecarOf(const char *outputPath, const RecordLayout &layout, bool csv,
                         const nlohmann::json &metadata);

// Writes `content` to `path` through a temporary file renamed over it. False with errno.
bool writeJsonFile(const std::string &path, const nlohmann::json &content, int *error);

#endif // KESTROVA_OUTPUT_METADATA_H
