// The text formats of `kestrova record`: CSV and JSON Lines, one line per scan. Each function
// appends to a buffer that the caller writes out whole, so that a file always ends on a
// whole line.
#ifndef KESTROVA_RECORD_FORMATS_H
#define KESTROVA_RECORD_FORMATS_H

#include <string>

#include "kestrova_board.h"

// Which inputs a recording holds, in the order of its columns.
struct RecordLayout {
    int channels[KESTROVA_SCAN_CHANNELS]; // analog channel numbers, ascending
    int channelCount;
    int ports[KESTROVA_SCAN_PORTS]; // port numbers, A = 0, ascending
    int portCount;
    double vref; // volts of a full-scale reading; 0: raw counts
    int decimals; // of a value in volts: enough to tell one count from the next
    bool timing;  // CSV: a last column end_s
};

RecordLayout recordLayout(unsigned analogMask, unsigned portMask, double vref,
                          bool timing = false);

// An analog value as the recording keeps it: raw counts, or raw x vref / 256 volts.
double analogValue(const RecordLayout &layout, unsigned char raw);

// "time_s,scan,a0,a2,port_a\n" for the chosen columns, and ",end_s" with timing.
void appendCsvHeader(const RecordLayout &layout, std::string *out);

// One scan: its time in seconds since the start with microsecond resolution, its slot index,
// the analog values (volts with 4 decimals when vref is set, more when a count is smaller
// than 0.0001 V), the ports (0-255), and with timing the end of its last transfer.
void appendCsvLine(const RecordLayout &layout, const kestrova_scan_sample &sample,
                   std::string *out);

// {"time_s": 0.010000, "end_s": 0.010130, "scan": 1, "analog": [16, 48], "ports": [0]}, and
// "late": true or "gap": true after the ports on a sample so flagged.
void appendJsonLine(const RecordLayout &layout, const kestrova_scan_sample &sample,
                    std::string *out);

#endif // KESTROVA_RECORD_FORMATS_H
