// The usage of `kestrova record`, in every build: the tool's --help names it even where
// record itself is not built; and the text of its help around the options' lines.
#include "record.h"

// Kept by hand, apart from the option table in record_options.cpp, so a new option needs its words
// in both. printRecordHelp puts "usage: " before this text and a newline after it, which is why
// the last line here has none. It is passed to printf as an argument, not as the format, so a
// percent sign would print as it stands.
const char recordUsage[] =
    "kestrova record [--serial SERIAL] [--analog CHANNELS] [--ports PORTS] --rate HZ\n"
    "                [--duration SECONDS | --scans N] [--output FILE | -o FILE]\n"
    "                [--format csv|jsonl|lp|sr|h5] [--vref VOLTS] [--scale "
    "CH=GAIN[,OFFSET[,UNIT]]]...\n"
    "                [--port-bits] [--rotate DURATION|SIZE] [--reconnect] [--timing] [--quiet]\n"
    "                [--queue POINTS] [--user NAME] [--tls-ca FILE] [--metrics [ADDRESS:]PORT]";

// The help of `kestrova record` before and after its options' lines (record_options.cpp).
const char recordIntro[] =
    "Records the chosen inputs at a steady rate, each scan with its slot index and its time,\n"
    "until the duration or the number of scans is reached, or Ctrl-C (SIGINT, SIGTERM,\n"
    "SIGHUP).\n";

// Printed last by printRecordHelp, with nothing added, so it ends with its own newline. Adjacent
// literals join into one string, and a line of output ends just where \n stands: the "analog"
// piece and the "[...]" after it are one line. The summary and the "sent N points" wording repeat
// what summaryLine and deliveryText build, and the keys and columns repeat the text formats, so a
// change there has to be made here too.
const char recordOutro[] =
    "Every file but standard output gets its metadata beside it, in FILE-metadata.json;\n"
    "an HDF5 file keeps it in its attributes.\n"
    "CSV: a header time_s,scan,a0,...,port_a,... and one line per scan, time_s in seconds\n"
    "since the start. JSON Lines: {\"time_s\": ..., \"end_s\": ..., \"scan\": ..., \"analog\": "
    "[...],\n"
    "\"ports\": [...]} per scan, with \"late\": true and \"gap\": true on scans so flagged.\n"
    "A sigrok session holds AIN0..AIN7 and the logic channels PA0..PD7, a missing slot filled\n"
    "with the scan before.\n"
    "An HDF5 file holds the datasets time_s, end_s, scan, analog, ports and flags, one row\n"
    "per scan, flushed block by block: h5py.File(FILE, swmr=True) reads it while it grows.\n"
    "Line protocol: kestrova,serial=...,location=... a0=16i,...,port_a=108i,slot=0i,late=false,\n"
    "gap=false and the scan's UTC time in ns, one line per scan; influx:// sends the same, and\n"
    "mqtt:// too, a block's lines per message (or with --format jsonl its JSON Lines).\n"
    "At the end, one line on stderr:\n"
    "  recorded N scans in T s at R Hz (asked Q Hz): S skipped, D dropped, G gaps\n"
    "and for influx:// and mqtt:// on the same line \"; sent N points, queued Q, lost L\".\n"
    "Run by systemd (NOTIFY_SOCKET set), it tells it READY=1 once the first scans are\n"
    "written, WATCHDOG=1 with the counts in STATUS= while blocks are written, STOPPING=1.\n"
    "Exit status: 0 done (Ctrl-C included), 1 no board at the start, 2 bad command line,\n"
    "3 output not written (what was written stays a valid file; a URL: points lost;\n"
    "no --metrics listener),\n"
    "4 the board was lost without --reconnect, or every transfer failed for 3 s (the file\n"
    "holds the scans before).\n";
