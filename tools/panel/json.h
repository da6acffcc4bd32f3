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

// `text`, UTF-8 from a request or a message made of it, as a quoted JSON string in plain
// ASCII: each valid UTF-8 sequence as its code point (\uXXXX, a surrogate pair above
// U+FFFF); quotes, backslashes, control characters and any other byte escaped as
// jsonString does.
std::string jsonUtf8String(const std::string &text);

// The same quoted text with the valid UTF-8 sequences kept as they are: a quotation inside
// a message that goes out through jsonUtf8String.
std::string quotedUtf8(const std::string &text);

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
