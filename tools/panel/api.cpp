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

void replaceAll(std::string *text, const std::string &from, const std::string &to)
{
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at))
        text->replace(at, from.size(), to), at += to.size();
}

// The page with its token and poll rate filled in (both plain ASCII: hex digits and a
// number).
HttpResponse page(const PanelContext &context)
{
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

std::string statusJson(const BoardStatus &status)
{
    return std::string("{\"present\": ") + (status.present ? "true" : "false") +
           ", \"listing\": " + jsonStringArray(status.listing) +
           ", \"warnings\": " + jsonStringArray(status.warnings) +
           ", \"reason\": " + jsonString(status.reason) + "}";
}

// The answer to a call or poll that did not get through.
HttpResponse failure(const CallOutcome &outcome)
{
    switch (outcome.state) {
    case CallState::NoBoard:
        return jsonResponse(503, "{\"error\": \"board not found\", \"warnings\": " +
                                     jsonStringArray(outcome.status.warnings) +
                                     ", \"reason\": " + jsonString(outcome.status.reason) + "}");
    case CallState::Refused:
        return errorResponse(400, outcome.detail);
    default:
        return errorResponse(502, outcome.detail);
    }
}

HttpResponse call(const HttpRequest &request, const PanelContext &context)
{
    if (!tokenMatches(findHeader(request, "x-kestrova-token"), context.token))
        return errorResponse(403, "missing or wrong X-Kestrova-Token header");
    CallRequest parsed;
    std::string error;
    if (!parseCallRequest(request.body, &parsed, &error))
        return errorResponse(400, error);
    const PanelOperation *operation = findPanelOperation(parsed.op);
    if (operation == nullptr)
        return errorResponse(400, "unknown op " + jsonString(parsed.op));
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
    for (size_t i = 0; i < channels.size(); i++)
        body += (i > 0 ? ", " : "") + std::string("{\"channel\": ") +
                std::to_string(channels[i]) + ", \"value\": " + std::to_string(readings[i]) +
                "}";
    return jsonResponse(200, body + "]}");
}

struct Route {
    const char *path;
    const char *method;
    HttpResponse (*answer)(const HttpRequest &request, const PanelContext &context);
};

const Route routes[] = {
    {"/", "GET", [](const HttpRequest &, const PanelContext &c) { return page(c); }},
    {"/panel.css", "GET",
     [](const HttpRequest &, const PanelContext &) {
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
         return jsonResponse(200, statusJson(sessionStatus(c.session)));
     }},
    {"/api/call", "POST", call},
    {"/api/analog", "GET", analog},
};

} // namespace

HttpResponse errorResponse(int status, const std::string &error)
{
    return jsonResponse(status, "{\"error\": " + jsonString(error) + "}");
}

HttpResponse handlePanelRequest(const HttpRequest &request, const std::string &servedHost,
                                const PanelContext &context)
{
    std::string refusal = checkRequestOrigin(request, servedHost);
    HttpResponse response;
    if (!refusal.empty()) {
        response = errorResponse(403, refusal);
    } else {
        response = errorResponse(404, "no such page: " + request.path);
        for (const Route &route : routes) {
            if (request.path != route.path)
                continue;
            if (request.method == route.method) {
                response = route.answer(request, context);
            } else {
                response = errorResponse(405, request.path + " takes " + route.method);
                response.headers.emplace_back("Allow", route.method);
            }
        }
    }
    response.headers.emplace_back("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    return response;
}
