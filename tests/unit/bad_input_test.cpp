// Bad input that the other tables do not already hold: extreme call arguments, device
// strings at and past the 255 characters a string buffer keeps, and long texts against the
// matcher. The rest of the bad-input table lives beside the code it exercises:
//   match_test.cpp          UnclosedSets, the empty pattern, NULL patterns, trailing backslash
//   string_reader_test.cpp  Replies (bLength 0, 1, 3, odd, larger and smaller than received,
//                           wrong type, high bytes, buflen 1 and 2), buflen 0 and negative
//   open_device_test.cpp    Walks (empty and unclosed patterns, bad string indexes)
//   operations_test.cpp     RequestTable (arguments past 16 bits, negative, INT_MIN)
// and the fuzz targets in fuzz/ run the same code on arbitrary input.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "KestrovaDAQ.h"
#include "opendevice.h"
#include "usb_standin.h"

namespace {

struct ArgumentCase {
    const char *name;
    int a;
    int b;
    int wValue; // what reaches the board: the low 16 bits
    int wIndex;
};

void PrintTo(const ArgumentCase &c, std::ostream *out) { *out << c.name; }

class ExtremeArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ExtremeArguments, ReachTheBoardAsTheirLowSixteenBits)
{
    const ArgumentCase &c = GetParam();
    standinReset();
    standinAddDevice(standinAddBus(), StandinDevice{});
    on_off_all_port(c.a, c.b);
    write_eeprom(c.b, c.a); // the swapped operation: a goes to wValue here too

    std::vector<StandinRequest> log = standinRequests();
    ASSERT_EQ(log.size(), 2u);
    for (const StandinRequest &request : log) {
        EXPECT_EQ(request.value, c.wValue);
        EXPECT_EQ(request.index, c.wIndex);
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, ExtremeArguments, testing::Values(
    ArgumentCase{"IntMaxAndIntMin", INT_MAX, INT_MIN, 0xFFFF, 0x0000},
    ArgumentCase{"MinusOneAndLargestField", -1, 0xFFFF, 0xFFFF, 0xFFFF},
    ArgumentCase{"JustPastSixteenBits", 0x10000, 0x1FFFF, 0x0000, 0xFFFF},
    ArgumentCase{"NegativeMultiplesOfTheFieldSize", -0x10000, -0x20001, 0x0000, 0xFFFF},
    ArgumentCase{"SignBitOfTheField", 0x8000, -0x8000, 0x8000, 0x8000}),
    [](const testing::TestParamInfo<ArgumentCase> &info) { return info.param.name; });

// A device whose manufacturer string has `length` characters, read by libusb's own query or,
// when that fails, by the direct descriptor read (which holds at most 126 characters: a
// descriptor's length is one byte).
struct LongStringCase {
    const char *name;
    int length;
    bool directRead;
    int patternLength; // the pattern is that many of the same character
    int status;
};

void PrintTo(const LongStringCase &c, std::ostream *out) { *out << c.name; }

class LongDeviceString : public testing::TestWithParam<LongStringCase> {};

TEST_P(LongDeviceString, IsCutToFitAndMatchedAsCut)
{
    const LongStringCase &c = GetParam();
    std::string manufacturer(c.length, 'K');
    std::string pattern(c.patternLength, 'K');
    standinReset();
    StandinDevice device;
    device.manufacturer = manufacturer.c_str();
    device.failSimpleStrings = c.directRead;
    standinAddDevice(standinAddBus(), device);

    usb_dev_handle *handle = nullptr;
    EXPECT_EQ(usbOpenDevice(&handle, 0x16C0, pattern.c_str(), 0x05DC, "Kestrova32 DAQ", nullptr,
                            nullptr, nullptr),
              c.status);
    if (handle != nullptr)
        usb_close(handle);
    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.opens, counts.closes);
}

INSTANTIATE_TEST_SUITE_P(Strings, LongDeviceString, testing::Values(
    LongStringCase{"FullBufferMatches", 255, false, 255, OPEN_STATUS_OK},
    LongStringCase{"FullBufferIsNotAPrefix", 255, false, 254, OPEN_STATUS_NOT_FOUND},
    LongStringCase{"LongerIsCutTo255", 300, false, 255, OPEN_STATUS_OK},
    LongStringCase{"LongerNeverMatchesInFull", 300, false, 300, OPEN_STATUS_NOT_FOUND},
    LongStringCase{"DirectReadHolds126", 255, true, 126, OPEN_STATUS_OK},
    LongStringCase{"DirectReadNeverHolds255", 255, true, 255, OPEN_STATUS_NOT_FOUND}),
    [](const testing::TestParamInfo<LongStringCase> &info) { return info.param.name; });

TEST(LongDeviceStrings, AppearWholeInTheListing)
{
    std::string manufacturer(255, 'M');
    std::string product(255, 'P');
    std::string serial(255, 'S');
    standinReset();
    StandinDevice device;
    device.manufacturer = manufacturer.c_str();
    device.product = product.c_str();
    device.serial = serial.c_str();
    standinAddDevice(standinAddBus(), device);

    char *text = nullptr;
    size_t size = 0;
    FILE *list = open_memstream(&text, &size);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(usbOpenDevice(nullptr, 0, nullptr, 0, nullptr, nullptr, list, nullptr),
              OPEN_STATUS_OK);
    fclose(list);
    EXPECT_EQ(std::string(text, size), "VID=0x16c0 PID=0x05dc vendor=\"" + manufacturer +
                                           "\" product=\"" + product + "\" serial=\"" + serial +
                                           "\"\n");
    free(text);
}

struct LongTextCase {
    const char *name;
    std::string text;
    std::string pattern;
    int expected;
};

void PrintTo(const LongTextCase &c, std::ostream *out) { *out << c.name; }

class LongText : public testing::TestWithParam<LongTextCase> {};

TEST_P(LongText, Matches)
{
    EXPECT_EQ(shellStyleMatch(GetParam().text.c_str(), GetParam().pattern.c_str()),
              GetParam().expected);
}

const std::string LONG(255, 'a');

std::string repeated(const std::string &part, int times)
{
    std::string text;
    for (int i = 0; i < times; i++)
        text += part;
    return text;
}

INSTANTIATE_TEST_SUITE_P(Texts, LongText, testing::Values(
    LongTextCase{"Star", LONG, "*", 1},
    LongTextCase{"OneQuestionMarkPerCharacter", LONG, std::string(255, '?'), 1},
    LongTextCase{"OneQuestionMarkTooMany", LONG, std::string(256, '?'), 0},
    LongTextCase{"OneQuestionMarkTooFew", LONG, std::string(254, '?'), 0},
    LongTextCase{"StarThenMissingLastCharacter", LONG, "*b", 0},
    LongTextCase{"ManyStarRunsNearMiss", LONG, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", 0},
    LongTextCase{"SetPerCharacter", LONG, repeated("[a-b]", 255), 1},
    LongTextCase{"EscapePerCharacter", LONG, repeated("\\a", 255), 1},
    LongTextCase{"OnlyUnclosedSets", LONG, std::string(255, '['), 0},
    LongTextCase{"PatternLongerThanText", LONG, LONG + "a", 0}),
    [](const testing::TestParamInfo<LongTextCase> &info) { return info.param.name; });

} // namespace
