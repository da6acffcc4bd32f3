// JSON as the panel needs it: strings written so that any device text stays text, and the
// one request body it reads, {"op": NAME, "args": [NUMBER, ...]}.
#ifndef KESTROVA_PANEL_JSON_H
#define KESTROVA_PANEL_JSON_H

#include <string>
#include <vector>

#include "operation_table.h" // SETUP_FIELD_MAX

const int CALL_ARGUMENTS_MAX = 2;

// `text` as a quoted JSON string. Quotes, backslashes and control characters are escaped,
// and so is every byte above 0x7e (as \u00XX), so that the output is plain ASCII and valid
// JSON whatever bytes a device string holds.
std::string jsonString(const std::string &text);

// A JSON array of strings.
std::string jsonStringArray(const std::vector<std::string> &texts);

struct CallRequest {
    std::string op;
    std::vector<int> args; // each 0..SETUP_FIELD_MAX
};

// Reads a call body: an object with exactly the members "op" (a string) and "args" (an
// array of at most CALL_ARGUMENTS_MAX whole numbers 0..SETUP_FIELD_MAX). Returns false
// with the reason in `error` for anything else.
bool parseCallRequest(const std::string &body, CallRequest *call, std::string *error);

#endif // KESTROVA_PANEL_JSON_H
