// The text formats of `kestrova record`: CSV and JSON Lines, one line per scan, and the layout
// of a recording that every format shares: its columns and each channel's scale. Each
// function appends to a buffer that the caller writes out whole, so that a file always ends
// on a whole line.
#ifndef KESTROVA_RECORD_FORMATS_H
#define KESTROVA_RECORD_FORMATS_H

#include <string>

#include "kestrova_board.h"

// How a channel's raw count 0..255 becomes its value: raw x gain + offset, in `unit`.
struct ChannelScale {
    bool scaled; // false: the raw count
    double gain;
    double offset;
    char unit[16]; // "V", "mV", "degC"; empty when none was given
    int decimals; // of the scaled value: enough to tell one count from the next
};

// Which inputs a recording holds, in the order of its columns.
struct RecordLayout {
    int channels[KESTROVA_SCAN_CHANNELS]; // analog channel numbers, ascending
    int channelCount;
    int ports[KESTROVA_SCAN_PORTS]; // port numbers, A = 0, ascending
    int portCount;
    ChannelScale scales[KESTROVA_SCAN_CHANNELS]; // by channel number
    bool timing; // CSV: a last column end_s
    bool portBits; // CSV and JSON Lines: one column per port bit, port_a0 .. port_a7
};

// The layout of the chosen inputs; with vref above 0 every channel in volts,
// raw x vref / 256.
RecordLayout recordLayout(unsigned analogMask, unsigned portMask, double vref, bool timing = false);

// Scales one channel: raw x gain + offset in `unit` (at most 15 characters).
void setScale(RecordLayout *layout, int channel, double gain, double offset, const char *unit);

// A channel's value as the recording keeps it: its raw count, or scaled.
double analogValue(const RecordLayout &layout, int channel, unsigned char raw);

// A channel's value as the text formats write it: its raw count, or scaled as a decimal with
// the scale's decimals.
void appendAnalog(const RecordLayout &layout, int channel, unsigned char raw, std::string *out);

// "port_a" of port A (0), the name of its column; "port_a3" names bit 3 of it.
std::string portName(int port);

// True when some chosen channel is scaled.
bool anyScaled(const RecordLayout &layout);

// "time_s,scan,a0,a2,port_a\n" for the chosen columns (port_a0 .. port_a7 with port bits),
// and ",end_s" with timing.
void appendCsvHeader(const RecordLayout &layout, std::string *out);

// One scan: its time in seconds since the start with microsecond resolution, its slot index,
// the analog values (scaled ones as decimals: with 4 decimals, more when a count is smaller
// than 0.0001), the ports (0-255, or each bit 0 or 1), and with timing the end of its last
// transfer.
void appendCsvLine(const RecordLayout &layout, const kestrova_scan_sample &sample,
                   std::string *out);

// {"time_s": 0.010000, "end_s": 0.010130, "scan": 1, "analog": [16, 48], "ports": [0]}, and
// "late": true or "gap": true after the ports on a sample so flagged. With port bits,
// "port_a0": 0, ... "port_a7": 1 in place of "ports".
void appendJsonLine(const RecordLayout &layout, const kestrova_scan_sample &sample,
                    std::string *out);

#endif // KESTROVA_RECORD_FORMATS_H
