/*
 * Turns one scan into one line of InfluxDB's line protocol. lineProtocolSeries builds the part
 * that stays the same for a board, with its tag values escaped by lineProtocolTagValue, so a
 * caller makes it once and passes it to appendLineProtocol for each scan. That one adds to the end
 * of its output, so several lines can gather in one string.
 */
#include "line_protocol.h"

std::string lineProtocolTagValue(const char *text)
{
    static const char hexDigits[] = "0123456789abcdef";
    std::string value;
    for (const char *c = text; *c != '\0'; c++) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
            value += "\\x";
            value += hexDigits[byte >> 4];
            value += hexDigits[byte & 0xF];
            continue;
        }
        if (byte == ',' || byte == ' ' || byte == '=')
            value += '\\';
        value += static_cast<char>(byte);
    }
    return value;
}

std::string lineProtocolSeries(const char *serial, const char *location)
{
    std::string series = "kestrova";
    const struct {
        const char *key;
        std::string value;
    } tags[] = {{"serial", lineProtocolTagValue(serial)},
                {"location", lineProtocolTagValue(location)}};
    // Each tag brings its own comma, so one left out leaves none behind: an empty serial gives
    // "kestrova,location=001/004".
    for (const auto &tag : tags)
        if (!tag.value.empty())
            series += std::string(",") + tag.key + "=" + tag.value;
    return series;
}

void appendLineProtocol(const std::string &series, const RecordLayout &layout,
                        const kestrova_scan_sample &sample, long long utcNs, std::string *out)
{
    *out += series;
    char separator = ' '; // before the first field, then a comma
    auto field = [&](const std::string &key) {
        *out += separator;
        *out += key;
        *out += '=';
        separator = ',';
    };
    for (int i = 0; i < layout.channelCount; i++) {
        int channel = layout.channels[i];
        field("a" + std::to_string(channel));
        // The 'i' makes a raw count an integer; InfluxDB reads a number without it as a float.
        appendAnalog(layout, channel, sample.analog[channel], out);
        if (!layout.scales[channel].scaled)
            *out += 'i';
    }
    for (int i = 0; i < layout.portCount; i++) {
        unsigned value = sample.ports[layout.ports[i]];
        std::string name = portName(layout.ports[i]);
        if (!layout.portBits) {
            field(name);
            *out += std::to_string(value) + 'i';
            continue;
        }
        // Bit 0 comes first: 108 (binary 01101100) sets port_a2, port_a3, port_a5 and port_a6 to
        // 1i and the others to 0i.
        for (int bit = 0; bit < 8; bit++) {
            field(name + std::to_string(bit));
            *out += (value >> bit & 1u) != 0 ? "1i" : "0i";
        }
    }
    // Written whatever the layout holds, so a line has at least one field, as line protocol
    // demands.
    field("slot");
    *out += std::to_string(sample.slot) + 'i';
    field("late");
    *out += (sample.flags & KESTROVA_SAMPLE_LATE) != 0 ? "true" : "false";
    field("gap");
    *out += (sample.flags & KESTROVA_SAMPLE_AFTER_GAP) != 0 ? "true" : "false";
    *out += ' ' + std::to_string(utcNs) + '\n';
}
