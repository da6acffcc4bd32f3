// InfluxDB line protocol (line_protocol.h): one line per scan, stamped with its UTC time, for
// `influx write`, a POST to /write, or Telegraf's inputs.execd reading standard output.
#include "line_protocol.h"
#include "output.h"
#include "text.h"

namespace {

void *openLineProtocol(const OutputTarget &target, int *error)
{
    RecordLayout layout = *target.layout;
    std::string series = lineProtocolSeries(target.board->serial, target.board->location);
    auto utcOf = target.utcOf;
    return openText(
        target, "",
        [layout, series, utcOf](const kestrova_scan_sample &sample, std::string *out) {
            appendLineProtocol(series, layout, sample, utcOf(sample.time_ns), out);
        },
        error);
}

} // namespace

extern const OutputModule lineProtocolOutput = {
    "lp",
    ".lp",
    "InfluxDB line protocol",
    0,
    openLineProtocol,
    writeText,
    closeText,
    textStatus,
    nullptr,
    nullptr,
    nullptr,
};
