// The URL of a server that a URL output sends to, SCHEME://HOST[:PORT]/PATH: its host and
// port, checked alike for every such output, and the rest for the output to make sense of.
#ifndef KESTROVA_OUTPUT_SERVER_URL_H
#define KESTROVA_OUTPUT_SERVER_URL_H

#include <string>

struct ServerUrl {
    std::string host; // as the URL gives it, an IPv6 address in its brackets
    int port; // `defaultPort` unless given
    std::string path; // what follows the first slash after the host; empty without one
};

// Parses `url` of the scheme `scheme` ("influx://"), whose form `form` the reasons name
// ("influx://HOST[:PORT]/DATABASE"). False with the reason, a line for "kestrova: ...". A URL
// with a user or password in it is refused without being shown: the reason names --user and
// `passwordVariable` instead.
bool parseServerUrl(const char *url, const char *scheme, const std::string &form, int defaultPort,
                    const char *passwordVariable, ServerUrl *parsed, std::string *why);

#endif // KESTROVA_OUTPUT_SERVER_URL_H
