// A sigrok session file (srzip, format version 2) written as it is recorded: a zip archive,
// every member stored uncompressed, holding `version` ("2"), `metadata` (an ini text: the
// samplerate, the logic channels PA0..PD7 of the chosen ports, the analog channels AIN0..AIN7
// of the chosen channels) and the samples in chunks: `logic-1-K` with one byte per chosen
// port per sample, and `analog-1-I-K` with a float32 (little-endian) per sample for analog
// channel I of the metadata. Each member is written whole, its size and CRC-32 known first,
// so the archive streams to a pipe as well as to a file; the central directory follows the
// last member when the writer finishes.
//
// A sigrok session has one sample per period: a slot without a sample (skipped, dropped, or
// while the board was lost) is filled with the scan before, and counted.
#ifndef KESTROVA_SRZIP_H
#define KESTROVA_SRZIP_H

#include <stdint.h>

#include <string>
#include <vector>

#include "kestrova_board.h"
#include "record_formats.h"

uint32_t crc32Update(uint32_t crc, const void *data, size_t length);

struct SrzipMember {
    std::string name;
    uint32_t crc;
    uint32_t size;
    uint64_t offset; // of its local header
    uint64_t end;    // the offset after its data
    int chunk;       // the chunk it belongs to; 0 for version and metadata
};

struct SrzipWriter {
    RecordLayout layout;
    long long samplerate;
    uint16_t dosTime, dosDate; // every member's modification time
    std::vector<unsigned char> logic;
    std::vector<unsigned char> analog[KESTROVA_SCAN_CHANNELS]; // by position in the layout
    size_t pending;   // samples in the buffers
    int chunks;       // chunks written
    std::vector<SrzipMember> members;
    uint64_t offset;  // bytes handed out so far
    bool started;     // a sample came
    kestrova_sample last;
    long long nextSlot;
    long long filled; // slots filled with the scan before
    size_t chunkSamples;
    uint64_t maxBytes; // the archive's limit without zip64
};

// Starts the archive: `version` and `metadata`. The writer's time stamp is `unixTime`.
void srzipBegin(SrzipWriter *writer, const RecordLayout &layout, long long samplerate,
                long long unixTime, std::string *out);

// Adds one scan (after filling the slots since the last). Returns false, adding nothing, when
// the archive would outgrow a plain zip (4 GiB, 65535 members).
bool srzipAdd(SrzipWriter *writer, const kestrova_sample &sample, std::string *out);

// Writes the last chunk and the central directory: the archive is complete.
void srzipFinish(SrzipWriter *writer, std::string *out);

// After a failed write: forgets the chunks that do not end within the first `kept` bytes,
// and the samples not yet written, so that srzipFinish appends a central directory to what
// is on disk. The caller cuts the file to the returned length first.
uint64_t srzipKeepWritten(SrzipWriter *writer, uint64_t kept);

#endif // KESTROVA_SRZIP_H
