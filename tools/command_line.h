// The command line of every kestrova subcommand, read one way.
//
// A subcommand lists its options in a table, one row per option: its name, whether it takes
// a value, what the value sets, the words that refuse a bad value, and its line in the help.
// readCommandLine reads the words after the subcommand against that table; optionHelp makes
// the help's option lines from it; refuseCommandLine prints the one line on stderr that a
// command line gets when it does not parse, and every subcommand ends with a status of
// the one table below.
#ifndef KESTROVA_COMMAND_LINE_H
#define KESTROVA_COMMAND_LINE_H

#include <stddef.h>
#include <string.h>

#include <string>

// The exit statuses of every subcommand.
const int EXIT_DONE = 0;
const int EXIT_NO_BOARD = 1; // no board found (doctor: none usable; panel: cannot serve)
const int EXIT_USAGE = 2; // the command line does not parse: nothing reached the USB
const int EXIT_OUTPUT = 3; // the output could not be written
const int EXIT_EXCHANGE = 4; // the board was found, but the exchange failed (record: lost)

// Where a refused command line sends its reader, unless its subcommand names another help.
extern const char toolHelp[]; // "kestrova --help"

// Prints "kestrova: PROBLEM (see HELP)" on stderr, the problem's arguments already quoted
// (argument_text.h); returns EXIT_USAGE.
int refuseCommandLine(const std::string &problem, const char *help = toolHelp);

// Whether --help is among the words: it shows the help, however bad the other words are.
bool asksForHelp(int argc, char **argv);

// An option's line in the help: the left column, and the text beside it, whose further
// lines (after each '\n') are indented to its start; a text that starts with '\n' begins on
// the line below. A null `shown` gives the option no line of its own (an alias, or one of
// a group that the row before describes).
struct OptionHelp {
    const char *shown;
    const char *text;
};

// Reads an option's value into the options; false refuses it. When it leaves `problem`
// empty, the refusal is "NAME takes TAKES, not 'VALUE'"; else it is "NAME PROBLEM".
template <typename Options>
using TakeValue = bool (*)(Options *options, const char *value, std::string *problem);

// One row of a subcommand's options. Made by flagOption or valueOption.
template <typename Options>
struct CommandOption {
    const char *name; // as typed: "--rate", "-o"
    bool Options::*flag; // for a flag, the field it sets; null when it takes a value
    TakeValue<Options> takeValue; // for an option with a value
    const char *takes; // what a value must be, for its refusal
    OptionHelp help;
};

template <typename Options>
constexpr CommandOption<Options> flagOption(const char *name, bool Options::*field, OptionHelp help)
{
    return {name, field, nullptr, nullptr, help};
}

template <typename Options>
constexpr CommandOption<Options> valueOption(const char *name, TakeValue<Options> takeValue,
                                             const char *takes, OptionHelp help)
{
    return {name, nullptr, takeValue, takes, help};
}

// What a subcommand's command line is made of: its options and how it treats the rest.
// Every refusal starts with "NAME: " (none before a subcommand).
template <typename Options>
struct CommandSyntax {
    const char *name = nullptr;
    const CommandOption<Options> *options = nullptr;
    size_t optionCount = 0;
    // How a word that is none of the options is refused: "unknown argument 'WORD'".
    const char *unknown = "unknown argument";
    // Takes a word that is no option and does not start with "--" (an operation's
    // arguments); null refuses such words as unknown. Its problem follows "NAME: ".
    bool (*takeWord)(Options *options, const char *word, std::string *problem) = nullptr;
    // Checks the whole line once every word is read (a missing or a conflicting option);
    // its problem follows "NAME: ". Null: nothing to check.
    bool (*checkLine)(Options *options, std::string *problem) = nullptr;
};

template <typename Options, size_t N>
CommandSyntax<Options> syntaxOf(const char *name, const CommandOption<Options> (&options)[N])
{
    CommandSyntax<Options> syntax;
    syntax.name = name;
    syntax.options = options;
    syntax.optionCount = N;
    return syntax;
}

// For a subcommand that takes no options.
struct NoOptions {};

namespace command_line_detail {
bool refuse(const char *subcommand, const std::string &text, std::string *problem);
std::string unknownWord(const char *unknown, const char *word);
std::string missingValue(const char *option);
std::string refusedValue(const char *option, const char *takes, const char *value,
                         const std::string &problem);
std::string optionLine(const OptionHelp &help, int column);
} // namespace command_line_detail

// Reads the words after the subcommand: the options of the table in any order, each value in
// the word after its option, handed to the option's take in the order given (for most, the
// last of an option given twice wins). False refuses the line at its first problem, with the
// reason in `problem` ("record: --rate needs a value"), arguments quoted.
template <typename Options>
bool readCommandLine(const CommandSyntax<Options> &syntax, int argc, char **argv, Options *options,
                     std::string *problem)
{
    namespace detail = command_line_detail;
    for (int i = 0; i < argc; i++) {
        const char *word = argv[i];
        const CommandOption<Options> *option = nullptr;
        for (size_t k = 0; k < syntax.optionCount && option == nullptr; k++)
            if (strcmp(syntax.options[k].name, word) == 0)
                option = &syntax.options[k];
        if (option == nullptr) {
            if (syntax.takeWord == nullptr || strncmp(word, "--", 2) == 0)
                return detail::refuse(syntax.name, detail::unknownWord(syntax.unknown, word),
                                      problem);
            std::string why;
            if (!syntax.takeWord(options, word, &why))
                return detail::refuse(syntax.name, why, problem);
            continue;
        }
        if (option->flag != nullptr) {
            options->*option->flag = true;
            continue;
        }
        if (i + 1 == argc)
            return detail::refuse(syntax.name, detail::missingValue(word), problem);
        const char *value = argv[++i];
        std::string why;
        if (!option->takeValue(options, value, &why))
            return detail::refuse(syntax.name,
                                  detail::refusedValue(word, option->takes, value, why), problem);
    }
    std::string why;
    if (syntax.checkLine != nullptr && !syntax.checkLine(options, &why))
        return detail::refuse(syntax.name, why, problem);
    return true;
}

// The help's lines for the options: "  SHOWN", then the text from `column` on (two spaces
// after a longer SHOWN), each further line of the text indented to `column`.
template <typename Options>
std::string optionHelp(const CommandSyntax<Options> &syntax, int column)
{
    std::string lines;
    for (size_t k = 0; k < syntax.optionCount; k++)
        lines += command_line_detail::optionLine(syntax.options[k].help, column);
    return lines;
}

#endif // KESTROVA_COMMAND_LINE_H
