/*
 * Splits a line of kestrova-sim options held in one text (the KESTROVA_SIM variable of the
 * simulated libusb0.dll) into its words. Spaces and tabs separate words; a part in double or
 * single quotes keeps its spaces (the quotes themselves are dropped, so "" is an empty
 * word). There is no escape character: a backslash is an ordinary character, as in the
 * Windows paths that --log takes.
 */
#ifndef KESTROVA_OPTION_WORDS_H
#define KESTROVA_OPTION_WORDS_H

#include <string>
#include <vector>

// Returns false, with the problem in `error`, when a quote is not closed.
bool splitOptionWords(const std::string &text, std::vector<std::string> *words, std::string *error);

#endif // KESTROVA_OPTION_WORDS_H
