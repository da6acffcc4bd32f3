// The one reader of the tools' decimal numbers (number_text.h): rates, durations, volts,
// gains.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "number_text.h"

namespace {

struct DecimalCase {
    const char *text;
    bool read;
    double value;
};

void PrintTo(const DecimalCase &test, std::ostream *out) { *out << '"' << test.text << '"'; }

class Decimal : public testing::TestWithParam<DecimalCase> {};

TEST_P(Decimal, ReadsPlainDecimalsOnly)
{
    double value = -1;
    EXPECT_EQ(parseDecimal(GetParam().text, &value), GetParam().read);
    if (GetParam().read)
        EXPECT_EQ(value, GetParam().value); // the nearest double: exactly the literal's
    else
        EXPECT_EQ(value, -1); // untouched
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, Decimal,
    testing::Values(
        DecimalCase{"5", true, 5}, DecimalCase{"0", true, 0}, DecimalCase{"2.5", true, 2.5},
        DecimalCase{"0.1", true, 0.1}, DecimalCase{"0.3", true, 0.3},
        DecimalCase{"0.0195", true, 0.0195}, DecimalCase{"007.50", true, 7.5},
        DecimalCase{"00000000000001", true, 1}, // leading zeros count for nothing
        DecimalCase{"10000.000000000000000000001", true, 10000.000000000000000000001},
        DecimalCase{"", false, 0}, DecimalCase{".", false, 0}, DecimalCase{"5.", false, 0},
        DecimalCase{".5", false, 0}, DecimalCase{"+5", false, 0}, DecimalCase{"-5", false, 0},
        DecimalCase{" 5", false, 0}, DecimalCase{"5 ", false, 0}, DecimalCase{"1e3", false, 0},
        DecimalCase{"0x10", false, 0}, DecimalCase{"inf", false, 0}, DecimalCase{"nan", false, 0},
        DecimalCase{"1,5", false, 0}, DecimalCase{"1.2.3", false, 0}, DecimalCase{"5\n", false, 0}),
    [](const testing::TestParamInfo<DecimalCase> &info) {
        return "case" + std::to_string(info.index);
    });

TEST(Numbers, DecimalsBeyondTheDoublesAreRefused)
{
    double value = -1;
    EXPECT_FALSE(parseDecimal(std::string(400, '9').c_str(), &value));
    EXPECT_TRUE(parseDecimal(std::string(300, '9').c_str(), &value));
    EXPECT_EQ(value, 1e300);
}

TEST(Numbers, SignedDecimals)
{
    double value = 0;
    EXPECT_TRUE(parseSignedDecimal("-0.5", &value));
    EXPECT_EQ(value, -0.5);
    EXPECT_TRUE(parseSignedDecimal("0.5", &value));
    EXPECT_EQ(value, 0.5);
    for (const char *text : {"--5", "-", "+0.5", "- 5", "-.5"})
        EXPECT_FALSE(parseSignedDecimal(text, &value)) << text;
}

} // namespace
