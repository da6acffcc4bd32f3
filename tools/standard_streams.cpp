#include "standard_streams.h"

#if defined(_WIN32)

// A Windows process without a standard stream gets no descriptor in its place.
void holdStandardStreams() {}
bool standardOutputWasClosed() { return false; }

#else

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {
bool outputClosed = false;
}

void holdStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            outputClosed = true;
        int held = open("/dev/null", O_RDWR); // the lowest free descriptor: this one
        if (held >= 0 && held != fd)
            close(held);
    }
}

bool standardOutputWasClosed() { return outputClosed; }

#endif
