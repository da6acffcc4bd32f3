/*
 * Splits a server URL into host, port and path, stopping at the first check that fails. *parsed is
 * set only on success, *why only on failure.
 */
#include "server_url.h"

#include <stdlib.h>
#include <string.h>

#include "device_text.h" // escaped

bool parseServerUrl(const char *url, const char *scheme, const std::string &form, int defaultPort,
                    const char *passwordVariable, ServerUrl *parsed, std::string *why)
{
    size_t schemeLength = strlen(scheme);
    if (strncmp(url, scheme, schemeLength) != 0) {
        *why = "not an " + form + " URL";
        return false;
    }
    std::string rest = url + schemeLength;
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    // Checked before any reason quotes the URL, since this part may hold a password.
    if (authority.find('@') != std::string::npos) {
        *why = std::string("no user or password in the URL: give --user NAME and the "
                           "password in the environment variable ") +
               passwordVariable;
        return false;
    }
    std::string shown = escaped(url, '\'');
    std::string host = authority;
    std::string port;
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    // A colon inside the brackets belongs to the address: [::1]:8086 has its last colon after the
    // bracket, so a port, while [::1] has none.
    bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (hasPort) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // Without brackets, fe80::1 is split at its last colon, and the host left, fe80:, is refused
    // for its colon.
    bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const char *hostCharacters = bracketed ? "[]0123456789abcdefABCDEF:."
                                           : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789-._";
    if (host.empty() || strspn(host.c_str(), hostCharacters) != host.size()) {
        *why = form + " needs a host name or address, not '" + shown + "'";
        return false;
    }
    int portNumber = defaultPort;
    if (hasPort) {
        char *end = nullptr;
        long value = strtol(port.c_str(), &end, 10);
        // strtol alone would take a sign or leading spaces, so only digits pass. A number too big
        // for long comes back as LONG_MAX and fails the range.
        if (port.empty() || strspn(port.c_str(), "0123456789") != port.size() || *end != '\0' ||
            value < 1 || value > 65535) {
            *why = form + " takes a port from 1 to 65535, not '" + shown + "'";
            return false;
        }
        portNumber = static_cast<int>(value);
    }
    *parsed = ServerUrl{host, portNumber, slash == std::string::npos ? "" : rest.substr(slash + 1)};
    return true;
}
