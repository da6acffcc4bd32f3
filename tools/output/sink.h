// A file (or standard output) that formats write whole blocks to: a block that fails part-way
// is cut off again on a regular file, so the file ends where the last whole block did.
#ifndef KESTROVA_OUTPUT_SINK_H
#define KESTROVA_OUTPUT_SINK_H

#include <stdint.h>

#include <string>

struct Sink {
    int fd;
    bool regular; // a regular file, which can be cut back after a failed write
    bool ownsFd; // opened here (not standard output): closed at the end
    uint64_t written; // bytes written whole
    int error; // errno of the first failed write, else 0
};

// Opens `path` ("-": standard output) for writing, created or cut to nothing. Returns false
// with errno in *error.
bool sinkOpen(Sink *sink, const char *path, int *error);

// Writes all of `bytes`; after a failure the file is cut back to what was written before.
bool sinkWrite(Sink *sink, const std::string &bytes);

// Writes `bytes` at `offset`, cutting the file there first: for a format that writes over its
// own tail. Regular files only.
bool sinkWriteAt(Sink *sink, uint64_t offset, const std::string &bytes);

// Ends a regular file where the last whole write ended: for a format that wrote over its own
// tail with something shorter.
bool sinkEndHere(Sink *sink);

// Closes the file (not standard output); false, with the error kept, when that failed.
bool sinkClose(Sink *sink);

#endif // KESTROVA_OUTPUT_SINK_H
