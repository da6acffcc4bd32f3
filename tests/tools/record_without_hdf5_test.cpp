// kestrova record's command line in a build without libhdf5 (output/hdf5_unavailable.cpp):
// the HDF5 format, asked by name or by extension, is refused with the package that the build
// lacked; the other formats are as ever.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "record_options.h"

namespace {

struct UnbuiltCase {
    const char *label;
    std::vector<std::string> args;
    std::string error; // empty: parses
};

void PrintTo(const UnbuiltCase &test, std::ostream *out) { *out << test.label; }

class WithoutHdf5 : public testing::TestWithParam<UnbuiltCase> {};

const std::string MISSING = "record: h5 (HDF5 file) is not in this build of kestrova: build it "
                            "with the Debian package libhdf5-dev installed";

TEST_P(WithoutHdf5, NamesTheMissingPackage)
{
    std::vector<std::string> args = GetParam().args;
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    RecordOptions options;
    std::string error;
    bool parsed = parseRecordOptions(static_cast<int>(argv.size()), argv.data(), &options, &error);
    EXPECT_EQ(parsed, GetParam().error.empty()) << error;
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Record, WithoutHdf5,
    testing::Values(
        UnbuiltCase{"by_extension", {"--rate", "10", "-o", "run.h5"}, MISSING},
        UnbuiltCase{"by_name", {"--rate", "10", "--format", "h5", "-o", "run.dat"}, MISSING},
        UnbuiltCase{"to_standard_output", {"--rate", "10", "--format", "h5"}, MISSING},
        UnbuiltCase{
            "other_format_over_h5", {"--rate", "10", "--format", "csv", "-o", "run.h5"}, ""},
        UnbuiltCase{"csv", {"--rate", "10", "-o", "run.csv"}, ""}),
    [](const testing::TestParamInfo<UnbuiltCase> &info) { return std::string(info.param.label); });

} // namespace
