// A sigrok session (srzip, srzip.h) that PulseView and sigrok-cli open: the analog channels
// as AIN0..AIN7, each port as eight logic channels, one sample per period.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "output.h"
#include "sink.h"
#include "srzip.h"

namespace {

struct SigrokOutput {
    Sink sink;
    SrzipWriter writer;
    OutputStatus status; // while open, the scans handed to the writer; at the close, those kept
    bool full; // the archive reached the size of a plain zip
};

// Writes a block of the archive. On a file it ends in the archive's tail (srzip.h), which the
// next block writes over: the file is a whole archive between blocks, so a process killed
// then leaves one that sigrok-cli opens.
bool writeArchive(SigrokOutput *sigrok, std::string *block)
{
    Sink &sink = sigrok->sink;
    size_t tail = sink.regular ? srzipAppendTail(&sigrok->writer, block) : 0;
    if (!sinkWrite(&sink, *block))
        return false;
    sink.written -= tail;
    if (tail > 0 && lseek(sink.fd, static_cast<off_t>(sink.written), SEEK_SET) < 0) {
        sink.error = errno;
        return false;
    }
    return true;
}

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
    if (!writeArchive(sigrok, &head))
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
    if (!writeArchive(sigrok, &block)) {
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

// The lines a session adds after the summary: the slots it filled, and why it stopped.
std::string sigrokNotes(const SigrokOutput *sigrok)
{
    std::string notes;
    if (sigrok->writer.filled > 0)
        notes += "kestrova: record: " + std::to_string(sigrok->writer.filled) +
                 " missing slots filled with the scan before\n";
    if (sigrok->full)
        notes += "kestrova: record: the sigrok session reached the size of a plain zip "
                 "(4 GiB, 65535 members): stopped\n";
    return notes;
}

// The last chunk and the central directory; after a failed write, the archive as it was
// before the block that failed, ended again: smaller than what failed. The status then
// counts the scans the archive holds.
OutputStatus closeSigrok(void *state, const nlohmann::json &, std::string *notes)
{
    SigrokOutput *sigrok = static_cast<SigrokOutput *>(state);
    Sink &sink = sigrok->sink;
    std::string end;
    if (sigrok->status.error == 0) {
        srzipFinish(&sigrok->writer, &end);
        if (!sinkWrite(&sink, end) || !sinkEndHere(&sink))
            sigrok->status.error = sink.error;
    }
    if (sigrok->status.error != 0 && sink.regular) {
        uint64_t kept = srzipKeepWritten(&sigrok->writer, sink.written);
        end.clear();
        srzipFinish(&sigrok->writer, &end);
        sinkWriteAt(&sink, kept, end);
    }
    if (!sinkClose(&sink) && sigrok->status.error == 0)
        sigrok->status.error = sink.error;
    sigrok->status.scansKept = srzipScansKept(&sigrok->writer, &sigrok->status.gapsKept);
    *notes += sigrokNotes(sigrok); // after srzipKeepWritten, which takes back what it lost
    OutputStatus status = sigrokStatus(sigrok);
    delete sigrok;
    return status;
}

} // namespace

extern const OutputModule sigrokOutput = {
    "sr",        ".sr",       "sigrok session", OUTPUT_BINARY | OUTPUT_WHOLE_RATES,  openSigrok,
    writeSigrok, closeSigrok, sigrokStatus,     "a sigrok session is a zip archive", nullptr,
    nullptr,
};
