/*
 * Words the refusals and lays out the help lines for the templates in the header. readCommandLine
 * builds a text with one of the detail functions and passes it through refuse; printing is left to
 * refuseCommandLine.
 */
#include "command_line.h"

#include <stdio.h>

#include "argument_text.h"

const char toolHelp[] = "kestrova --help";

int refuseCommandLine(const std::string &problem, const char *help)
{
    fprintf(stderr, "kestrova: %s (see %s)\n", problem.c_str(), help);
    return EXIT_USAGE;
}

bool asksForHelp(int argc, char **argv)
{
    // Looks at option values too, so "-o --help" also asks for help.
    for (int i = 0; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0)
            return true;
    return false;
}

namespace command_line_detail {

bool refuse(const char *subcommand, const std::string &text, std::string *problem)
{
    *problem = subcommand != nullptr ? std::string(subcommand) + ": " + text : text;
    // Constant, so that readCommandLine can store the reason and return in one statement.
    return false;
}

std::string unknownWord(const char *unknown, const char *word)
{
    return std::string(unknown) + " " + quoted(word);
}

// The option as typed: a name of the table, never the user's bytes.
std::string missingValue(const char *option) { return std::string(option) + " needs a value"; }

std::string refusedValue(const char *option, const char *takes, const char *value,
                         const std::string &problem)
{
    if (!problem.empty())
        return std::string(option) + " " + problem;
    if (takes == nullptr) // a take that refuses without a word: say no more than that
        return std::string(option) + " does not take " + quoted(value);
    return std::string(option) + " takes " + takes + ", not " + quoted(value);
}

std::string optionLine(const OptionHelp &help, int column)
{
    if (help.shown == nullptr)
        return "";
    const std::string indent(static_cast<size_t>(column), ' ');
    std::string line = std::string("  ") + help.shown;
    const char *text = help.text;
    if (*text == '\n') {
        line += '\n' + indent;
        text++;
    } else {
        // With column 20, a line of 8 characters gets 12 spaces; one of 19 gets two, and its text
        // starts at 21. Testing with an addition keeps the unsigned subtraction from wrapping when
        // the line is longer than the indent.
        line += std::string(line.size() + 2 > indent.size() ? 2 : indent.size() - line.size(), ' ');
    }
    for (; *text != '\0'; text++)
        line += *text == '\n' ? '\n' + indent : std::string(1, *text);
    return line + '\n';
}

} // namespace command_line_detail
