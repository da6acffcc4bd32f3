// The part of HTTP/1.1 that the panel speaks: requests read whole and answered whole, one
// after the other on a connection that stays open while the client wants it (as browsers
// do), or one per connection. Parsing works on the bytes read so far, so the reader can
// tell a request still arriving from a complete or a broken one.
#ifndef KESTROVA_PANEL_HTTP_H
#define KESTROVA_PANEL_HTTP_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

const size_t HTTP_HEAD_MAX = 8192; // request line and headers together
const size_t HTTP_BODY_MAX = 4096; // a call is a few dozen bytes

struct HttpRequest {
    std::string method;
    std::string version; // "HTTP/1.1" or "HTTP/1.0"
    std::string path; // the target up to '?'
    std::string query; // after '?', still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
};

enum class ParseState { Complete, Incomplete, Refused };

struct ParseOutcome {
    ParseState state;
    int status; // the HTTP status of a refusal (400, 413, 431, 501, 505)
    std::string error; // why it was refused
    size_t consumed; // bytes of the complete request; what follows is the next one
};

// Parses the bytes of one request received so far.
ParseOutcome parseHttpRequest(const std::string &data, HttpRequest *request);

// Whether the client wants the connection kept open after the answer: HTTP/1.1 unless it
// sends "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
bool wantsKeepAlive(const HttpRequest &request);

// The value of a header (name in lower case), or nullptr when the request has none.
const std::string *findHeader(const HttpRequest &request, const char *name);

enum class QueryValue { Absent, Found, Malformed };

// The percent-decoded value of the first `name=` in a query string ("+" is a space).
// Malformed: that value's percent encoding is broken.
QueryValue findQueryValue(const std::string &query, const char *name, std::string *value);

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // besides the standard ones
};

// The bytes on the wire: status line, headers (Content-Length, Connection, no caching) and
// body.
std::string formatHttpResponse(const HttpResponse &response, bool keepAlive);

#endif // KESTROVA_PANEL_HTTP_H
