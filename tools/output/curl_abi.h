// The part of libcurl's binary interface (curl/curl.h, stable since libcurl 7) that the HTTP
// outputs use. The tool loads libcurl when such an output opens (http_post.cpp), so that the
// program needs neither libcurl nor its headers otherwise: the wheel's copy carries no
// libcurl. tests/tools/curl_abi_test.cpp checks every value against curl/curl.h.
#ifndef KESTROVA_OUTPUT_CURL_ABI_H
#define KESTROVA_OUTPUT_CURL_ABI_H

#include <stddef.h>

namespace curlabi {

struct Slist { // struct curl_slist
    char *data;
    Slist *next;
};

// CURLoption values: a type base (long, pointer, function, curl_off_t) plus a number.
enum : int {
    OPT_WRITEDATA = 10001,
    OPT_URL = 10002,
    OPT_ERRORBUFFER = 10010,
    OPT_WRITEFUNCTION = 20011,
    OPT_POSTFIELDS = 10015,
    OPT_HTTPHEADER = 10023,
    OPT_POST = 47,
    OPT_NOSIGNAL = 99,
    OPT_HTTPAUTH = 107,
    OPT_TIMEOUT_MS = 155,
    OPT_CONNECTTIMEOUT_MS = 156,
    OPT_USERNAME = 10173,
    OPT_PASSWORD = 10174,
    OPT_TCP_KEEPALIVE = 213,
    OPT_POSTFIELDSIZE_LARGE = 30120,
};

enum : int {
    INFO_RESPONSE_CODE = 0x200002, // CURLINFO_LONG + 2
    GLOBAL_ALL = 3, // CURL_GLOBAL_ALL
    E_OK = 0, // CURLE_OK
    ERROR_SIZE = 256, // CURL_ERROR_SIZE
};

const unsigned long AUTH_BASIC = 1; // CURLAUTH_BASIC

using WriteFunction = size_t (*)(char *data, size_t size, size_t count, void *context);

} // namespace curlabi

#endif // KESTROVA_OUTPUT_CURL_ABI_H
