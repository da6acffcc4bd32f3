// InfluxDB's line protocol for the scans of a recording: one line per scan, measurement
// `kestrova`, the board's serial number and location as tags, the values as fields and the
// scan's start on the wall clock as the timestamp in nanoseconds. Shared by every output that
// speaks it: the .lp file, the influx:// output, a message broker's payload.
#ifndef KESTROVA_OUTPUT_LINE_PROTOCOL_H
#define KESTROVA_OUTPUT_LINE_PROTOCOL_H

#include <string>

#include "kestrova_board.h"
#include "record_formats.h"

// A tag value as line protocol takes it: printable ASCII kept, every other byte and the
// backslash written as \xNN (as `kestrova list` escapes, but a backslash too: line protocol
// cannot end a tag value with one), then commas, spaces and equals signs escaped with a
// backslash. Empty for empty text: line protocol has no empty tag value.
std::string lineProtocolTagValue(const char *text);

// The start of every line of one board: "kestrova,serial=KD-0001,location=001/004". A tag
// whose value is empty (a board without a serial number) is left out, as InfluxDB refuses
// an empty tag value; the location then tells the board.
std::string lineProtocolSeries(const char *serial, const char *location);

// One scan's line, with its line end: the series, then the fields a0.. (integers 16i of raw
// counts, decimals as the CSV writes them for scaled channels), port_a.. (integers; with port
// bits port_a0 .. port_a7, each 0i or 1i), slot (integer), late and gap (booleans), and the
// timestamp `utcNs`, nanoseconds since 1970-01-01 UTC:
// kestrova,serial=KD-0001,location=001/004 a0=16i,port_a=108i,slot=0i,late=false,gap=false 1700000000000000000
void appendLineProtocol(const std::string &series, const RecordLayout &layout,
                        const kestrova_scan_sample &sample, long long utcNs, std::string *out);

#endif // KESTROVA_OUTPUT_LINE_PROTOCOL_H
