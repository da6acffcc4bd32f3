// The zip is our own writer, its CRC-32 zlib's. libzip cannot take its place: it writes an
// archive only in zip_close, whole, into a temporary file renamed over the old one, and
// cannot write to a pipe at all (zip_open of a pipe or /dev/stdout: "Operation not
// supported"). Kept whole on disk each second as this writer keeps it, a 1000 Hz recording
// of eight channels and four ports had libzip write 6.5 GB in its first 10 minutes (each
// close rewrites the 36 kB of every second so far; an hour would be 234 GB), where this
// writer hands out 129 MB (1.07 GB in an hour): each member once, and each second the chunk
// being gathered and the directory. docs/install.md, "Dependencies", has the measurement.
#include "srzip.h"

#include <string.h>
#include <zlib.h>

#include <utility>

namespace {

const uint32_t LOCAL_HEADER = 0x04034b50;
const uint32_t CENTRAL_HEADER = 0x02014b50;
const uint32_t END_OF_DIRECTORY = 0x06054b50;
const uint16_t VERSION_NEEDED = 10; // 1.0: stored members
const uint16_t VERSION_MADE_BY = 3 << 8 | 20; // Unix, 2.0
const uint32_t FILE_ATTRIBUTES = 0100644u << 16;
const size_t LOCAL_HEADER_SIZE = 30;
const size_t CENTRAL_HEADER_SIZE = 46;
const size_t END_SIZE = 22;
const size_t MAX_MEMBERS = 65535;
const long long MIN_CHUNK_SAMPLES = 4096;
const long long MAX_CHUNK_SAMPLES = 65536;

void put16(std::string *out, uint32_t value)
{
    *out += static_cast<char>(value & 0xFF);
    *out += static_cast<char>(value >> 8 & 0xFF);
}

void put32(std::string *out, uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void addMember(SrzipWriter *writer, int chunk, const std::string &name, const void *data,
               size_t size, std::string *out)
{
    SrzipMember member;
    member.name = name;
    member.chunk = chunk;
    member.crc = crc32Update(0, data, size);
    member.size = static_cast<uint32_t>(size);
    member.offset = writer->offset;
    size_t before = out->size();
    put32(out, LOCAL_HEADER);
    put16(out, VERSION_NEEDED);
    put16(out, 0); // flags
    put16(out, 0); // stored
    put16(out, writer->dosTime);
    put16(out, writer->dosDate);
    put32(out, member.crc);
    put32(out, member.size); // compressed
    put32(out, member.size);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0); // extra field
    *out += name;
    out->append(static_cast<const char *>(data), size);
    writer->offset += out->size() - before;
    member.end = writer->offset;
    writer->members.push_back(member);
    writer->wholeSinceTail = true;
}

// The bytes of the central directory and its end record.
size_t directorySize(const SrzipWriter *writer, size_t extraMembers, size_t extraNames)
{
    size_t size = END_SIZE + extraNames + extraMembers * CENTRAL_HEADER_SIZE;
    for (const SrzipMember &member : writer->members)
        size += CENTRAL_HEADER_SIZE + member.name.size();
    return size;
}

std::string chunkName(const SrzipWriter *writer, int analogIndex, int chunk)
{
    if (analogIndex < 0)
        return "logic-1-" + std::to_string(chunk);
    // Analog channels are numbered after the logic ones, from 1.
    return "analog-1-" + std::to_string(writer->layout.portCount * 8 + analogIndex + 1) + "-" +
           std::to_string(chunk);
}

// The members one chunk of `samples` adds: bytes and names.
void chunkCost(const SrzipWriter *writer, size_t samples, size_t *members, size_t *bytes)
{
    *members = 0;
    *bytes = 0;
    int next = writer->chunks + 1;
    if (writer->layout.portCount > 0) {
        *members += 1;
        *bytes += LOCAL_HEADER_SIZE + chunkName(writer, -1, next).size() +
                  samples * static_cast<size_t>(writer->layout.portCount);
    }
    for (int i = 0; i < writer->layout.channelCount; i++) {
        *members += 1;
        *bytes += LOCAL_HEADER_SIZE + chunkName(writer, i, next).size() + samples * 4;
    }
}

// The members of chunk `chunk`, from the gathered samples.
void addChunkMembers(SrzipWriter *writer, int chunk, std::string *out)
{
    const SrzipSamples &gathered = writer->gathered;
    if (writer->layout.portCount > 0)
        addMember(writer, chunk, chunkName(writer, -1, chunk), gathered.logic.data(),
                  gathered.logic.size(), out);
    for (int i = 0; i < writer->layout.channelCount; i++)
        addMember(writer, chunk, chunkName(writer, i, chunk), gathered.analog[i].data(),
                  gathered.analog[i].size(), out);
}

void clearSamples(SrzipSamples *samples)
{
    samples->logic.clear();
    for (std::vector<unsigned char> &values : samples->analog)
        values.clear();
    samples->count = 0;
    samples->tally = SrzipTally();
}

void writeChunk(SrzipWriter *writer, std::string *out)
{
    if (writer->gathered.count == 0)
        return;
    addChunkMembers(writer, ++writer->chunks, out);
    SrzipTally tally = writer->chunkTallies.back();
    tally.scans += writer->gathered.tally.scans;
    tally.gaps += writer->gathered.tally.gaps;
    tally.filled += writer->gathered.tally.filled;
    writer->chunkTallies.push_back(tally);
    clearSamples(&writer->gathered);
}

void appendSample(SrzipWriter *writer, const kestrova_sample &sample)
{
    const RecordLayout &layout = writer->layout;
    SrzipSamples *gathered = &writer->gathered;
    for (int i = 0; i < layout.portCount; i++)
        gathered->logic.push_back(sample.ports[layout.ports[i]]);
    for (int i = 0; i < layout.channelCount; i++) {
        float value = static_cast<float>(
            analogValue(layout, layout.channels[i], sample.analog[layout.channels[i]]));
        uint32_t bits = 0;
        memcpy(&bits, &value, sizeof bits);
        for (int byte = 0; byte < 4; byte++)
            gathered->analog[i].push_back(static_cast<unsigned char>(bits >> (8 * byte)));
    }
    gathered->count++;
    writer->sinceTail++;
}

// Whether `samples` more samples, and then the rest of the archive, still fit.
bool fits(const SrzipWriter *writer, size_t samples)
{
    size_t members = 0;
    size_t bytes = 0;
    chunkCost(writer, writer->gathered.count + samples, &members, &bytes);
    // Room for one more chunk's names, as the samples may end up in two chunks.
    size_t names = 2 * members * 24;
    return writer->members.size() + 2 * members <= MAX_MEMBERS &&
           writer->offset + bytes + directorySize(writer, 2 * members, names) <= writer->maxBytes;
}

// A Unix time (UTC) as the date and time fields of a zip member, 1980 at the earliest.
void dosTimeOf(long long unixTime, uint16_t *dosTime, uint16_t *dosDate)
{
    const long long dos1980 = 315532800; // 1980-01-01 00:00:00 UTC
    long long seconds = unixTime < dos1980 ? dos1980 : unixTime;
    long long days = seconds / 86400;
    long long daySeconds = seconds % 86400;
    // The civil date of a day count since 1970 (Howard Hinnant's days_from_civil, inverted).
    long long z = days + 719468;
    long long era = z / 146097;
    long long dayOfEra = z - era * 146097;
    long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    long long shiftedMonth = (5 * dayOfYear + 2) / 153; // 0 is March
    long long day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    long long month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    *dosTime = static_cast<uint16_t>(daySeconds / 3600 << 11 | (daySeconds / 60 % 60) << 5 |
                                     daySeconds % 60 / 2);
    *dosDate = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}

// The central directory of the whole members and its end record.
void appendDirectory(const SrzipWriter *writer, std::string *out)
{
    size_t start = out->size();
    for (const SrzipMember &member : writer->members) {
        put32(out, CENTRAL_HEADER);
        put16(out, VERSION_MADE_BY);
        put16(out, VERSION_NEEDED);
        put16(out, 0); // flags
        put16(out, 0); // stored
        put16(out, writer->dosTime);
        put16(out, writer->dosDate);
        put32(out, member.crc);
        put32(out, member.size);
        put32(out, member.size);
        put16(out, static_cast<uint32_t>(member.name.size()));
        put16(out, 0); // extra field
        put16(out, 0); // comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        put32(out, FILE_ATTRIBUTES);
        put32(out, static_cast<uint32_t>(member.offset));
        *out += member.name;
    }
    uint64_t size = out->size() - start;
    put32(out, END_OF_DIRECTORY);
    put16(out, 0); // this disk
    put16(out, 0); // the directory's disk
    put16(out, static_cast<uint32_t>(writer->members.size()));
    put16(out, static_cast<uint32_t>(writer->members.size()));
    put32(out, static_cast<uint32_t>(size));
    put32(out, static_cast<uint32_t>(writer->offset));
    put16(out, 0); // comment
}

void takeSnapshot(const SrzipWriter *writer, SrzipSnapshot *snapshot)
{
    snapshot->members = writer->members.size();
    snapshot->chunks = writer->chunks;
    snapshot->offset = writer->offset;
    snapshot->gathered = writer->gathered; // the vectors keep their room from the last copy
}

// A tail, or the archive's end, is handed out: the one before is on the output now.
void handOut(SrzipWriter *writer)
{
    std::swap(writer->onOutput, writer->handedOut);
    takeSnapshot(writer, &writer->handedOut);
    writer->wholeSinceTail = false;
    writer->sinceTail = 0;
}

// Forgets the members that do not end within the first `kept` bytes, keeping chunks whole or
// not at all: their members hold the same samples.
void keepMembersWithin(SrzipWriter *writer, uint64_t kept)
{
    while (!writer->members.empty() && writer->members.back().end > kept)
        writer->members.pop_back();
    int chunk = writer->members.empty() ? 0 : writer->members.back().chunk;
    size_t perChunk =
        (writer->layout.portCount > 0 ? 1 : 0) + static_cast<size_t>(writer->layout.channelCount);
    size_t count = 0;
    for (const SrzipMember &member : writer->members)
        count += member.chunk == chunk ? 1 : 0;
    if (chunk > 0 && count < perChunk) {
        while (writer->members.back().chunk == chunk)
            writer->members.pop_back();
        chunk--;
    }
    writer->chunks = chunk;
    writer->offset = writer->members.empty() ? 0 : writer->members.back().end;
}

} // namespace

uint32_t crc32Update(uint32_t crc, const void *data, size_t length)
{
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef *>(data), length));
}

void srzipBegin(SrzipWriter *writer, const RecordLayout &layout, long long samplerate,
                long long unixTime, std::string *out)
{
    writer->layout = layout;
    writer->samplerate = samplerate;
    dosTimeOf(unixTime, &writer->dosTime, &writer->dosDate);
    clearSamples(&writer->gathered);
    writer->chunks = 0;
    writer->members.clear();
    writer->chunkTallies.assign(1, SrzipTally());
    writer->offset = 0;
    writer->started = false;
    writer->last = kestrova_sample();
    writer->nextSlot = 0;
    writer->filled = 0;
    // About ten seconds a chunk, within limits: long enough that the members of a long
    // recording stay below the 65535 of a plain zip, short enough to keep little in memory.
    // On a file, a tail about every second keeps a kill from losing more of a chunk.
    long long tenSeconds = samplerate * 10;
    writer->chunkSamples = static_cast<size_t>(tenSeconds < MIN_CHUNK_SAMPLES   ? MIN_CHUNK_SAMPLES
                                               : tenSeconds > MAX_CHUNK_SAMPLES ? MAX_CHUNK_SAMPLES
                                                                                : tenSeconds);
    writer->maxBytes = 0xFFFFFFFFu;
    writer->tails = false;
    writer->sinceTail = 0;
    writer->tailSamples = static_cast<size_t>(samplerate < 1 ? 1 : samplerate);
    takeSnapshot(writer, &writer->handedOut);
    takeSnapshot(writer, &writer->onOutput);

    addMember(writer, 0, "version", "2", 1, out);
    // sigrok-cli 0.7.2 refuses a capturefile without its logic chunks: none without ports.
    std::string metadata = "[global]\nsigrok version=0.5.2\n\n[device 1]\n";
    if (layout.portCount > 0)
        metadata += "capturefile=logic-1\n";
    metadata += "total probes=" + std::to_string(layout.portCount * 8) + "\n";
    metadata += "samplerate=" + std::to_string(samplerate) + " Hz\n";
    metadata += "total analog=" + std::to_string(layout.channelCount) + "\n";
    for (int i = 0; i < layout.portCount; i++)
        for (int bit = 0; bit < 8; bit++)
            metadata += "probe" + std::to_string(i * 8 + bit + 1) + "=P" +
                        static_cast<char>('A' + layout.ports[i]) + std::to_string(bit) + "\n";
    for (int i = 0; i < layout.channelCount; i++)
        metadata += "analog" + std::to_string(layout.portCount * 8 + i + 1) + "=AIN" +
                    std::to_string(layout.channels[i]) + "\n";
    metadata += "unitsize=" + std::to_string(layout.portCount > 0 ? layout.portCount : 1) + "\n";
    addMember(writer, 0, "metadata", metadata.data(), metadata.size(), out);
}

bool srzipAdd(SrzipWriter *writer, const kestrova_sample &sample, std::string *out)
{
    long long missing =
        writer->started && sample.slot > writer->nextSlot ? sample.slot - writer->nextSlot : 0;
    if (!fits(writer, static_cast<size_t>(missing) + 1))
        return false;
    for (long long i = 0; i < missing; i++) {
        appendSample(writer, writer->last);
        writer->gathered.tally.filled++;
        if (writer->gathered.count == writer->chunkSamples)
            writeChunk(writer, out);
    }
    writer->filled += missing;
    appendSample(writer, sample);
    writer->gathered.tally.scans++;
    if ((sample.flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
        writer->gathered.tally.gaps++;
    if (writer->gathered.count == writer->chunkSamples)
        writeChunk(writer, out);
    writer->started = true;
    writer->last = sample;
    writer->nextSlot = sample.slot + 1;
    return true;
}

size_t srzipAppendTail(SrzipWriter *writer, std::string *out)
{
    if (writer->tails && !writer->wholeSinceTail && writer->sinceTail < writer->tailSamples)
        return 0;
    writer->tails = true;
    handOut(writer);
    // The gathered samples as the next chunk, then the directory of every member; the
    // writer goes on as if neither were there.
    size_t start = out->size();
    size_t members = writer->members.size();
    uint64_t offset = writer->offset;
    if (writer->gathered.count > 0)
        addChunkMembers(writer, writer->chunks + 1, out);
    appendDirectory(writer, out);
    writer->members.resize(members);
    writer->offset = offset;
    writer->wholeSinceTail = false;
    return out->size() - start;
}

void srzipFinish(SrzipWriter *writer, std::string *out)
{
    writeChunk(writer, out);
    if (writer->tails)
        handOut(writer);
    size_t start = out->size();
    appendDirectory(writer, out);
    writer->offset += out->size() - start;
}

uint64_t srzipKeepWritten(SrzipWriter *writer, uint64_t kept)
{
    bool gatheredKept = false;
    if (writer->tails) {
        const SrzipSnapshot &before = writer->onOutput;
        writer->members.resize(before.members);
        writer->chunks = before.chunks;
        writer->offset = before.offset;
        writer->gathered = before.gathered;
        gatheredKept = before.offset <= kept;
    }
    keepMembersWithin(writer, kept);
    if (!gatheredKept)
        clearSamples(&writer->gathered);
    writer->chunkTallies.resize(static_cast<size_t>(writer->chunks) + 1);
    writer->filled = writer->chunkTallies.back().filled + writer->gathered.tally.filled;
    return writer->offset;
}

long long srzipScansKept(const SrzipWriter *writer, long long *gaps)
{
    if (gaps != nullptr)
        *gaps = writer->chunkTallies.back().gaps;
    return writer->chunkTallies.back().scans;
}
