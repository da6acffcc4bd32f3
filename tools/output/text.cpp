/*
 * Turns scans into lines and writes each block to the sink in one go. openText makes the state
 * that writeText and textStatus work on and closeText frees; an error in the status stops later
 * writes.
 */
#include "text.h"

#include <utility>

TextOutput *openText(const OutputTarget &target, const std::string &head, AppendLine appendLine,
                     int *error)
{
    TextOutput *text = new TextOutput{};
    text->appendLine = std::move(appendLine);
    if (!sinkOpen(&text->sink, target.path, error)) {
        delete text;
        return nullptr;
    }
    // A head that cannot be written still gives an open output: the error shows in the status and
    // makes writeText fail.
    if (!head.empty() && !sinkWrite(&text->sink, head))
        text->status.error = text->sink.error;
    return text;
}

Written writeText(void *state, const kestrova_scan_sample *samples, int count)
{
    TextOutput *text = static_cast<TextOutput *>(state);
    if (text->status.error != 0)
        return Written::Failed;
    std::string block;
    long long gaps = 0;
    for (int i = 0; i < count; i++) {
        text->appendLine(samples[i], &block);
        if ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
            gaps++;
    }
    // Counts are added only after the whole block is written, so a failed block adds nothing to
    // them.
    if (!sinkWrite(&text->sink, block)) {
        text->status.error = text->sink.error;
        return Written::Failed;
    }
    text->status.scansKept += count;
    text->status.gapsKept += gaps;
    return Written::Ok;
}

OutputStatus textStatus(const void *state)
{
    const TextOutput *text = static_cast<const TextOutput *>(state);
    OutputStatus status = text->status;
    status.bytes = text->sink.written;
    return status;
}

OutputStatus closeText(void *state, const nlohmann::json &, std::string *)
{
    TextOutput *text = static_cast<TextOutput *>(state);
    // An earlier write's error is kept over the one from closing.
    if (!sinkClose(&text->sink) && text->status.error == 0)
        text->status.error = text->sink.error;
    OutputStatus status = textStatus(text);
    delete text;
    return status;
}
