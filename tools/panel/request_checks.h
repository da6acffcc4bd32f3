// What a request must hold before the panel lets it reach the board.
#ifndef KESTROVA_PANEL_REQUEST_CHECKS_H
#define KESTROVA_PANEL_REQUEST_CHECKS_H

#include <string>
#include <vector>

#include "http.h"

const int ANALOG_CHANNELS = 8;

// Empty when Host names the address and port served ("ADDRESS:PORT") and Origin, if the
// request has one, is that address over http; else why the request is refused.
std::string checkRequestOrigin(const HttpRequest &request, const std::string &servedHost);

// Whether `sent` (nullptr when the header is missing) is the token, compared in a time
// that does not depend on where they differ.
bool tokenMatches(const std::string *sent, const std::string &token);

// The channels of an analog poll from the query string: "channels=0,3,7", each 0..7 once;
// all eight when the query names none. Returns false with the reason in `error`.
bool parseChannels(const std::string &query, std::vector<int> *channels, std::string *error);

#endif // KESTROVA_PANEL_REQUEST_CHECKS_H
