/*
 * Writes blocks to a file or standard output, keeping `written` at the end of the last whole block
 * so that a failed one can be cut off a regular file. sinkOpen comes first and sinkClose last; an
 * error, once set, is not cleared in between, so sinkClose reports it even if a later write went
 * through.
 */
#include "sink.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool sinkOpen(Sink *sink, const char *path, int *error)
{
    *sink = Sink{STDOUT_FILENO, false, false, 0, 0};
    if (strcmp(path, "-") != 0) {
        sink->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (sink->fd < 0) {
            *error = errno;
            return false;
        }
        sink->ownsFd = true;
    }
    struct stat status;
    // Standard output may itself be a file, so the descriptor is asked, not the path.
    sink->regular = fstat(sink->fd, &status) == 0 && S_ISREG(status.st_mode);
    return true;
}

// Cuts a regular file back to what was written whole, so that it ends on a whole block.
static void cutBack(Sink *sink)
{
    // ftruncate leaves the file offset where it was; without the lseek the next write would leave
    // a hole.
    if (sink->regular && (ftruncate(sink->fd, static_cast<off_t>(sink->written)) != 0 ||
                          lseek(sink->fd, static_cast<off_t>(sink->written), SEEK_SET) < 0))
        sink->error = errno;
}

bool sinkWrite(Sink *sink, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(sink->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part, and the loop carries on from there; one that takes nothing
        // ends it as EIO instead of looping.
        if (n <= 0) {
            sink->error = n < 0 ? errno : EIO;
            cutBack(sink);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    sink->written += bytes.size();
    return true;
}

bool sinkWriteAt(Sink *sink, uint64_t offset, const std::string &bytes)
{
    if (ftruncate(sink->fd, static_cast<off_t>(offset)) != 0 ||
        lseek(sink->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        sink->error = errno;
        return false;
    }
    sink->written = offset;
    return sinkWrite(sink, bytes);
}

bool sinkEndHere(Sink *sink)
{
    if (sink->regular && ftruncate(sink->fd, static_cast<off_t>(sink->written)) != 0) {
        sink->error = errno;
        return false;
    }
    return true;
}

bool sinkClose(Sink *sink)
{
    if (!sink->ownsFd)
        return sink->error == 0;
    sink->ownsFd = false;
    if (close(sink->fd) != 0 && sink->error == 0)
        sink->error = errno;
    return sink->error == 0;
}
