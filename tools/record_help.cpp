// The usage and help of `kestrova record`, in every build: the tool's --help names them even
// where record itself is not built.
#include "record.h"

const char recordUsage[] =
    "kestrova record [--serial SERIAL] [--analog CHANNELS] [--ports PORTS] --rate HZ\n"
    "                [--duration SECONDS | --scans N] [--output FILE | -o FILE]\n"
    "                [--format csv|jsonl|sr] [--vref VOLTS] [--scale CH=GAIN[,OFFSET[,UNIT]]]...\n"
    "                [--port-bits] [--rotate DURATION|SIZE] [--reconnect] [--timing] [--quiet]";

const char recordHelp[] =
    "Records the chosen inputs at a steady rate, each scan with its slot index and its time,\n"
    "until the duration or the number of scans is reached, or Ctrl-C (SIGINT, SIGTERM,\n"
    "SIGHUP).\n"
    "  --serial SERIAL     the board with this serial number (default: the first)\n"
    "  --analog CHANNELS   analog channels 0 to 7: 0-7 (the default), 0,2,5, 0-2,6 or none\n"
    "  --ports PORTS       digital ports, letters A to D: AB (default: none)\n"
    "  --rate HZ           scans per second, 0.1 to 10000\n"
    "  --duration SECONDS  the slots due in the first SECONDS (at most 1000000000)\n"
    "  --scans N           N scans written (1 to 2147483647)\n"
    "  --output FILE, -o FILE  the file, - for standard output (the default)\n"
    "  --format FORMAT     csv, jsonl or sr (sigrok session, whole hertz rates only);\n"
    "                      default: from FILE's extension, csv for standard output\n"
    "  --vref VOLTS        analog values in volts, raw x VOLTS / 256 (default: raw 0-255)\n"
    "  --scale CH=GAIN[,OFFSET[,UNIT]]  channel CH's values as raw x GAIN + OFFSET in UNIT\n"
    "                      (e.g. 0=0.0195,0,V); repeatable, one per channel; over --vref\n"
    "  --port-bits         CSV and JSON Lines: a column per port bit, port_a0 .. port_a7\n"
    "  --rotate DURATION|SIZE  a new file per DURATION (30s, 10min, 1h, 1d) or once one\n"
    "                      holds SIZE (100MB, 1GiB), named FILE-0001.EXT, FILE-0002.EXT, ...\n"
    "  --reconnect         go on after the board is lost, from when it is back\n"
    "  --timing            CSV: a last column end_s, when each scan's last transfer ended;\n"
    "                      and a line of timing statistics after the summary\n"
    "  --quiet             no progress line (stderr shows one when it is a terminal)\n"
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
