// `kestrova list`: the matching USB devices, one line each, from KestrovaBoard's device search.
#ifndef KESTROVA_LIST_H
#define KESTROVA_LIST_H

// Runs `kestrova list` with the arguments after the subcommand; returns the exit status.
int runList(int argc, char **argv);

// Prints the usage and the help of `kestrova list` on stdout.
void printListHelp();

// Its usage, for the tool's --help.
inline constexpr char listUsage[] = "kestrova list [--vid HEX] [--pid HEX] [--vendor PATTERN] "
                                    "[--product PATTERN] [--serial PATTERN] [--all]";

#endif // KESTROVA_LIST_H
