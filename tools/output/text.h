// What the line formats (CSV, JSON Lines) share: a sink, the layout, and the counts of what
// reached the file.
#ifndef KESTROVA_OUTPUT_TEXT_H
#define KESTROVA_OUTPUT_TEXT_H

#include <string>

#include "output.h"
#include "sink.h"

struct TextOutput {
    Sink sink;
    RecordLayout layout;
    OutputStatus status;
    void (*appendLine)(const RecordLayout &layout, const kestrova_scan_sample &sample,
                       std::string *out);
};

// Opens the sink and writes `head` (a CSV header, or nothing).
TextOutput *openText(const OutputTarget &target, const std::string &head,
                     void (*appendLine)(const RecordLayout &, const kestrova_scan_sample &,
                                        std::string *),
                     int *error);
Written writeText(void *state, const kestrova_scan_sample *samples, int count);
OutputStatus closeText(void *state, const nlohmann::json &metadata);
OutputStatus textStatus(const void *state);

#endif // KESTROVA_OUTPUT_TEXT_H
