// CSV: a header of the chosen columns, then one line per scan, plain for pandas.read_csv; its
// metadata goes beside it as a "CSV on the Web" description (metadata.h).
#include "output.h"
#include "text.h"

namespace {

void *openCsv(const OutputTarget &target, int *error)
{
    std::string header;
    appendCsvHeader(*target.layout, &header);
    RecordLayout layout = *target.layout;
    return openText(
        target, header,
        [layout](const kestrova_scan_sample &sample, std::string *out) {
            appendCsvLine(layout, sample, out);
        },
        error);
}

} // namespace

extern const OutputModule csvOutput = {
    "csv",     ".csv",     "CSV table", 0,       openCsv, writeText,
    closeText, textStatus, nullptr,     nullptr, nullptr,
};
