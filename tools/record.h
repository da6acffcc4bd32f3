// `kestrova record`: timed acquisition of the board's inputs to a file, on the scan engine of
// KestrovaBoard.
#ifndef KESTROVA_RECORD_H
#define KESTROVA_RECORD_H

// Runs `kestrova record` with the arguments after the subcommand; returns the exit status.
int runRecord(int argc, char **argv);

// Prints the usage and the help of `kestrova record` on stdout.
void printRecordHelp();

// Its usage, for every build's --help, and the text of its help around the options' lines.
extern const char recordUsage[];
extern const char recordIntro[];
extern const char recordOutro[];

#endif // KESTROVA_RECORD_H
