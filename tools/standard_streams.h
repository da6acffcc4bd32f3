// The standard streams of the tool. A stream that is closed when the tool starts would be the
// next descriptor opened: the board's device node, a recording's file or the panel's socket
// would take its place, and what was meant for the terminal would go there. So each closed
// one is held by /dev/null from the start, and the tool remembers which were closed.
#ifndef KESTROVA_STANDARD_STREAMS_H
#define KESTROVA_STANDARD_STREAMS_H

// Holds each closed standard stream (0, 1, 2) by /dev/null. Called once, first in main.
void holdStandardStreams();

// True when standard output was closed when the tool started.
bool standardOutputWasClosed();

#endif // KESTROVA_STANDARD_STREAMS_H
