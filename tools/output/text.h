// What the line formats (CSV, JSON Lines, line protocol) share: a sink, how one scan becomes
// its line, and the counts of what reached the file.
#ifndef KESTROVA_OUTPUT_TEXT_H
#define KESTROVA_OUTPUT_TEXT_H

#include <functional>
#include <string>

#include "output.h"
#include "sink.h"

// Appends one scan's line, with its line end.
using AppendLine = std::function<void(const kestrova_scan_sample &sample, std::string *out)>;

struct TextOutput {
    Sink sink;
    OutputStatus status;
    AppendLine appendLine;
};

// Opens the sink and writes `head` (a CSV header, or nothing).
TextOutput *openText(const OutputTarget &target, const std::string &head, AppendLine appendLine,
                     int *error);
Written writeText(void *state, const kestrova_scan_sample *samples, int count);
OutputStatus closeText(void *state, const nlohmann::json &metadata, std::string *notes);
OutputStatus textStatus(const void *state);

#endif // KESTROVA_OUTPUT_TEXT_H
