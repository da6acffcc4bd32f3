// The values of output/curl_abi.h against libcurl's own header: the tool loads libcurl at run
// time with its own copy of the few values it uses, and a wrong one would set another option.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <stddef.h>

#include "output/curl_abi.h"

namespace {

TEST(CurlAbi, EveryValueIsCurlsOwn)
{
    const struct {
        const char *name;
        long ours;
        long curls;
    } values[] = {
        {"CURLOPT_WRITEDATA", curlabi::OPT_WRITEDATA, CURLOPT_WRITEDATA},
        {"CURLOPT_URL", curlabi::OPT_URL, CURLOPT_URL},
        {"CURLOPT_ERRORBUFFER", curlabi::OPT_ERRORBUFFER, CURLOPT_ERRORBUFFER},
        {"CURLOPT_WRITEFUNCTION", curlabi::OPT_WRITEFUNCTION, CURLOPT_WRITEFUNCTION},
        {"CURLOPT_POSTFIELDS", curlabi::OPT_POSTFIELDS, CURLOPT_POSTFIELDS},
        {"CURLOPT_HTTPHEADER", curlabi::OPT_HTTPHEADER, CURLOPT_HTTPHEADER},
        {"CURLOPT_POST", curlabi::OPT_POST, CURLOPT_POST},
        {"CURLOPT_NOSIGNAL", curlabi::OPT_NOSIGNAL, CURLOPT_NOSIGNAL},
        {"CURLOPT_HTTPAUTH", curlabi::OPT_HTTPAUTH, CURLOPT_HTTPAUTH},
        {"CURLOPT_TIMEOUT_MS", curlabi::OPT_TIMEOUT_MS, CURLOPT_TIMEOUT_MS},
        {"CURLOPT_CONNECTTIMEOUT_MS", curlabi::OPT_CONNECTTIMEOUT_MS, CURLOPT_CONNECTTIMEOUT_MS},
        {"CURLOPT_USERNAME", curlabi::OPT_USERNAME, CURLOPT_USERNAME},
        {"CURLOPT_PASSWORD", curlabi::OPT_PASSWORD, CURLOPT_PASSWORD},
        {"CURLOPT_TCP_KEEPALIVE", curlabi::OPT_TCP_KEEPALIVE, CURLOPT_TCP_KEEPALIVE},
        {"CURLOPT_POSTFIELDSIZE_LARGE", curlabi::OPT_POSTFIELDSIZE_LARGE,
         CURLOPT_POSTFIELDSIZE_LARGE},
        {"CURLINFO_RESPONSE_CODE", curlabi::INFO_RESPONSE_CODE, CURLINFO_RESPONSE_CODE},
        {"CURL_GLOBAL_ALL", curlabi::GLOBAL_ALL, CURL_GLOBAL_ALL},
        {"CURLE_OK", curlabi::E_OK, CURLE_OK},
        {"CURL_ERROR_SIZE", curlabi::ERROR_SIZE, CURL_ERROR_SIZE},
        {"CURLAUTH_BASIC", static_cast<long>(curlabi::AUTH_BASIC),
         static_cast<long>(CURLAUTH_BASIC)},
    };
    for (const auto &value : values)
        EXPECT_EQ(value.ours, value.curls) << value.name;
    EXPECT_EQ(sizeof(curlabi::Slist), sizeof(curl_slist));
    EXPECT_EQ(offsetof(curlabi::Slist, next), offsetof(curl_slist, next));
    EXPECT_EQ(sizeof(long long), sizeof(curl_off_t)); // CURLOPT_POSTFIELDSIZE_LARGE's type
}

} // namespace
