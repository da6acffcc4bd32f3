// `kestrova record` where it is not built: its loop is written for POSIX (signals, file
// descriptors), so other platforms' builds of the tool say so and stop.
#include "record.h"

#include <stdio.h>

#include "command_line.h"

namespace {
const char unavailable[] = "not available in this build; record runs on Linux";
}

int runRecord(int, char **)
{
    fprintf(stderr, "kestrova: record: %s\n", unavailable);
    return EXIT_USAGE;
}

void printRecordHelp() { printf("kestrova record: %s.\n", unavailable); }
