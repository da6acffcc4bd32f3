/*
 * Looks for a help request among the raw argument words and holds the usage text as one string.
 * The search needs no option parsing, so it can run ahead of parseSimOptions, to which --help is
 * an unknown option.
 */
#include "sim_help.h"

// Compares whole words without knowing which options take a value: in "--product --help" the
// second word counts as a request for help, though parseSimSettings would take it as the product
// string.
bool simHelpAsked(const std::vector<std::string> &args)
{
    for (const std::string &arg : args) {
        // Words from here on belong to COMMAND, so "-- ls --help" gives false and leaves the word
        // to ls.
        if (arg == "--")
            return false;
        if (arg == "--help")
            return true;
    }
    return false;
}

const char *simUsage()
{
    // The limits and defaults are typed in by hand: 0-60000 for --delay repeats MAX_DELAY_MS and
    // 0-64 for reply-length repeats its row in faultNames, both in sim_options.cpp. A limit
    // changed there needs the same change here. The literals are joined into one static string,
    // which the caller must not free.
    return "Usage: kestrova-sim [OPTIONS] -- COMMAND [ARGS...]\n"
           "Runs COMMAND against simulated Kestrova32 DAQ boards on the real USB stack (no board,\n"
           "no root needed) and exits with COMMAND's status.\n"
           "\n"
           "The bus:\n"
           "  --boards N              number of boards, default 1; 0: no board at all\n"
           "  --others N              N devices that are not the board, before the boards\n"
           "Every board:\n"
           "  --manufacturer TEXT     manufacturer string, default \"Kestrova USB\"\n"
           "  --product TEXT          product string, default \"Kestrova32 DAQ\"\n"
           "  --serial TEXT           serial string (-: none), default KD-0001, KD-0002, ...\n"
           "  --vid HEX               vendor ID, default 16c0\n"
           "  --pid HEX               product ID, default 05dc\n"
           "  --fault KIND            stall-vendor, stall-strings, no-strings, no-answer,\n"
           "                          reply-length=N (0-64), string-blength=N, string-type=N\n"
           "                          (0-255), errno=EIO|ENODEV|EOVERFLOW|EPROTO|EINTR|ESHUTDOWN,\n"
           "                          no-open, read-only\n"
           "  --delay MS              every control transfer answered MS ms late (0-60000)\n"
           "  --stall-request CODE    vendor request CODE stalls; repeatable\n"
           "  --no-answer-request CODE  vendor request CODE is never answered; repeatable\n"
           "  --analog K=SHAPE        analog channel K (0-7) reads a signal: const:V,\n"
           "                          sine:PERIOD:LOW:HIGH, square:PERIOD:LOW:HIGH,\n"
           "                          ramp:PERIOD:LOW:HIGH, noise:LOW:HIGH[:SEED] (values 0-255,\n"
           "                          PERIOD in seconds); repeatable\n"
           "  --input P=counter:HZ    port P (A-D) reads back a binary counter counting at HZ\n"
           "  --board K:FIELD=VALUE,... board K (from 1) only, FIELD as above: "
           "2:serial=-,vid=1234\n"
           "Output and control:\n"
           "  --log FILE              one line per control transfer\n"
           "  --counts FILE           the opens and closes of each device node\n"
           "  --control FIFO          a named pipe made for lines \"unplug K\" and \"plug K\"\n"
           "  --help                  this help\n"
           "\n"
           "Options also take the form --option=VALUE. Exit status: COMMAND's, 128+N if signal N\n"
           "ended it, 127 if it cannot start, 2 for a bad command line.\n";
}
