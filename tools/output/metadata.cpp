/*
 * Builds the JSON that describes a recording and writes it to disk. recordingMetadata makes the
 * object at the start with complete false, and completeMetadata later changes that same object in
 * place, adding the results of the run. sidecarOf wraps it for the file whose name metadataPathOf
 * gives, with a table description if the data is CSV, and writeJsonFile puts such a document in
 * place by a rename. The column names in the channel and port lists and in the table description
 * follow the same RecordLayout, so they have to change together.
 */
#include "metadata.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "record_options.h"

using nlohmann::json;

namespace {

const char TOOL_NAME[] = "kestrova record";

// The mask keeps the text at four digits, which fits the buffer: 16 gives "0010".
std::string hex4(int value)
{
    char text[8];
    snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

std::string hostName()
{
    // gethostname need not end a name it had to cut. It is told of one byte less than there is, so
    // the last one stays 0 and ends the text in any case.
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

std::string portColumn(int port) { return std::string("port_") + static_cast<char>('a' + port); }

json channelsOf(const RecordLayout &layout)
{
    json channels = json::array();
    for (int i = 0; i < layout.channelCount; i++) {
        int channel = layout.channels[i];
        const ChannelScale &scale = layout.scales[channel];
        json entry = {{"column", "a" + std::to_string(channel)}, {"channel", channel}};
        // Gain, offset and their unit appear only for a scaled channel; a reader tells a raw one
        // by their absence.
        if (scale.scaled) {
            entry["gain"] = scale.gain;
            entry["offset"] = scale.offset;
            entry["unit"] = scale.unit;
        } else {
            entry["unit"] = "count"; // the raw reading, 0..255
        }
        channels.push_back(entry);
    }
    return channels;
}

json portsOf(const RecordLayout &layout)
{
    json ports = json::array();
    for (int i = 0; i < layout.portCount; i++) {
        int port = layout.ports[i];
        json entry = {{"port", std::string(1, static_cast<char>('A' + port))}};
        // A port split into bits has "columns", a list of eight names from bit 0 up; a whole port
        // has "column", a single name.
        if (layout.portBits) {
            json bits = json::array();
            for (int bit = 0; bit < 8; bit++)
                bits.push_back(portColumn(port) + std::to_string(bit));
            entry["columns"] = bits;
        } else {
            entry["column"] = portColumn(port);
        }
        ports.push_back(entry);
    }
    return ports;
}

json anchorOf(const kestrova_clock_anchor &anchor)
{
    return {{"scan_ns", anchor.scan_ns},
            {"utc_ns", anchor.utc_ns},
            {"utc", utcText(anchor.utc_ns)},
            {"width_ns", anchor.width_ns}};
}

// A CSV column of the table schema: its name and datatype, and what it holds.
json column(const std::string &name, const char *datatype, const std::string &description)
{
    return {
        {"name", name}, {"titles", name}, {"datatype", datatype}, {"dc:description", description}};
}

json tableSchemaOf(const RecordLayout &layout)
{
    // CSV on the Web matches columns by position, so the order here has to be that of the CSV:
    // time, scan, channels, ports, and end_s only when the layout has timing.
    json columns = json::array();
    columns.push_back(
        column("time_s", "double", "when the scan's first transfer started, seconds since slot 0"));
    columns.push_back(column("scan", "integer", "the scan's slot: due at scan / rate seconds"));
    for (int i = 0; i < layout.channelCount; i++) {
        int channel = layout.channels[i];
        const ChannelScale &scale = layout.scales[channel];
        json entry = column("a" + std::to_string(channel), scale.scaled ? "double" : "integer",
                            "analog channel " + std::to_string(channel) +
                                (scale.scaled ? std::string(" in ") + scale.unit
                                              : std::string(", raw count 0-255")));
        columns.push_back(entry);
    }
    for (int i = 0; i < layout.portCount; i++) {
        int port = layout.ports[i];
        std::string letter(1, static_cast<char>('A' + port));
        if (!layout.portBits) {
            columns.push_back(column(portColumn(port), "integer", "port " + letter + ", 0-255"));
            continue;
        }
        for (int bit = 0; bit < 8; bit++)
            columns.push_back(column(portColumn(port) + std::to_string(bit), "integer",
                                     "bit " + std::to_string(bit) + " of port " + letter));
    }
    if (layout.timing)
        columns.push_back(
            column("end_s", "double", "when the scan's last transfer ended, seconds since slot 0"));
    return {{"columns", columns}, {"primaryKey", "scan"}};
}

std::string baseName(const char *path)
{
    // The side file lies in the same directory as the data, and its "url" is relative to it:
    // "out/run.csv" becomes "run.csv".
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

json recordingMetadata(const RecordingFacts &facts)
{
    const kestrova_board_details &board = facts.board;
    json metadata = {
        {"complete", false},
        {"format", facts.format},
        {"tool", {{"name", TOOL_NAME}, {"version", KESTROVA_TOOL_VERSION}}},
        {"library_version", kestrova_version()},
        {"command", facts.command},
        {"host", hostName()},
        {"board",
         {{"serial", board.serial},
          {"location", board.location},
          {"manufacturer", board.manufacturer},
          {"product", board.product},
          {"vendor_id", hex4(board.vendor_id)},
          {"product_id", hex4(board.product_id)}}},
        {"channels", channelsOf(*facts.layout)},
        {"ports", portsOf(*facts.layout)},
        {"rate", {{"asked", facts.rate}}},
    };
    // Left out while unknown, so that no reader takes 0 for a start in 1970.
    if (facts.startedUtcNs != 0)
        metadata["started_utc"] = utcText(facts.startedUtcNs);
    return metadata;
}

void completeMetadata(json *metadata, const kestrova_scan_report &report,
                      const kestrova_clock_anchor anchors[], int anchorCount, const FileFacts &file,
                      long long endedUtcNs, const char *end)
{
    json &m = *metadata;
    m["complete"] = true;
    m["rate"]["reached"] = report.achieved_rate;
    json kept = json::array();
    for (int i = 0; i < anchorCount; i++)
        kept.push_back(anchorOf(anchors[i]));
    m["anchors"] = kept;
    // An anchor pairs a time since slot 0 with the wall clock, so their difference is the wall
    // clock at slot 0: scan_ns 2000000000 with utc_ns 1700000002000000000 gives
    // 1700000000000000000. It replaces the start noted at the open; without anchors that one
    // stays.
    if (anchorCount > 0)
        m["started_utc"] = utcText(anchors[0].utc_ns - anchors[0].scan_ns);
    m["ended_utc"] = utcText(endedUtcNs);
    m["end"] = end;
    json thisFile = {{"scans", file.scans}};
    if (file.index > 0)
        thisFile["index"] = file.index;
    // A file without scans has firstSlot -1 and gets neither slot.
    if (file.firstSlot >= 0) {
        thisFile["first_slot"] = file.firstSlot;
        thisFile["last_slot"] = file.lastSlot;
    }
    m["file"] = thisFile;
    m["run"] = {{"slots", report.slots},        {"scans", report.scans},
                {"skipped", report.skipped},    {"dropped", report.dropped},
                {"gaps", report.gaps},          {"failed", report.failed},
                {"elapsed_s", report.elapsed_s}};
    m["timing"] = {
        {"lateness_p50_ns", report.late_p50_ns},   {"lateness_p99_ns", report.late_p99_ns},
        {"lateness_p999_ns", report.late_p999_ns}, {"lateness_max_ns", report.late_max_ns},
        {"scan_p50_ns", report.scan_p50_ns},       {"scan_p99_ns", report.scan_p99_ns},
        {"rate_error_ppm", report.rate_error_ppm}};
}

std::string metadataPathOf(const char *outputPath)
{
    if (strcmp(outputPath, "-") == 0)
        return "";
    return std::string(outputPath) + "-metadata.json";
}

json sidecarOf(const char *outputPath, const RecordLayout &layout, bool csv, const json &metadata)
{
    json sidecar;
    if (csv) {
        sidecar["@context"] = "http://www.w3.org/ns/csvw";
        sidecar["url"] = baseName(outputPath);
        sidecar["dc:creator"] = std::string(TOOL_NAME) + " " + KESTROVA_TOOL_VERSION;
        // At the open the start may still be unknown; the creation time then waits for a later
        // call.
        if (metadata.contains("started_utc"))
            sidecar["dc:created"] = metadata["started_utc"];
        sidecar["tableSchema"] = tableSchemaOf(layout);
    } else {
        sidecar["url"] = baseName(outputPath);
    }
    sidecar["kestrova:recording"] = metadata;
    return sidecar;
}

bool writeJsonFile(const std::string &path, const json &content, int *error)
{
    // Beside the target, so on the same file system, where rename can replace the old file in one
    // step.
    std::string temporary = path + ".tmp";
    // A device's strings may hold any bytes: what is no UTF-8 becomes U+FFFD.
    std::string text = content.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the text, hence the loop. A result of 0 leaves errno unset
        // and would repeat for ever, so it ends as EIO.
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some write errors show only at close, so a failed close skips the rename and the old file at
    // path stays whole. errno is saved before unlink, which may change it.
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = errno;
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
