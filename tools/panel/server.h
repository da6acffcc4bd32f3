// The panel's listening socket and its connections: one thread per connection, which
// answers its requests in turn. A request must arrive whole within a deadline and its
// answer be taken whole within another, and when every slot is taken a new connection
// takes the slot of the one that has waited longest on its client (for a request, or to
// take an answer), so that slow clients cannot lock others out.
#ifndef KESTROVA_PANEL_SERVER_H
#define KESTROVA_PANEL_SERVER_H

#include "listener.h"

struct PanelContext;

// Accepts and answers connections until SIGINT, SIGTERM or SIGHUP arrives, which must be
// blocked in the calling thread (and so in every thread it starts) and are read through
// `signalFd`. Returns once every connection has been answered.
void serveUntilSignal(int listener, int signalFd, const PanelContext &context);

#endif // KESTROVA_PANEL_SERVER_H
