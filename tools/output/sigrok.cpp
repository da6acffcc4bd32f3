// A sigrok session (srzip, srzip.h) that PulseView and sigrok-cli open: the analog channels
// as AIN0..AIN7, each port as eight logic channels, one sample per period.
#include <string.h>

#include "output.h"
#include "sink.h"
#include "srzip.h"

namespace {

struct SigrokOutput {
    Sink sink;
    SrzipWriter writer;
    OutputStatus status;
    bool full; // the archive reached the size of a plain zip
};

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

void *openSigrok(const OutputTarget &target, int *error)
{
    SigrokOutput *sigrok = new SigrokOutput{};
    if (!sinkOpen(&sigrok->sink, target.path, error)) {
        delete sigrok;
        return nullptr;
    }
    std::string head;
    srzipBegin(&sigrok->writer, *target.layout, static_cast<long long>(target.rate),
               target.startedUnixTime, &head);
    if (!sinkWrite(&sigrok->sink, head))
        sigrok->status.error = sigrok->sink.error;
    return sigrok;
}

Written writeSigrok(void *state, const kestrova_scan_sample *samples, int count)
{
    SigrokOutput *sigrok = static_cast<SigrokOutput *>(state);
    if (sigrok->status.error != 0)
        return Written::Failed;
    std::string block;
    int added = 0;
    long long gaps = 0;
    for (; added < count; added++) {
        if (!srzipAdd(&sigrok->writer, plainSample(samples[added]), &block)) {
            sigrok->full = true;
            break;
        }
        if ((samples[added].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
            gaps++;
    }
    if (!block.empty() && !sinkWrite(&sigrok->sink, block)) {
        sigrok->status.error = sigrok->sink.error;
        return Written::Failed;
    }
    sigrok->status.scansKept += added;
    sigrok->status.gapsKept += gaps;
    return sigrok->full ? Written::Full : Written::Ok;
}

OutputStatus sigrokStatus(const void *state)
{
    const SigrokOutput *sigrok = static_cast<const SigrokOutput *>(state);
    OutputStatus status = sigrok->status;
    status.bytes = sigrok->sink.written;
    return status;
}

// The last chunk and the central directory; after a failed write, the directory of the
// chunks on disk, after them: smaller than what failed.
OutputStatus closeSigrok(void *state, const nlohmann::json &)
{
    SigrokOutput *sigrok = static_cast<SigrokOutput *>(state);
    Sink &sink = sigrok->sink;
    std::string tail;
    if (sigrok->status.error == 0) {
        srzipFinish(&sigrok->writer, &tail);
        if (!sinkWrite(&sink, tail))
            sigrok->status.error = sink.error;
    }
    if (sigrok->status.error != 0 && sink.regular) {
        sink.written = srzipKeepWritten(&sigrok->writer, sink.written);
        tail.clear();
        srzipFinish(&sigrok->writer, &tail);
        sinkWriteAt(&sink, sink.written, tail);
    }
    if (!sinkClose(&sink) && sigrok->status.error == 0)
        sigrok->status.error = sink.error;
    OutputStatus status = sigrokStatus(sigrok);
    delete sigrok;
    return status;
}

std::string sigrokNotes(const void *state)
{
    const SigrokOutput *sigrok = static_cast<const SigrokOutput *>(state);
    std::string notes;
    if (sigrok->writer.filled > 0)
        notes += "kestrova: record: " + std::to_string(sigrok->writer.filled) +
                 " missing slots filled with the scan before\n";
    if (sigrok->full)
        notes += "kestrova: record: the sigrok session reached the size of a plain zip "
                 "(4 GiB, 65535 members): stopped\n";
    return notes;
}

} // namespace

extern const OutputModule sigrokOutput = {
    "sr", ".sr", "sigrok session", OUTPUT_BINARY | OUTPUT_WHOLE_RATES,
    openSigrok, writeSigrok, closeSigrok, sigrokStatus, sigrokNotes,
    "a sigrok session is a zip archive", nullptr,
};
