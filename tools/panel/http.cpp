/*
 * Turns the bytes received on a connection into one HttpRequest, and an HttpResponse back into
 * bytes. parseHttpRequest finds the blank line that ends the head, passes the request line and
 * then the header lines to helpers that fill the request, and measures the body last, because its
 * length comes from a header. The helpers report through ParseOutcome, and the first outcome that
 * is not Complete ends the parse. Nothing is kept between calls: after Incomplete the caller
 * passes the same bytes again with more appended, and after Complete it continues from `consumed`.
 */
#include "http.h"
#include "number_text.h"

#include <string.h>

namespace {

ParseOutcome refused(int status, const std::string &error)
{
    return {ParseState::Refused, status, error, 0};
}

// Neither outcome carries a byte count. `passed` only lets the parse go on to its next step; the
// final return of parseHttpRequest is the one that sets `consumed`.
const ParseOutcome incomplete = {ParseState::Incomplete, 0, "", 0};
const ParseOutcome passed = {ParseState::Complete, 0, "", 0};

// The characters of a method or header name ("token" in HTTP's grammar).
bool isTokenCharacter(char c)
{
    // strchr also finds the terminating zero of its string, so without the '\0' test a zero byte
    // would count as a token character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!isTokenCharacter(c))
            return false;
    return true;
}

// Visible ASCII only: no spaces, no control bytes, nothing above 0x7e.
bool isVisible(const std::string &text)
{
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (char c : text)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}

std::string lowerCase(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Headers whose meaning would be ambiguous if a request sent them twice.
bool mustBeUnique(const std::string &name)
{
    // Names are compared in lower case, so parseHeaderLine converts them first.
    return name == "host" || name == "origin" || name == "content-length" ||
           name == "x-kestrova-token";
}

ParseOutcome parseRequestLine(const std::string &line, HttpRequest *request)
{
    size_t firstSpace = line.find(' ');
    // Without a first space the search must not go on: npos + 1 wraps to 0 and would start again
    // at the beginning of the line.
    size_t secondSpace =
        firstSpace == std::string::npos ? firstSpace : line.find(' ', firstSpace + 1);
    // Exactly two spaces are allowed, so the three parts below cannot contain one.
    if (secondSpace == std::string::npos || line.find(' ', secondSpace + 1) != std::string::npos)
        return refused(400, "malformed request line");
    std::string method = line.substr(0, firstSpace);
    std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::string version = line.substr(secondSpace + 1);
    if (!isToken(method))
        return refused(400, "malformed method");
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return version.compare(0, 5, "HTTP/") == 0 ? refused(505, "HTTP version not supported")
                                                   : refused(400, "malformed request line");
    if (target.empty() || target[0] != '/' || !isVisible(target))
        return refused(400, "malformed request target");
    size_t question = target.find('?');
    request->method = method;
    request->version = version;
    // Without a '?' the position is npos, and substr then takes the whole target.
    request->path = target.substr(0, question);
    request->query = question == std::string::npos ? "" : target.substr(question + 1);
    return passed;
}

ParseOutcome parseHeaderLine(const std::string &line, HttpRequest *request)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return refused(400, "malformed header line");
    std::string name = line.substr(0, colon);
    if (!isToken(name)) // also refuses a folded line, which starts with a space
        return refused(400, "malformed header name");
    name = lowerCase(name);
    std::string value = trimmed(line.substr(colon + 1));
    for (char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return refused(400, "control character in header " + name);
    // Checked before the header is stored, so the search sees only earlier lines. Other names may
    // repeat; findHeader then returns the first.
    if (mustBeUnique(name) && findHeader(*request, name.c_str()) != nullptr)
        return refused(400, "header " + name + " sent twice");
    request->headers.emplace_back(name, value);
    return passed;
}

// Content-Length: decimal digits only, at most HTTP_BODY_MAX.
ParseOutcome parseBodyLength(const HttpRequest &request, size_t *length)
{
    *length = 0;
    // With a transfer coding, Content-Length would not tell where the body ends, and `consumed`
    // would point to the wrong start for the next request.
    if (findHeader(request, "transfer-encoding") != nullptr)
        return refused(501, "transfer codings are not supported; send Content-Length");
    const std::string *text = findHeader(request, "content-length");
    if (text == nullptr)
        return passed;
    if (text->empty())
        return refused(400, "malformed Content-Length");
    for (char c : *text) {
        if (c < '0' || c > '9')
            return refused(400, "malformed Content-Length");
        *length = *length * 10 + static_cast<size_t>(c - '0');
        // Testing after each digit keeps the number from overflowing, however many digits are
        // sent: the largest value reached is 4096 * 10 + 9 = 40969. "4097" is refused at its last
        // digit.
        if (*length > HTTP_BODY_MAX)
            return refused(413, "body larger than " + std::to_string(HTTP_BODY_MAX) + " bytes");
    }
    return passed;
}

// Decodes '+' and %XX, so "a%41+b" becomes "aA b" (4 * 16 + 1 = 65). On false, `decoded` holds
// what came before the broken escape. It is cleared first, so it must not be the same string as
// `text`.
bool percentDecode(const std::string &text, std::string *decoded)
{
    decoded->clear();
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '+') {
            *decoded += ' ';
        } else if (c != '%') {
            *decoded += c;
        } else {
            // Both digits must exist: "%4" fails here (0 + 2 >= 2), while "%41" passes (2 < 3).
            if (i + 2 >= text.size())
                return false;
            int high = hexDigitValue(text[i + 1]);
            int low = high < 0 ? -1 : hexDigitValue(text[i + 2]);
            if (low < 0)
                return false;
            *decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return true;
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Error";
    }
}

} // namespace

ParseOutcome parseHttpRequest(const std::string &data, HttpRequest *request)
{
    *request = HttpRequest();
    size_t headEnd = data.find("\r\n\r\n");
    // Without a blank line the head may still be arriving, but past the limit no further bytes
    // could make it acceptable, so waiting ends.
    if (headEnd == std::string::npos)
        return data.size() > HTTP_HEAD_MAX
                   ? refused(431,
                             "request head larger than " + std::to_string(HTTP_HEAD_MAX) + " bytes")
                   : incomplete;
    size_t bodyStart = headEnd + 4;
    if (bodyStart > HTTP_HEAD_MAX)
        return refused(431, "request head larger than " + std::to_string(HTTP_HEAD_MAX) + " bytes");

    size_t lineEnd = data.find("\r\n");
    ParseOutcome outcome = parseRequestLine(data.substr(0, lineEnd), request);
    // The line ending found at headEnd is the first half of the blank line's "\r\n\r\n", so the
    // line that stops there is the last one. A request without headers has lineEnd equal to
    // headEnd at once and skips the loop.
    while (outcome.state == ParseState::Complete && lineEnd < headEnd) {
        size_t lineStart = lineEnd + 2;
        lineEnd = data.find("\r\n", lineStart);
        outcome = parseHeaderLine(data.substr(lineStart, lineEnd - lineStart), request);
    }
    if (outcome.state != ParseState::Complete)
        return outcome;
    if (request->version == "HTTP/1.1" && findHeader(*request, "host") == nullptr)
        return refused(400, "Host header missing");

    size_t bodyLength = 0;
    outcome = parseBodyLength(*request, &bodyLength);
    if (outcome.state != ParseState::Complete)
        return outcome;
    // The sum is at most 8192 + 4096. Extra bytes are no error: a head of 100 bytes with a body of
    // 20 gives `consumed` 120, and the rest is left for the next call.
    if (data.size() < bodyStart + bodyLength)
        return incomplete;
    request->body = data.substr(bodyStart, bodyLength);
    return {ParseState::Complete, 0, "", bodyStart + bodyLength};
}

bool wantsKeepAlive(const HttpRequest &request)
{
    const std::string *connection = findHeader(request, "connection");
    // Commas at both ends, and blanks turned into commas, let a search for ",close," match whole
    // options only: "Keep-Alive, Close" becomes ",keep-alive,,close,", while "closed" does not
    // match.
    std::string options = connection == nullptr ? "" : "," + lowerCase(*connection) + ",";
    for (char &c : options)
        if (c == ' ' || c == '\t')
            c = ',';
    if (request.version == "HTTP/1.1")
        return options.find(",close,") == std::string::npos;
    return options.find(",keep-alive,") != std::string::npos;
}

const std::string *findHeader(const HttpRequest &request, const char *name)
{
    // The pointer refers into request.headers and is good only until that vector changes.
    for (const auto &header : request.headers)
        if (header.first == name)
            return &header.second;
    return nullptr;
}

QueryValue findQueryValue(const std::string &query, const char *name, std::string *value)
{
    size_t start = 0;
    // With <=, an empty query or one ending in '&' gets one last empty pair, and then start passes
    // the size.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(start, end - start);
        size_t equals = pair.find('=');
        std::string key;
        // A key with broken encoding is skipped and the search goes on, but a broken value under
        // the wanted key ends it as Malformed. A key without '=' is Found with an empty value.
        if (percentDecode(pair.substr(0, equals), &key) && key == name)
            return percentDecode(equals == std::string::npos ? "" : pair.substr(equals + 1), value)
                       ? QueryValue::Found
                       : QueryValue::Malformed;
        start = end + 1;
    }
    return QueryValue::Absent;
}

std::string formatHttpResponse(const HttpResponse &response, bool keepAlive)
{
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       reasonPhrase(response.status) + "\r\n";
    text += "Content-Type: " + response.contentType + "\r\n";
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    text += "Cache-Control: no-store\r\n";
    text += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    // These are written as given, after the standard headers, so a caller must not repeat those or
    // put line breaks in a name or value.
    for (const auto &header : response.headers)
        text += header.first + ": " + header.second + "\r\n";
    text += "\r\n";
    return text + response.body;
}
