// HTTP POSTs through libcurl, loaded at run time (curl_abi.h says why): one session per
// sending thread, its connection kept from one post to the next.
#ifndef KESTROVA_OUTPUT_HTTP_POST_H
#define KESTROVA_OUTPUT_HTTP_POST_H

#include <string>

struct HttpSession;

struct HttpAnswer {
    long status; // the HTTP status; 0 when none came (no connection, a time-out)
    std::string body; // the start of the answer's body (at most HTTP_BODY_KEPT bytes)
    std::string error; // without a status: why, in libcurl's words
};

const size_t HTTP_BODY_KEPT = 1024;

// Loads libcurl (libcurl.so.4, or Debian's libcurl-gnutls.so.4) once; false with the reason.
bool httpAvailable(std::string *why);

// A session, after httpAvailable; NULL when libcurl has none to give.
HttpSession *httpOpen();
void httpClose(HttpSession *session);

// POSTs `body` to `url` within timeoutMs (connecting within at most 2 s of it); with a user,
// basic authentication with `password`.
void httpPost(HttpSession *session, const std::string &url, const std::string &body,
              const char *user, const char *password, long timeoutMs, HttpAnswer *answer);

#endif // KESTROVA_OUTPUT_HTTP_POST_H
