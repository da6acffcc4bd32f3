/*
 * Answers the panel's HTTP requests: the page, its style, script and icon, and a JSON API to the
 * board. handlePanelRequest checks where the request comes from, then the token for API paths,
 * then looks the path up in routes, and adds the security headers to whatever answer came out.
 * Handlers reach the board through the session in PanelContext; for a call or poll, an outcome
 * other than Done goes through failure, which picks the HTTP status.
 */
#include "api.h"

#include <stdio.h>

#include "assets.h"
#include "json.h"
#include "operations.h"
#include "request_checks.h"
#include "session.h"

namespace {

// Sent with every answer: the page loads only its own script and style, talks only to
// this server, and may not be framed by another page.
const char CONTENT_SECURITY_POLICY[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page that asks for the token has one form, which submits to this server.
const char TOKEN_FORM_POLICY[] =
    "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Answers GET / without the token, or with a wrong one: the page carries the token, so it
// is shown only to those who already have it. No script, nothing taken from the request.
const char TOKEN_FORM_HTML[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Kestrova32 DAQ &middot; token needed</title>\n"
    "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
    "<link rel=\"stylesheet\" href=\"/panel.css\">\n"
    "</head>\n"
    "<body>\n"
    "<main>\n"
    "<section class=\"card wide\" id=\"token-card\">\n"
    "<h2>This panel needs its token</h2>\n"
    "<p>Open the address with the token that <code>kestrova panel</code> printed on its "
    "first line (<code>Serving http://ADDRESS:PORT/ token TOKEN</code>), or paste the "
    "token here. A panel started again has a new token.</p>\n"
    "<form id=\"token-form\" class=\"row\" method=\"get\" action=\"/\">\n"
    "<label>Token <input id=\"token\" name=\"token\" class=\"mono\" size=\"34\" "
    "autocomplete=\"off\" spellcheck=\"false\" required></label>\n"
    "<button id=\"token-submit\" type=\"submit\">Open the panel</button>\n"
    "</form>\n"
    "</section>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

// sizeof counts the closing zero byte, so handlePanelRequest compares one less than that, five
// characters.
const char API_PREFIX[] = "/api/";

HttpResponse jsonResponse(int status, const std::string &body)
{
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

HttpResponse asset(const char *contentType, const std::string &body)
{
    HttpResponse response;
    response.contentType = contentType;
    response.body = body;
    return response;
}

// `from` must not be empty: find would match at each position and the loop would not end.
void replaceAll(std::string *text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at))
        text->replace(at, from.size(), to), at += to.size();
}

// The page with its token and poll rate filled in (both plain ASCII: hex digits and a
// number), for a request that names the token in its query ("/?token=TOKEN").
HttpResponse page(const HttpRequest &request, const PanelContext &context)
{
    std::string sent;
    // A missing and a wrong token get the same answer, which does not tell them apart.
    if (findQueryValue(request.query, "token", &sent) != QueryValue::Found ||
        !tokenMatches(&sent, context.token)) {
        HttpResponse refusal = asset("text/html; charset=utf-8", TOKEN_FORM_HTML);
        refusal.status = 403;
        // Set here because the general policy forbids forms to submit; handlePanelRequest leaves a
        // policy that is already there.
        refusal.headers.emplace_back("Content-Security-Policy", TOKEN_FORM_POLICY);
        return refusal;
    }
    std::string html = panelPageHtml;
    char rate[32];
    snprintf(rate, sizeof rate, "%g", context.rate);
    replaceAll(&html, "@TOKEN@", context.token);
    replaceAll(&html, "@RATE@", rate);
    return asset("text/html; charset=utf-8", html);
}

std::string intArray(const std::vector<int> &values)
{
    std::string out = "[";
    for (size_t i = 0; i < values.size(); i++)
        out += (i > 0 ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

// Each examined device's outcome, for the page to explain a missing board by.
std::string devicesJson(const std::vector<ExaminedDevice> &devices)
{
    std::string out = "[";
    for (size_t i = 0; i < devices.size(); i++) {
        const ExaminedDevice &device = devices[i];
        out += std::string(i > 0 ? ", " : "") + "{\"outcome\": " + jsonString(device.outcome) +
               ", \"failed_string\": " + jsonString(device.failedString) +
               ", \"system_error\": " + std::to_string(device.systemError) +
               ", \"location\": " + jsonString(device.location) + "}";
    }
    return out + "]";
}

std::string statusJson(const BoardStatus &status)
{
    return std::string("{\"present\": ") + (status.present ? "true" : "false") +
           ", \"listing\": " + jsonStringArray(status.listing) +
           ", \"warnings\": " + jsonStringArray(status.warnings) +
           ", \"devices\": " + devicesJson(status.devices) +
           ", \"reason\": " + jsonString(status.reason) + "}";
}

// The answer to a call or poll that did not get through.
HttpResponse failure(const CallOutcome &outcome)
{
    // Callers test for Done first; here it would be answered as 502. NoBoard is 503, a refused
    // call is the client's 400, and the other states count as a failure behind this server, 502.
    switch (outcome.state) {
    case CallState::NoBoard:
        // The warnings, devices and reason fields have the same names and form as in statusJson,
        // so a change to one belongs in both.
        return jsonResponse(503, "{\"error\": \"board not found\", \"warnings\": " +
                                     jsonStringArray(outcome.status.warnings) +
                                     ", \"devices\": " + devicesJson(outcome.status.devices) +
                                     ", \"reason\": " + jsonString(outcome.status.reason) + "}");
    case CallState::Refused:
        return errorResponse(400, outcome.detail);
    default:
        return errorResponse(502, outcome.detail);
    }
}

// The body, the operation's name and the argument count are checked before the session is used, so
// a bad request gets its 400 without reaching the board.
HttpResponse call(const HttpRequest &request, const PanelContext &context)
{
    CallRequest parsed;
    std::string error;
    if (!parseCallRequest(request.body, &parsed, &error))
        return errorResponse(400, error);
    const PanelOperation *operation = findPanelOperation(parsed.op);
    if (operation == nullptr)
        return errorResponse(400, "unknown op " + quotedUtf8(parsed.op));
    // sessionCall gets only a pointer to the arguments, without their count, so a wrong count has
    // to stop here. An operation of arity 2 called with one argument is answered with "takes 2
    // arguments, not 1".
    if (static_cast<int>(parsed.args.size()) != operation->arity)
        return errorResponse(400, parsed.op + " takes " + std::to_string(operation->arity) +
                                      (operation->arity == 1 ? " argument" : " arguments") +
                                      ", not " + std::to_string(parsed.args.size()));
    int result = 0;
    CallOutcome outcome = sessionCall(context.session, *operation, parsed.args.data(), &result);
    if (outcome.state != CallState::Done)
        return failure(outcome);
    return jsonResponse(200, "{\"op\": " + jsonString(parsed.op) +
                                 ", \"args\": " + intArray(parsed.args) +
                                 ", \"result\": " + std::to_string(result) + "}");
}

HttpResponse analog(const HttpRequest &request, const PanelContext &context)
{
    std::vector<int> channels;
    std::string error;
    if (!parseChannels(request.query, &channels, &error))
        return errorResponse(400, error);
    std::vector<int> readings;
    CallOutcome outcome = sessionPoll(context.session, channels, &readings);
    if (outcome.state != CallState::Done)
        return failure(outcome);
    std::string body = "{\"readings\": [";
    // Readings are matched to channels by position, so a Done poll must give one for each channel
    // in the order asked. Channels 0 and 3 with readings 512 and 700 give channel 0 the value 512
    // and channel 3 the value 700.
    for (size_t i = 0; i < channels.size(); i++)
        body += (i > 0 ? ", " : "") + std::string("{\"channel\": ") + std::to_string(channels[i]) +
                ", \"value\": " + std::to_string(readings[i]) + "}";
    return jsonResponse(200, body + "]}");
}

// Compares names exactly, case included. The pointer goes into response.headers and may be stale
// once a header is added, so handlePanelRequest uses it only to test for presence.
const std::string *findResponseHeader(const HttpResponse &response, const char *name)
{
    for (const auto &header : response.headers)
        if (header.first == name)
            return &header.second;
    return nullptr;
}

struct Route {
    const char *path;
    const char *method;
    // A plain function pointer: a lambda in the table can capture nothing and gets the context as
    // an argument.
    HttpResponse (*answer)(const HttpRequest &request, const PanelContext &context);
};

// Each path has one entry: a second one for the same path with another method would overwrite the
// first one's answer, as the lookup does not stop at a match.
const Route routes[] = {
    {"/", "GET", page},
    {"/panel.css", "GET",
     [](const HttpRequest &, const PanelContext &) {
         // Served without a token, as the token form links this style too.
         return asset("text/css; charset=utf-8", panelPageCss);
     }},
    {"/panel.js", "GET",
     [](const HttpRequest &, const PanelContext &) {
         return asset("text/javascript; charset=utf-8", panelPageJs);
     }},
    {"/favicon.svg", "GET",
     [](const HttpRequest &, const PanelContext &) {
         return asset("image/svg+xml", panelFavicon);
     }},
    {"/api/status", "GET",
     [](const HttpRequest &, const PanelContext &c) {
         // Answers 200 whether or not a board is present, which the body tells; call and analog
         // answer 503 for NoBoard.
         return jsonResponse(200, statusJson(sessionStatus(c.session)));
     }},
    {"/api/call", "POST", call},
    {"/api/analog", "GET", analog},
};

} // namespace

// The text may quote the request, such as its path, so it is encoded by jsonUtf8String rather than
// pasted in.
HttpResponse errorResponse(int status, const std::string &error)
{
    return jsonResponse(status, "{\"error\": " + jsonUtf8String(error) + "}");
}

HttpResponse handlePanelRequest(const HttpRequest &request, const std::string &servedHost,
                                const PanelContext &context)
{
    // An empty string lets the request through; anything else is the reason and ends it before the
    // token or a route is looked at.
    std::string refusal = checkRequestOrigin(request, servedHost);
    HttpResponse response;
    if (!refusal.empty()) {
        response = errorResponse(403, refusal);
    } else if (request.path.compare(0, sizeof API_PREFIX - 1, API_PREFIX) == 0 &&
               !tokenMatches(findHeader(request, "x-kestrova-token"), context.token)) {
        // Even a status or a poll needs the token: without it, other users of the machine
        // could watch the board.
        response = errorResponse(403, "missing or wrong X-Kestrova-Token header");
    } else {
        // Stands unless a route has this path, in which case it is replaced.
        response = errorResponse(404, "no such page: " + request.path);
        for (const Route &route : routes) {
            if (request.path != route.path)
                continue;
            if (request.method == route.method) {
                response = route.answer(request, context);
            } else {
                response = errorResponse(405, request.path + " takes " + route.method);
                // HTTP requires a 405 to name the allowed methods.
                response.headers.emplace_back("Allow", route.method);
            }
        }
    }
    if (findResponseHeader(response, "Content-Security-Policy") == nullptr)
        response.headers.emplace_back("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The page's address carries the token in its query; without this header a browser could pass
    // it on as the referrer.
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    return response;
}
