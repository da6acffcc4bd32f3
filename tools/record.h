// `kestrova record`: timed acquisition of the board's inputs to a file, on the scan engine of
// KestrovaBoard.
#ifndef KESTROVA_RECORD_H
#define KESTROVA_RECORD_H

// Runs `kestrova record` with the arguments after the subcommand; returns the exit status.
int runRecord(int argc, char **argv);

void printRecordHelp();

// Its usage line and its help, for every build's --help.
extern const char recordUsage[];
extern const char recordHelp[];

#endif // KESTROVA_RECORD_H
