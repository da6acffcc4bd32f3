// kestrova doctor: finds out why no board can be used and says what to do.
#ifndef KESTROVA_DOCTOR_H
#define KESTROVA_DOCTOR_H

// The line that a search which found no board adds for a person at a terminal.
extern const char doctorHint[];

// The usage line and the help of `kestrova doctor`.
extern const char doctorUsage[];
void printDoctorHelp();

// Runs every check, one line each on stdout; returns 0 when a board is usable, else 1.
// argc/argv are the arguments after the subcommand, which takes none: any is refused.
int runDoctor(int argc, char **argv);

#endif // KESTROVA_DOCTOR_H
