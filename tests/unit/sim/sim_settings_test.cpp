// The simulated libusb0.dll reads kestrova-sim's options from one environment variable: the
// words it splits that text into, and the parser it hands them to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "option_words.h"
#include "sim_options.h"

namespace {

using Words = std::vector<std::string>;

// Pairs a settings text with the words it must split into. The words then follow the path of real
// settings: splitOptionWords cuts the text, and parseSimSettings turns the words into a
// SimOptions, which is compared with what parseSimOptions makes of the same words.
struct SplitCase {
    const char *text;
    Words words;
};

// Spaces and tabs separate words, and either kind of quote protects them. A quote of the other
// kind inside is plain text, quoted and bare parts that touch form one word, so a"b c"d gives "ab
// cd", and an empty pair of quotes gives an empty word. Backslashes are kept as they are, so
// Windows paths need no escaping.
const SplitCase splitCases[] = {
    {"", {}},
    {"   \t ", {}},
    {"--boards 2", {"--boards", "2"}},
    {"\t --boards   2 \t", {"--boards", "2"}},
    {"--product \"Kestrova32 DAQ\"", {"--product", "Kestrova32 DAQ"}},
    {"--product 'Kestrova32 DAQ' --boards=2", {"--product", "Kestrova32 DAQ", "--boards=2"}},
    {"--serial \"\" --boards 1", {"--serial", "", "--boards", "1"}},
    {"--serial ''", {"--serial", ""}},
    {"--board \"2:product=A B,serial=\"", {"--board", "2:product=A B,serial="}},
    {"--manufacturer=\"it's\"", {"--manufacturer=it's"}},
    {"--manufacturer 'say \"hi\"'", {"--manufacturer", "say \"hi\""}},
    {"a\"b c\"d", {"ab cd"}},
    {"--log C:\\temp\\requests.log", {"--log", "C:\\temp\\requests.log"}},
    {"--log \"C:\\Program Files\\log.txt\"", {"--log", "C:\\Program Files\\log.txt"}},
};

TEST(OptionWords, SplitsAtBlanksOutsideQuotes)
{
    for (const SplitCase &c : splitCases) {
        // Starts with a stale word to show that the splitter replaces the caller's list instead of
        // adding to it, even for an empty text.
        Words words{"left over"};
        std::string error;
        EXPECT_TRUE(splitOptionWords(c.text, &words, &error)) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
}

TEST(OptionWords, RefusesAnUnclosedQuote)
{
    // In the third text the first two quotes pair up and the last one opens a new part that never
    // ends.
    for (const char *text : {"--product \"Kestrova32", "--serial '", "a\"b\"c\"", "'"}) {
        Words words;
        std::string error;
        EXPECT_FALSE(splitOptionWords(text, &words, &error)) << text;
        EXPECT_NE(error.find("is not closed"), std::string::npos) << error;
    }
}

// The options alone mean what they mean before "--" on kestrova-sim's command line.
TEST(SimSettings, SameAsTheCommandLineBeforeItsCommand)
{
    const Words optionLines[] = {
        {},
        {"--boards", "3", "--board", "2:serial=", "--others", "2"},
        {"--boards=2", "--serial", "X", "--fault", "no-strings", "--log", "C:\\log.txt"},
        {"--board", "1:vid=1234,pid=0x5678,fault=stall-vendor", "--stall-request", "13"},
    };
    for (const Words &line : optionLines) {
        SimOptions alone, withCommand;
        std::string error;
        ASSERT_TRUE(parseSimSettings(line, &alone, &error)) << error;
        Words commandLine = line;
        // parseSimOptions is given a command after "--", while parseSimSettings refuses one, so
        // only this copy gets the two extra words.
        commandLine.insert(commandLine.end(), {"--", "host"});
        ASSERT_TRUE(parseSimOptions(commandLine, &withCommand, &error)) << error;

        EXPECT_TRUE(alone.command.empty());
        EXPECT_EQ(withCommand.command, Words{"host"});
        EXPECT_EQ(alone.others, withCommand.others);
        EXPECT_EQ(alone.logPath, withCommand.logPath);
        // The loop below indexes both lists with one counter, so a different size has to end the
        // test first.
        ASSERT_EQ(alone.boards.size(), withCommand.boards.size());
        for (size_t i = 0; i < alone.boards.size(); i++) {
            // Fields are compared one by one, so a new DeviceSettings field is covered only once
            // it is added here.
            const DeviceSettings &a = alone.boards[i], &b = withCommand.boards[i];
            EXPECT_EQ(a.vid, b.vid);
            EXPECT_EQ(a.pid, b.pid);
            EXPECT_EQ(a.manufacturer, b.manufacturer);
            EXPECT_EQ(a.product, b.product);
            EXPECT_EQ(a.serial, b.serial);
            EXPECT_EQ(a.fault, b.fault);
            EXPECT_EQ(a.stalledRequests, b.stalledRequests);
        }
    }
}

TEST(SimSettings, RefusesWhatTheCommandLineRefuses)
{
    const Words badLines[] = {
        {"--bogus"},
        {"--boards"},
        {"--boards", "x"},
        {"--fault", "melt"},
        {"--board", "2:serial=X"},
        {"--boards", "100", "--others", "100"},
        {"--", "host"}, // no command belongs here
    };
    for (const Words &line : badLines) {
        SimOptions options;
        std::string error;
        // The message reads line[0], so each row needs at least one word.
        EXPECT_FALSE(parseSimSettings(line, &options, &error)) << line[0];
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
