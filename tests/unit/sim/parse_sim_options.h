// The simulator's option parser as the tests call it.
#ifndef KESTROVA_PARSE_SIM_OPTIONS_H
#define KESTROVA_PARSE_SIM_OPTIONS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_options.h"

// Parses OPTIONS -- true; returns the error text, empty on success.
inline std::string parse(std::vector<std::string> args, SimOptions *options)
{
    args.push_back("--");
    args.push_back("true");
    std::string error;
    bool ok = parseSimOptions(args, options, &error);
    EXPECT_EQ(ok, error.empty()) << error;
    return error;
}

#endif // KESTROVA_PARSE_SIM_OPTIONS_H
