// `kestrova panel`: the board in the browser. A small HTTP server on the loopback address
// serves one page and the JSON API that the page (and any script) uses to drive the board.
#ifndef KESTROVA_PANEL_H
#define KESTROVA_PANEL_H

// Runs the panel with the arguments after `panel`; returns the exit status.
int runPanel(int argc, char **argv);

// Prints the usage and help of `kestrova panel` on stdout.
void printPanelHelp();

// Its usage, for every build's --help.
inline constexpr char panelUsage[] =
    "kestrova panel [--port N] [--rate HZ] [--open] [--listen ADDRESS]";

#endif // KESTROVA_PANEL_H
