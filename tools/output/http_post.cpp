/*
 * Loads libcurl at run time and sends text bodies with it as blocking HTTP POSTs. Opening a
 * session triggers the load, which happens once per process and fills a shared table of function
 * pointers or a failure text; later calls only read these. Each session owns one easy handle, its
 * header list and an error buffer, reused from post to post, so it can carry one request at a
 * time. Every post resets the caller's answer, then leaves either a status or an error in it.
 */
#include "http_post.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "curl_abi.h"

namespace {

// libcurl's functions that the sessions use, found by name once the library is loaded.
struct Curl {
    int (*globalInit)(long flags);
    void *(*easyInit)();
    // Variadic, so the compiler converts nothing: each argument must already have the type the
    // option expects, hence the 1L literals and the casts in httpPost.
    int (*easySetopt)(void *easy, int option, ...);
    int (*easyPerform)(void *easy);
    int (*easyGetinfo)(void *easy, int info, ...);
    void (*easyCleanup)(void *easy);
    const char *(*easyStrerror)(int code);
    curlabi::Slist *(*slistAppend)(curlabi::Slist *list, const char *text);
    void (*slistFreeAll)(curlabi::Slist *list);
};

Curl curl;
std::string loadFailure; // empty once loaded
std::once_flag loadOnce;

template <typename Function>
bool find(void *library, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(dlsym(library, name));
    return *function != nullptr;
}

void load()
{
    void *library = nullptr;
    for (const char *name : {"libcurl.so.4", "libcurl-gnutls.so.4"})
        if (library == nullptr)
            library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror tells of the latest failure only, so with both names absent the reason given is
        // that of the second.
        const char *why = dlerror();
        loadFailure = std::string("cannot load libcurl (libcurl.so.4): ") +
                      (why != nullptr ? why : "not found");
        return;
    }
    // The chain stops at the first missing name and may leave the table half filled; httpOpen then
    // refuses, as loadFailure is set.
    bool found = find(library, "curl_global_init", &curl.globalInit) &&
                 find(library, "curl_easy_init", &curl.easyInit) &&
                 find(library, "curl_easy_setopt", &curl.easySetopt) &&
                 find(library, "curl_easy_perform", &curl.easyPerform) &&
                 find(library, "curl_easy_getinfo", &curl.easyGetinfo) &&
                 find(library, "curl_easy_cleanup", &curl.easyCleanup) &&
                 find(library, "curl_easy_strerror", &curl.easyStrerror) &&
                 find(library, "curl_slist_append", &curl.slistAppend) &&
                 find(library, "curl_slist_free_all", &curl.slistFreeAll);
    if (!found) {
        loadFailure = "libcurl.so.4 lacks a function of libcurl 7";
        return;
    }
    // Before any thread uses libcurl; it stays initialised until the process ends.
    if (curl.globalInit(curlabi::GLOBAL_ALL) != curlabi::E_OK)
        loadFailure = "libcurl could not initialise";
}

size_t keepBody(char *data, size_t size, size_t count, void *context)
{
    // With room for 10 more bytes, a piece of 100 adds 10 and still returns 100: libcurl aborts
    // the transfer when fewer bytes are reported than it delivered.
    std::string *body = static_cast<std::string *>(context);
    size_t bytes = size * count;
    if (body->size() < HTTP_BODY_KEPT)
        body->append(data, std::min(bytes, HTTP_BODY_KEPT - body->size()));
    return bytes;
}

const long CONNECT_TIMEOUT_MS = 2000;

} // namespace

struct HttpSession {
    void *easy;
    curlabi::Slist *headers;
    char error[curlabi::ERROR_SIZE];
};

bool httpAvailable(std::string *why)
{
    // Threads arriving during the first load wait for it. A failed load is not tried again.
    std::call_once(loadOnce, load);
    *why = loadFailure;
    return loadFailure.empty();
}

HttpSession *httpOpen()
{
    std::string why;
    if (!httpAvailable(&why))
        return nullptr;
    void *easy = curl.easyInit();
    if (easy == nullptr)
        return nullptr;
    HttpSession *session = new HttpSession{easy, nullptr, {}};
    // No "Expect: 100-continue" round trip before a large body.
    session->headers = curl.slistAppend(nullptr, "Expect:");
    session->headers =
        curl.slistAppend(session->headers, "Content-Type: text/plain; charset=utf-8");
    return session;
}

void httpClose(HttpSession *session)
{
    if (session == nullptr)
        return;
    // The handle still refers to the header list, so it goes first.
    curl.easyCleanup(session->easy);
    curl.slistFreeAll(session->headers);
    delete session;
}

void httpPost(HttpSession *session, const std::string &url, const std::string &body,
              const char *user, const char *password, long timeoutMs, HttpAnswer *answer)
{
    // An HTTP error such as 404 is still an answer: status 404, empty error. Status 0 with an
    // error means that the transfer failed.
    answer->status = 0;
    answer->body.clear();
    answer->error.clear();
    void *easy = session->easy;
    session->error[0] = '\0';
    curl.easySetopt(easy, curlabi::OPT_URL, url.c_str());
    curl.easySetopt(easy, curlabi::OPT_POST, 1L);
    // libcurl keeps only this pointer, so the body must stay unchanged until easyPerform returns.
    curl.easySetopt(easy, curlabi::OPT_POSTFIELDS, body.data());
    curl.easySetopt(easy, curlabi::OPT_POSTFIELDSIZE_LARGE, static_cast<long long>(body.size()));
    curl.easySetopt(easy, curlabi::OPT_HTTPHEADER, session->headers);
    curl.easySetopt(easy, curlabi::OPT_WRITEFUNCTION,
                    static_cast<curlabi::WriteFunction>(keepBody));
    curl.easySetopt(easy, curlabi::OPT_WRITEDATA, static_cast<void *>(&answer->body));
    curl.easySetopt(easy, curlabi::OPT_ERRORBUFFER, session->error);
    curl.easySetopt(easy, curlabi::OPT_NOSIGNAL, 1L); // no SIGALRM in a thread
    curl.easySetopt(easy, curlabi::OPT_TCP_KEEPALIVE, 1L);
    // Zero would mean no time limit to libcurl, so the least is 1 ms.
    long timeout = std::max(1L, timeoutMs);
    curl.easySetopt(easy, curlabi::OPT_TIMEOUT_MS, timeout);
    // A timeout of 500 allows 500 ms to connect, one of 10000 only 2000.
    curl.easySetopt(easy, curlabi::OPT_CONNECTTIMEOUT_MS, std::min(timeout, CONNECT_TIMEOUT_MS));
    if (user != nullptr) {
        curl.easySetopt(easy, curlabi::OPT_HTTPAUTH, curlabi::AUTH_BASIC);
        curl.easySetopt(easy, curlabi::OPT_USERNAME, user);
        curl.easySetopt(easy, curlabi::OPT_PASSWORD, password != nullptr ? password : "");
    }
    int code = curl.easyPerform(easy);
    if (code != curlabi::E_OK) {
        answer->error = session->error[0] != '\0' ? session->error : curl.easyStrerror(code);
        return;
    }
    long status = 0;
    curl.easyGetinfo(easy, curlabi::INFO_RESPONSE_CODE, &status);
    answer->status = status;
}
