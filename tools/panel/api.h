// What the panel answers: the page and its two assets, and the JSON API
//   GET  /api/status                -> {"present", "listing", "warnings", "reason"}
//   POST /api/call {"op", "args"}   -> {"op", "args", "result"}
//   GET  /api/analog?channels=0,1   -> {"readings": [{"channel", "value"}, ...]}
// Every request must name the address and port served in Host (and in Origin, if it sends
// one), so that a page from elsewhere cannot reach the board through the user's browser;
// the page is served only to GET /?token=TOKEN (others get a form that asks for the token),
// and every /api/ request must carry the token in X-Kestrova-Token.
#ifndef KESTROVA_PANEL_API_H
#define KESTROVA_PANEL_API_H

#include <string>
#include <vector>

#include "http.h"

struct BoardSession;

struct PanelContext {
    BoardSession *session;
    std::string token; // printed at start, needed by the page and the API
    double rate; // analog polls per second, for the page
};

// `servedHost` is "ADDRESS:PORT" of the socket that received the request.
HttpResponse handlePanelRequest(const HttpRequest &request, const std::string &servedHost,
                                const PanelContext &context);

// A JSON error answer.
HttpResponse errorResponse(int status, const std::string &error);

#endif // KESTROVA_PANEL_API_H
