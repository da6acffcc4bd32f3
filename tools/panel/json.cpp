// JSON through nlohmann-json: its serializer escapes what is text, its SAX parser reads a
// call. The code of our own is what the library does not do (docs/panel.md, "Libraries"): a
// device's bytes that are not UTF-8, escapes in the one form the panel writes, a lone
// surrogate read as U+FFFD, and the panel's reasons with the offset where each was found.
#include "json.h"
#include "number_text.h"

#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The length (2 to 4) of the valid UTF-8 sequence at text[at]; 0 for a byte that starts
// none (overlong forms, surrogates and code points above U+10FFFF are not valid). The
// serializer refuses such bytes, or replaces or drops them, but a device's text needs each
// of them kept as the byte it is.
size_t utf8Sequence(const std::string &text, size_t at)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (lead >= 0xF5 || length == 0 || at + length > text.size())
        return 0;
    unsigned value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3F);
    }
    const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

void appendEscape(std::string *out, unsigned char byte)
{
    char escape[8];
    snprintf(escape, sizeof escape, "\\u%04x", byte);
    *out += escape;
}

enum class Unicode { Bytes, Escaped, AsIs };

// The escapes that the serializer writes in a short form, and the bytes they stand for.
const char SHORT_FORMS[] = "btnfr";
const char SHORT_FORM_BYTES[] = "\b\t\n\f\r";

// Valid UTF-8 as the serializer quotes it, without the quotes, with every control
// character and DEL as \u00XX: the serializer writes \b, \t, \n, \f and \r in their short
// forms, and keeps DEL unless it escapes all that is not ASCII.
void appendQuotedRun(std::string *out, const std::string &run, Unicode unicode)
{
    if (run.empty())
        return;
    std::string quoted = json(run).dump(-1, ' ', unicode == Unicode::Escaped);
    for (size_t at = 1; at + 1 < quoted.size(); at++) {
        char c = quoted[at];
        char next = quoted[at + 1];
        const char *shortForm = c != '\\' || next == '\0' ? nullptr : strchr(SHORT_FORMS, next);
        if (shortForm != nullptr) {
            appendEscape(out,
                         static_cast<unsigned char>(SHORT_FORM_BYTES[shortForm - SHORT_FORMS]));
            at++;
        } else if (c == '\\') {
            out->append(quoted, at, 2); // \" \\ or \uXXXX, whose digits follow as they are
            at++;
        } else if (c == '\x7f') {
            appendEscape(out, 0x7f);
        } else {
            *out += c;
        }
    }
}

// A quoted JSON string; `unicode` says what becomes of a valid UTF-8 sequence: its bytes
// escaped one by one, its code point escaped, or the sequence kept. A byte that is no part
// of one is escaped alone.
std::string quoted(const std::string &text, Unicode unicode)
{
    std::string out = "\"";
    std::string run; // text the serializer takes: ASCII and valid UTF-8
    for (size_t at = 0; at < text.size();) {
        unsigned char byte = static_cast<unsigned char>(text[at]);
        size_t length = byte < 0x80 ? 1 : unicode == Unicode::Bytes ? 0 : utf8Sequence(text, at);
        if (length > 0) {
            run.append(text, at, length);
            at += length;
            continue;
        }
        appendQuotedRun(&out, run, unicode);
        run.clear();
        appendEscape(&out, byte);
        at++;
    }
    appendQuotedRun(&out, run, unicode);
    return out + "\"";
}

// The body with each lone surrogate escape (a high half not followed by an escaped low one,
// or a low half alone) written as \ufffd. The parser refuses them ("invalid string:
// surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"); no name the panel knows
// contains one, so it only has to survive into an error message. The text keeps its length.
std::string withLoneSurrogatesReplaced(const std::string &body)
{
    auto escapedCode = [](const std::string &text, size_t at) {
        long code = at + 6 <= text.size() && text.compare(at, 2, "\\u") == 0 ? 0 : -1;
        for (size_t i = at + 2; code >= 0 && i < at + 6; i++)
            code = hexDigitValue(text[i]) < 0 ? -1 : code * 16 + hexDigitValue(text[i]);
        return code;
    };
    std::string text = body;
    bool inString = false;
    for (size_t at = 0; at < text.size(); at++) {
        if (text[at] == '"')
            inString = !inString;
        if (!inString || text[at] != '\\')
            continue;
        long code = escapedCode(text, at);
        long next = escapedCode(text, at + 6);
        if (code >= 0xD800 && code <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF)
            at += 6; // a pair: one code point
        else if (code >= 0xD800 && code <= 0xDFFF)
            text.replace(at + 2, 4, "fffd");
        at += code >= 0 ? 5 : 1; // past the escape
    }
    return text;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNumberCharacter(char c)
{
    return c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9');
}

// Where the call's parts are. The SAX events say what the parser read but not where; the
// reader follows them through the body, which the parser has checked up to where it is.
enum class Place { Start, Key, Colon, OpValue, ArgsValue, Arguments, AfterMember, End };

struct CallReader : json::json_sax_t {
    const std::string &text;
    CallRequest *call;
    std::string *error;
    size_t at = 0; // where the parser is, as far as the reader knows
    Place place = Place::Start;
    bool afterArgument = false; // in "args": an argument was read, a , or ] comes next
    bool haveOp = false;
    bool haveArgs = false;

    CallReader(const std::string &body, CallRequest *request, std::string *reason)
        : text(body), call(request), error(reason)
    {
    }

    bool fail(size_t offset, const std::string &message)
    {
        *error = message + " at offset " + std::to_string(offset);
        return false;
    }

    size_t skipSpace(size_t from) const
    {
        while (from < text.size() && isSpace(text[from]))
            from++;
        return from;
    }

    // The offset after the string that starts at `from`, which the parser has read whole.
    size_t afterString(size_t from) const
    {
        for (from++; text[from] != '"'; from++)
            from += text[from] == '\\' ? 1 : 0;
        return from + 1;
    }

    // Where the next value starts: an argument after a comma, or any other value.
    size_t valueStart() const
    {
        size_t next = skipSpace(at);
        return place == Place::Arguments && afterArgument ? skipSpace(next + 1) : next;
    }

    // An argument starts at `from`: its text is the run of number characters there, which
    // must be a whole number 0..SETUP_FIELD_MAX (no sign, fraction, exponent, leading zero).
    bool readArgument(size_t from)
    {
        size_t end = from;
        while (end < text.size() && isNumberCharacter(text[end]))
            end++;
        std::string number = text.substr(from, end - from);
        if (number.empty())
            return fail(from, "expected a number");
        int value = 0;
        if ((number.size() > 1 && number[0] == '0') ||
            !parseDigits(number.c_str(), 10, SETUP_FIELD_MAX, &value))
            return fail(from, "arguments are whole numbers from 0 to 65535, not " + number);
        if (static_cast<int>(call->args.size()) == CALL_ARGUMENTS_MAX)
            return fail(end, "more than " + std::to_string(CALL_ARGUMENTS_MAX) + " arguments");
        call->args.push_back(value);
        at = end;
        afterArgument = true;
        return true;
    }

    // Any value but the one expected where the reader is.
    bool unexpected()
    {
        size_t from = valueStart();
        if (place == Place::Start)
            return fail(from, "the body must be a JSON object");
        if (place == Place::OpValue)
            return fail(from, "expected a string");
        if (place == Place::ArgsValue)
            return fail(from, "\"args\" must be an array");
        return fail(from, "expected a number"); // in "args"
    }

    bool number() { return place == Place::Arguments ? readArgument(valueStart()) : unexpected(); }

    bool null() override { return unexpected(); }
    bool boolean(bool) override { return unexpected(); }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t &) override { return number(); }
    bool binary(binary_t &) override { return unexpected(); }

    bool string(string_t &value) override
    {
        if (place != Place::OpValue)
            return unexpected();
        call->op = value;
        at = afterString(valueStart());
        place = Place::AfterMember;
        return true;
    }

    bool start_object(std::size_t) override
    {
        if (place != Place::Start)
            return unexpected();
        at = skipSpace(at) + 1;
        place = Place::Key;
        return true;
    }

    bool key(string_t &name) override
    {
        size_t start = skipSpace(at);
        if (place == Place::AfterMember) // after the comma
            start = skipSpace(start + 1);
        at = afterString(start);
        place = Place::Colon;
        size_t colon = skipSpace(at);
        if (colon == text.size() || text[colon] != ':')
            return true; // the parser refuses it: "expected :"
        at = colon + 1;
        bool *seen = name == "op" ? &haveOp : name == "args" ? &haveArgs : nullptr;
        if (seen == nullptr)
            return fail(at,
                        "unknown member " + jsonString(name) + " (a call has \"op\" and \"args\")");
        if (*seen)
            return fail(at, "member " + jsonString(name) + " given twice");
        *seen = true;
        place = name == "op" ? Place::OpValue : Place::ArgsValue;
        return true;
    }

    bool end_object() override
    {
        at = skipSpace(at) + 1;
        place = Place::End;
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (place != Place::ArgsValue)
            return unexpected();
        at = skipSpace(at) + 1;
        place = Place::Arguments;
        call->args.clear();
        afterArgument = false;
        return true;
    }

    bool end_array() override
    {
        at = skipSpace(at) + 1;
        place = Place::AfterMember;
        return true;
    }

    // What the parser refused, said as the panel says it, where the reader was.
    bool parse_error(std::size_t position, const std::string &,
                     const nlohmann::detail::exception &refusal) override
    {
        size_t from = valueStart();
        switch (place) {
        case Place::Key:
        case Place::AfterMember:
            if (place == Place::AfterMember && text[from] != ',')
                return fail(from, "expected , or }");
            from = place == Place::AfterMember ? skipSpace(from + 1) : from;
            return text[from] == '"' ? stringRefused(position, refusal)
                                     : fail(from, "expected a string");
        case Place::Colon:
            return fail(from, "expected :");
        case Place::OpValue:
            return text[from] == '"' ? stringRefused(position, refusal) : unexpected();
        case Place::Arguments:
            if ((!afterArgument || text[skipSpace(at)] == ',') && !readArgument(from))
                return false; // an argument was expected, and this is none
            return fail(skipSpace(at), "expected , or ] in \"args\"");
        case Place::End:
            return fail(from, "text after the object");
        default:
            return unexpected();
        }
    }

    // The parser's reason for a string it could not read, in the panel's words. The offset
    // is the parser's, just after the byte that told, except for a \u escape cut short by
    // a byte that is no hex digit: that byte is where the escape went wrong.
    bool stringRefused(size_t position, const nlohmann::detail::exception &refusal)
    {
        const struct {
            const char *parser; // a part of the parser's reason
            const char *panel;
            bool endsBefore; // the byte that told is not a part of what was wrong
            bool afterBackslash; // the byte that told follows a backslash
        } reasons[] = {
            {"missing closing quote", "unterminated string", false, false},
            {"control character", "control character in a string", false, false},
            {"forbidden character after backslash", "unknown escape in a string", false, true},
            {"'\\u' must be followed by 4 hex digits", "malformed \\u escape", true, false},
            {"ill-formed UTF-8", "text that is not UTF-8 in a string", false, false},
        };
        // At the end of the body the parser counts one byte more than there is.
        bool atEnd = position > text.size();
        size_t offset = atEnd ? text.size() : position;
        std::string what = refusal.what();
        for (const auto &reason : reasons) {
            if (what.find(reason.parser) == std::string::npos)
                continue;
            if (atEnd && reason.afterBackslash) // the body ends just after a backslash
                return fail(offset, "unterminated string");
            bool before = reason.endsBefore && !atEnd;
            return fail(before ? offset - 1 : offset, reason.panel);
        }
        return fail(offset, "malformed string");
    }
};

} // namespace

std::string jsonString(const std::string &text) { return quoted(text, Unicode::Bytes); }

std::string jsonUtf8String(const std::string &text) { return quoted(text, Unicode::Escaped); }

std::string quotedUtf8(const std::string &text) { return quoted(text, Unicode::AsIs); }

std::string jsonStringArray(const std::vector<std::string> &texts)
{
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); i++)
        out += (i > 0 ? ", " : "") + jsonString(texts[i]);
    return out + "]";
}

bool parseCallRequest(const std::string &body, CallRequest *call, std::string *error)
{
    std::string text = withLoneSurrogatesReplaced(body);
    CallReader reader(text, call, error);
    if (!json::sax_parse(text, &reader))
        return false;
    if (!reader.haveOp)
        return reader.fail(text.size(), "missing \"op\"");
    if (!reader.haveArgs)
        return reader.fail(text.size(), "missing \"args\"");
    return true;
}
