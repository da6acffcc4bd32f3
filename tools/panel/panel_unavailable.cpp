// `kestrova panel` where the panel is not built: its server is written for Linux (POSIX
// sockets, signalfd), so other platforms' builds of the tool say so and stop.
#include "panel.h"

#include <stdio.h>

#include "command_line.h"

const char unavailable[] = "not available in this build; the panel runs on Linux";

int runPanel(int, char **)
{
    fprintf(stderr, "kestrova: panel: %s\n", unavailable);
    return EXIT_USAGE;
}

void printPanelHelp() { printf("kestrova panel: %s.\n", unavailable); }
