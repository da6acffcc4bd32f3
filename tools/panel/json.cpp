#include "json.h"
#include "number_text.h"

#include <stdio.h>

namespace {

// A cursor over the body; every reader skips the white space in front of what it reads.
struct Reader {
    const std::string &text;
    size_t at;
    std::string *error;
};

bool fail(Reader *reader, const std::string &message)
{
    *reader->error = message + " at offset " + std::to_string(reader->at);
    return false;
}

void skipSpace(Reader *reader)
{
    while (reader->at < reader->text.size() &&
           (reader->text[reader->at] == ' ' || reader->text[reader->at] == '\t' ||
            reader->text[reader->at] == '\n' || reader->text[reader->at] == '\r'))
        reader->at++;
}

// Skips white space and consumes `c` if it comes next.
bool take(Reader *reader, char c)
{
    skipSpace(reader);
    if (reader->at < reader->text.size() && reader->text[reader->at] == c) {
        reader->at++;
        return true;
    }
    return false;
}

// Appends the code point as UTF-8. A lone surrogate half becomes U+FFFD: no name the panel
// knows contains one, so it only has to survive into an error message.
// A code point as UTF-8; a lone surrogate becomes U+FFFD.
void appendUtf8(std::string *out, unsigned code)
{
    if (code >= 0xD800 && code <= 0xDFFF)
        code = 0xFFFD;
    if (code >= 0x10000) {
        *out += static_cast<char>(0xF0 | (code >> 18));
        *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | (code >> 6));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xE0 | (code >> 12));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Four hex digits of a \\u escape.
bool readHex4(Reader *reader, unsigned *code)
{
    *code = 0;
    for (int i = 0; i < 4; i++) {
        const std::string &text = reader->text;
        int digit = reader->at < text.size() ? hexDigitValue(text[reader->at]) : -1;
        if (digit < 0)
            return false;
        *code = *code * 16 + static_cast<unsigned>(digit);
        reader->at++;
    }
    return true;
}

bool readString(Reader *reader, std::string *value)
{
    if (!take(reader, '"'))
        return fail(reader, "expected a string");
    value->clear();
    const std::string &text = reader->text;
    while (reader->at < text.size()) {
        char c = text[reader->at++];
        if (c == '"')
            return true;
        if (static_cast<unsigned char>(c) < 0x20)
            return fail(reader, "control character in a string");
        if (c != '\\') {
            *value += c;
            continue;
        }
        if (reader->at == text.size())
            break;
        char escaped = text[reader->at++];
        const char *simple = "\"\"\\\\//b\bf\fn\nr\rt\t";
        bool found = false;
        for (const char *pair = simple; *pair != '\0'; pair += 2) {
            if (pair[0] == escaped) {
                *value += pair[1];
                found = true;
            }
        }
        if (found)
            continue;
        if (escaped != 'u')
            return fail(reader, "unknown escape in a string");
        unsigned code = 0;
        if (!readHex4(reader, &code))
            return fail(reader, "malformed \\u escape");
        // A code point above U+FFFF comes as a high and a low surrogate, each escaped.
        unsigned low = 0;
        Reader next = *reader;
        if (code >= 0xD800 && code <= 0xDBFF && next.text.compare(next.at, 2, "\\u") == 0) {
            next.at += 2;
            if (readHex4(&next, &low) && low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                reader->at = next.at;
            }
        }
        appendUtf8(value, code);
    }
    return fail(reader, "unterminated string");
}

// A JSON number that must be a whole number 0..SETUP_FIELD_MAX. Any other number (a
// sign, a fraction, an exponent, too many digits) is refused with its own text.
bool readArgument(Reader *reader, int *value)
{
    skipSpace(reader);
    const std::string &text = reader->text;
    size_t start = reader->at;
    size_t end = start;
    while (end < text.size() && (text[end] == '-' || text[end] == '+' || text[end] == '.' ||
                                 text[end] == 'e' || text[end] == 'E' ||
                                 (text[end] >= '0' && text[end] <= '9')))
        end++;
    std::string number = text.substr(start, end - start);
    if (number.empty())
        return fail(reader, "expected a number");
    bool leadingZero = number.size() > 1 && number[0] == '0';
    long whole = 0;
    for (char c : number) {
        if (c < '0' || c > '9' || leadingZero || whole > SETUP_FIELD_MAX) {
            whole = -1;
            break;
        }
        whole = whole * 10 + (c - '0');
    }
    if (whole < 0 || whole > SETUP_FIELD_MAX)
        return fail(reader, "arguments are whole numbers from 0 to 65535, not " + number);
    reader->at = end;
    *value = static_cast<int>(whole);
    return true;
}

bool readArguments(Reader *reader, std::vector<int> *args)
{
    if (!take(reader, '['))
        return fail(reader, "\"args\" must be an array");
    args->clear();
    if (take(reader, ']'))
        return true;
    do {
        int value = 0;
        if (!readArgument(reader, &value))
            return false;
        if (static_cast<int>(args->size()) == CALL_ARGUMENTS_MAX)
            return fail(reader, "more than " + std::to_string(CALL_ARGUMENTS_MAX) + " arguments");
        args->push_back(value);
    } while (take(reader, ','));
    if (!take(reader, ']'))
        return fail(reader, "expected , or ] in \"args\"");
    return true;
}

} // namespace

namespace {

// The length (2 to 4) of the valid UTF-8 sequence at text[at], with its code point in *code;
// 0 for a byte that starts none (overlong forms, surrogates and code points above U+10FFFF
// are not valid).
size_t utf8Sequence(const std::string &text, size_t at, unsigned *code)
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
    *code = value;
    return length;
}

void appendEscape(std::string *out, unsigned code) // code <= 0xFFFF
{
    char escape[16];
    snprintf(escape, sizeof escape, "\\u%04x", code);
    *out += escape;
}

enum class Unicode { Bytes, Escaped, AsIs };

// A quoted JSON string; `unicode` says what becomes of a valid UTF-8 sequence: its bytes
// escaped one by one, its code point escaped, or the sequence kept.
std::string quoted(const std::string &text, Unicode unicode)
{
    std::string out = "\"";
    for (size_t at = 0; at < text.size(); at++) {
        char c = text[at];
        unsigned char byte = static_cast<unsigned char>(c);
        unsigned code = 0;
        size_t length = unicode == Unicode::Bytes || byte < 0x80 ? 0 : utf8Sequence(text, at, &code);
        if (length > 0 && unicode == Unicode::AsIs) {
            out.append(text, at, length);
        } else if (length > 0 && code > 0xFFFF) {
            appendEscape(&out, 0xD800 + ((code - 0x10000) >> 10));
            appendEscape(&out, 0xDC00 + ((code - 0x10000) & 0x3FF));
        } else if (length > 0) {
            appendEscape(&out, code);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7e) {
            appendEscape(&out, byte);
        } else {
            out += c;
        }
        at += length > 0 ? length - 1 : 0;
    }
    return out + "\"";
}

} // namespace

std::string jsonString(const std::string &text)
{
    return quoted(text, Unicode::Bytes);
}

std::string jsonUtf8String(const std::string &text)
{
    return quoted(text, Unicode::Escaped);
}

std::string quotedUtf8(const std::string &text)
{
    return quoted(text, Unicode::AsIs);
}

std::string jsonStringArray(const std::vector<std::string> &texts)
{
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); i++)
        out += (i > 0 ? ", " : "") + jsonString(texts[i]);
    return out + "]";
}

bool parseCallRequest(const std::string &body, CallRequest *call, std::string *error)
{
    Reader reader{body, 0, error};
    bool haveOp = false;
    bool haveArgs = false;
    if (!take(&reader, '{'))
        return fail(&reader, "the body must be a JSON object");
    if (!take(&reader, '}')) {
        do {
            std::string name;
            if (!readString(&reader, &name))
                return false;
            if (!take(&reader, ':'))
                return fail(&reader, "expected :");
            bool *seen = name == "op" ? &haveOp : name == "args" ? &haveArgs : nullptr;
            if (seen == nullptr)
                return fail(&reader, "unknown member " + jsonString(name) +
                                         " (a call has \"op\" and \"args\")");
            if (*seen)
                return fail(&reader, "member " + jsonString(name) + " given twice");
            *seen = true;
            if (!(name == "op" ? readString(&reader, &call->op)
                               : readArguments(&reader, &call->args)))
                return false;
        } while (take(&reader, ','));
        if (!take(&reader, '}'))
            return fail(&reader, "expected , or }");
    }
    skipSpace(&reader);
    if (reader.at != body.size())
        return fail(&reader, "text after the object");
    if (!haveOp)
        return fail(&reader, "missing \"op\"");
    if (!haveArgs)
        return fail(&reader, "missing \"args\"");
    return true;
}
