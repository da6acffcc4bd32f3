// A sigrok session file (srzip, format version 2) written as it is recorded: a zip archive,
// every member stored uncompressed, holding `version` ("2"), `metadata` (an ini text: the
// samplerate, the logic channels PA0..PD7 of the chosen ports, the analog channels AIN0..AIN7
// of the chosen channels) and the samples in chunks: `logic-1-K` with one byte per chosen
// port per sample, and `analog-1-I-K` with a float32 (little-endian) per sample for analog
// channel I of the metadata. Each member is written whole, its size and CRC-32 known first,
// so the archive streams to a pipe as well as to a file; the central directory follows the
// last member when the writer finishes.
//
// On a file, which can be written over, the archive is also whole between blocks: after a
// block's whole chunks comes a tail, the chunk still being gathered and the central directory
// of everything, which the next block writes over from its start. A process killed at any
// moment but while a block is being written leaves an archive of every scan of the last tail.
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

// The CRC-32 of zip members (zlib's), continued from `crc` (0 to start).
uint32_t crc32Update(uint32_t crc, const void *data, size_t length);

struct SrzipMember {
    std::string name;
    uint32_t crc;
    uint32_t size;
    uint64_t offset; // of its local header
    uint64_t end; // the offset after its data
    int chunk; // the chunk it belongs to; 0 for version and metadata
};

// What samples stand for: scans (the filled slots not counted), those of them that came after
// a gap, and filled slots.
struct SrzipTally {
    long long scans;
    long long gaps;
    long long filled;
};

// The samples of the chunk being gathered.
struct SrzipSamples {
    std::vector<unsigned char> logic;
    std::vector<unsigned char> analog[KESTROVA_SCAN_CHANNELS]; // by position in the layout
    size_t count;
    SrzipTally tally;
};

// The archive as a tail left it: its whole members, and the chunk the tail held.
struct SrzipSnapshot {
    size_t members;
    int chunks;
    uint64_t offset; // where the whole members end and the tail starts
    SrzipSamples gathered;
};

struct SrzipWriter {
    RecordLayout layout;
    long long samplerate;
    uint16_t dosTime, dosDate; // every member's modification time
    SrzipSamples gathered; // the chunk being gathered
    int chunks; // whole chunks written
    std::vector<SrzipMember> members; // the whole members
    std::vector<SrzipTally> chunkTallies; // [K]: what chunks 1 to K hold; [0] is zero
    uint64_t offset; // bytes of whole members handed out so far
    bool started; // a sample came
    kestrova_sample last;
    long long nextSlot;
    long long filled; // slots filled with the scan before
    size_t chunkSamples;
    uint64_t maxBytes; // the archive's limit without zip64
    // Tails (a file only):
    bool tails; // one was handed out: the output is a file
    bool wholeSinceTail; // whole members were handed out after the last tail
    size_t sinceTail; // samples gathered after the last tail
    size_t tailSamples; // samples that make a tail due: about a second of slots
    SrzipSnapshot handedOut; // the archive as the last tail left it
    SrzipSnapshot onOutput; // as the tail before left it: what is on the output when the
        // bytes handed out since then failed to be written
};

// Starts the archive: `version` and `metadata`. The writer's time stamp is `unixTime`.
void srzipBegin(SrzipWriter *writer, const RecordLayout &layout, long long samplerate,
                long long unixTime, std::string *out);

// Adds one scan (after filling the slots since the last). Returns false, adding nothing, when
// the archive would outgrow a plain zip (4 GiB, 65535 members).
bool srzipAdd(SrzipWriter *writer, const kestrova_sample &sample, std::string *out);

// On a file, after a block of srzipBegin or srzipAdd: appends the tail when one is due (whole
// members were handed out, about a second of slots was gathered, or none was ever handed
// out), and returns its length, else 0. The caller writes the block, then moves back by the
// returned length, so that the next block goes over the tail.
size_t srzipAppendTail(SrzipWriter *writer, std::string *out);

// Writes the last chunk and the central directory: the archive is complete. On a file, this
// goes over the last tail, like any block.
void srzipFinish(SrzipWriter *writer, std::string *out);

// After a failed write of the bytes handed out last: goes back to the archive on the output
// before them, and returns its length without its tail (the caller cuts the file there);
// srzipFinish then writes its end. Without tails, that is the chunks that end within the
// first `kept` bytes; with them, the archive of the tail before, its gathered chunk included,
// as long as its whole members lie within `kept` (else as without).
uint64_t srzipKeepWritten(SrzipWriter *writer, uint64_t kept);

// The scans in the whole chunks: after srzipFinish, those that the archive holds. `gaps`
// (unless null) gets how many of them came after a gap.
long long srzipScansKept(const SrzipWriter *writer, long long *gaps);

#endif // KESTROVA_SRZIP_H
