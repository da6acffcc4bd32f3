// JSON Lines: one object per scan, for readers that take a line at a time.
#include "output.h"
#include "text.h"

namespace {

void *openJsonLines(const OutputTarget &target, int *error)
{
    RecordLayout layout = *target.layout;
    return openText(
        target, "",
        [layout](const kestrova_scan_sample &sample, std::string *out) {
            appendJsonLine(layout, sample, out);
        },
        error);
}

} // namespace

extern const OutputModule jsonLinesOutput = {
    "jsonl",   ".jsonl",   "JSON Lines file", 0,       openJsonLines, writeText,
    closeText, textStatus, nullptr,           nullptr, nullptr,
};
