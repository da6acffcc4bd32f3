// The listening socket of the panel and of `kestrova record --metrics`.
#ifndef KESTROVA_PANEL_LISTENER_H
#define KESTROVA_PANEL_LISTENER_H

#include <string>

// A socket listening on the IPv4 address and port (0: any free port); its descriptor, or
// -1 with the reason in `error`. *boundPort receives the port actually bound.
int openListener(const std::string &address, int port, int *boundPort, std::string *error);

#endif // KESTROVA_PANEL_LISTENER_H
