// The usage of `kestrova record`, in every build: the tool's --help names it even where
// record itself is not built; and the text of its help around the options' lines.
#include "record.h"

const char recordUsage[] =
    "kestrova record [--serial SERIAL] [--analog CHANNELS] [--ports PORTS] --rate HZ\n"
    "                [--duration SECONDS | --scans N] [--output FILE | -o FILE]\n"
    "                [--format csv|jsonl|sr] [--vref VOLTS] [--scale CH=GAIN[,OFFSET[,UNIT]]]...\n"
    "                [--port-bits] [--rotate DURATION|SIZE] [--reconnect] [--timing] [--quiet]";

// The help of `kestrova record` before and after its options' lines (record_options.cpp).
const char recordIntro[] =
    "Records the chosen inputs at a steady rate, each scan with its slot index and its time,\n"
    "until the duration or the number of scans is reached, or Ctrl-C (SIGINT, SIGTERM,\n"
    "SIGHUP).\n";

const char recordOutro[] =
    "Every file but standard output gets its metadata beside it, in FILE-metadata.json.\n"
    "CSV: a header time_s,scan,a0,...,port_a,... and one line per scan, time_s in seconds\n"
    "since the start. JSON Lines: {\"time_s\": ..., \"end_s\": ..., \"scan\": ..., \"analog\": [...],\n"
    "\"ports\": [...]} per scan, with \"late\": true and \"gap\": true on scans so flagged. A sigrok session holds\n"
    "AIN0..AIN7 and the logic channels PA0..PD7, a missing slot filled with the scan before.\n"
    "At the end, one line on stderr:\n"
    "  recorded N scans in T s at R Hz (asked Q Hz): S skipped, D dropped, G gaps\n"
    "Exit status: 0 done (Ctrl-C included), 1 no board at the start, 2 bad command line,\n"
    "3 output not written (what was written stays a valid file), 4 the board was lost\n"
    "without --reconnect, or every transfer failed for 3 s (the file holds the scans before).\n";
