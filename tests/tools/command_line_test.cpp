// The one reader of the tools' command lines (command_line.h), on a table of options of the
// tests' own.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "number_text.h"

namespace {

struct Settings {
    int level = 0;
    bool loud = false;
    std::string name;
    std::vector<std::string> words;
};

bool takeLevel(Settings *settings, const char *value, std::string *)
{
    return parseDigits(value, 10, 10, &settings->level);
}

bool takeName(Settings *settings, const char *value, std::string *problem)
{
    if (*value == '\0') {
        *problem = "needs a name";
        return false;
    }
    settings->name = value;
    return true;
}

bool takeNothing(Settings *, const char *, std::string *) { return false; }

bool takeWord(Settings *settings, const char *word, std::string *problem)
{
    if (settings->words.size() == 2) {
        *problem = "too many words";
        return false;
    }
    settings->words.push_back(word);
    return true;
}

bool checkLine(Settings *settings, std::string *problem)
{
    if (!settings->name.empty() || settings->words.empty())
        return true;
    *problem = "a word needs a --name";
    return false;
}

const CommandOption<Settings> settingsOptions[] = {
    valueOption("--level", takeLevel, "a level from 0 to 10", {"--level N", "how much"}),
    valueOption("--name", takeName, nullptr, {"--name NAME, -n NAME", "what to call it"}),
    valueOption("-n", takeName, nullptr, {nullptr, nullptr}),
    flagOption("--loud", &Settings::loud, {"--loud", "say it\nout loud"}),
    valueOption("--odd", takeNothing, nullptr, {nullptr, nullptr}),
};

struct LineCase {
    const char *label;
    bool words; // the syntax takes words that are no options
    std::vector<std::string> args;
    std::string problem; // empty: the line is read
};

void PrintTo(const LineCase &test, std::ostream *out) { *out << test.label; }

// The value of a line read: its settings as one text.
std::string shown(const Settings &settings)
{
    std::string text =
        std::to_string(settings.level) + (settings.loud ? " loud " : " ") + settings.name;
    for (const std::string &word : settings.words)
        text += " " + word;
    return text;
}

class ReadLine : public testing::TestWithParam<LineCase> {};

TEST_P(ReadLine, ReadsOrRefusesWithOneProblem)
{
    const LineCase &test = GetParam();
    CommandSyntax<Settings> syntax = syntaxOf("try", settingsOptions);
    if (test.words) {
        syntax.takeWord = takeWord;
        syntax.checkLine = checkLine;
    }
    std::vector<std::string> args = test.args;
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    Settings settings;
    std::string problem;
    bool read =
        readCommandLine(syntax, static_cast<int>(argv.size()), argv.data(), &settings, &problem);
    EXPECT_EQ(read, test.problem.empty()) << problem;
    EXPECT_EQ(problem, test.problem);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ReadLine,
    testing::Values(
        LineCase{"nothing", false, {}, ""},
        LineCase{"every_option", false, {"--loud", "--level", "2", "-n", "x"}, ""},
        LineCase{"unknown", false, {"--quiet"}, "try: unknown argument '--quiet'"},
        LineCase{"unknown_word", false, {"word"}, "try: unknown argument 'word'"},
        LineCase{"single_dash_is_no_option", false, {"-l"}, "try: unknown argument '-l'"},
        LineCase{"no_prefix_match", false, {"--lev", "1"}, "try: unknown argument '--lev'"},
        LineCase{"no_equals_form", false, {"--level=1"}, "try: unknown argument '--level=1'"},
        LineCase{"value_missing", false, {"--level"}, "try: --level needs a value"},
        LineCase{"alias_value_missing", false, {"--loud", "-n"}, "try: -n needs a value"},
        LineCase{"value_refused",
                 false,
                 {"--level", "11"},
                 "try: --level takes a level from 0 to 10, not '11'"},
        LineCase{"value_escaped",
                 false,
                 {"--level", "1\n"},
                 "try: --level takes a level from 0 to 10, not '1\\x0a'"},
        LineCase{"own_problem_after_name_as_typed", false, {"-n", ""}, "try: -n needs a name"},
        LineCase{"refused_without_words", false, {"--odd", "v"}, "try: --odd does not take 'v'"},
        LineCase{"first_problem_wins",
                 false,
                 {"--level", "x", "--bogus"},
                 "try: --level takes a level from 0 to 10, not 'x'"},
        LineCase{"an_option_takes_the_next_word", false, {"--name", "--loud"}, ""},
        LineCase{"words", true, {"a", "--loud", "b", "-n", "x"}, ""},
        LineCase{"word_refused", true, {"a", "b", "c"}, "try: too many words"},
        LineCase{"dashes_are_options_still", true, {"--x"}, "try: unknown argument '--x'"},
        LineCase{"one_dash_is_a_word", true, {"-1", "-n", "x"}, ""},
        LineCase{"line_checked_last", true, {"a"}, "try: a word needs a --name"}),
    [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.label); });

TEST(CommandLine, OptionsSetTheirFields)
{
    char level[] = "--level", two[] = "2", loud[] = "--loud", name[] = "-n", x[] = "x",
         other[] = "--name", y[] = "y";
    char *argv[] = {level, two, loud, name, x, other, y};
    Settings settings;
    std::string problem;
    ASSERT_TRUE(readCommandLine(syntaxOf("try", settingsOptions), 7, argv, &settings, &problem));
    EXPECT_EQ(shown(settings), "2 loud y"); // the last --name wins
}

TEST(CommandLine, WithoutANameTheProblemStandsAlone)
{
    CommandSyntax<Settings> syntax = syntaxOf(nullptr, settingsOptions);
    syntax.unknown = "unknown option";
    char bogus[] = "--bogus";
    char *argv[] = {bogus};
    Settings settings;
    std::string problem;
    EXPECT_FALSE(readCommandLine(syntax, 1, argv, &settings, &problem));
    EXPECT_EQ(problem, "unknown option '--bogus'");
}

TEST(CommandLine, HelpAnywhere)
{
    char a[] = "--level", b[] = "--help", c[] = "--helpful";
    char *argv[] = {a, b, c};
    EXPECT_TRUE(asksForHelp(3, argv));
    EXPECT_FALSE(asksForHelp(1, argv));
    EXPECT_FALSE(asksForHelp(1, argv + 2));
}

TEST(CommandLine, HelpLines)
{
    // The text at column 14, two spaces after a longer left column, its further lines
    // indented to it; an alias without a line of its own.
    EXPECT_EQ(optionHelp(syntaxOf("try", settingsOptions), 14),
              "  --level N   how much\n"
              "  --name NAME, -n NAME  what to call it\n"
              "  --loud      say it\n"
              "              out loud\n");
    const CommandOption<Settings> grouped[] = {
        flagOption("--loud", &Settings::loud, {"--loud, --louder", "\nsay it"}),
    };
    EXPECT_EQ(optionHelp(syntaxOf("try", grouped), 6), "  --loud, --louder\n      say it\n");
}

} // namespace
