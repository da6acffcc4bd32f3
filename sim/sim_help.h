/*
 * kestrova-sim --help: the usage line and one line per option. kestrova-usbredir, which takes
 * the same options, asks for its own help in the same place.
 */
#ifndef KESTROVA_SIM_HELP_H
#define KESTROVA_SIM_HELP_H

#include <string>
#include <vector>

// True when the options (argv without the program name) ask for --help before "--".
bool simHelpAsked(const std::vector<std::string> &args);

const char *simUsage();

#endif // KESTROVA_SIM_HELP_H
