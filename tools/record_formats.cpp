/*
 * Turns scan samples into CSV or JSON Lines text, appended to a string the caller owns. A
 * RecordLayout steers it: recordLayout fills it from the two bit masks, setScale may then change a
 * channel's scale, and the append functions walk the same channel and port lists. The header
 * therefore matches the lines as long as the layout does not change between them. Samples and
 * scales are indexed by channel or port number, not by column position.
 */
#include "record_formats.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace {

// Decimals of a scaled value: 4, or as many more as one count (the gain) needs to show its
// first two digits.
int decimalsOf(double gain)
{
    const int fewest = 4;
    double step = fabs(gain);
    // Written as a negation so that a NaN gain takes this exit as well as a gain of 0, which has
    // no finite logarithm.
    if (!(step > 0))
        return fewest;
    // A gain of 0.00001234 has -log10 of about 4.9, so ceil gives 5 and the result is 6 decimals:
    // 0.000012. A gain of 0.0195 needs 3 and gets 4.
    int needed = static_cast<int>(ceil(-log10(step))) + 1;
    return needed > fewest ? needed : fewest;
}

} // namespace

RecordLayout recordLayout(unsigned analogMask, unsigned portMask, double vref, bool timing)
{
    // The zeroes matter: both counts serve as the append index below, and scales start as
    // unscaled.
    RecordLayout layout = {};
    for (int channel = 0; channel < KESTROVA_SCAN_CHANNELS; channel++)
        if ((analogMask & (1u << channel)) != 0)
            layout.channels[layout.channelCount++] = channel;
    for (int port = 0; port < KESTROVA_SCAN_PORTS; port++)
        if ((portMask & (1u << port)) != 0)
            layout.ports[layout.portCount++] = port;
    // Covers the channels left out too, as scales go by channel number. With vref 5 a count is
    // 0.01953125 V, so raw 255 is written as 4.9805. A later setScale replaces this for its
    // channel.
    if (vref > 0)
        for (int channel = 0; channel < KESTROVA_SCAN_CHANNELS; channel++)
            setScale(&layout, channel, vref / 256, 0, "V");
    layout.timing = timing;
    return layout;
}

void setScale(RecordLayout *layout, int channel, double gain, double offset, const char *unit)
{
    ChannelScale &scale = layout->scales[channel];
    scale.scaled = true;
    scale.gain = gain;
    scale.offset = offset;
    // Cuts a longer unit to 15 characters and still ends it with a null.
    snprintf(scale.unit, sizeof scale.unit, "%s", unit);
    scale.decimals = decimalsOf(gain);
}

double analogValue(const RecordLayout &layout, int channel, unsigned char raw)
{
    const ChannelScale &scale = layout.scales[channel];
    return scale.scaled ? raw * scale.gain + scale.offset : raw;
}

// A scale on a channel that is not recorded does not count.
bool anyScaled(const RecordLayout &layout)
{
    for (int i = 0; i < layout.channelCount; i++)
        if (layout.scales[layout.channels[i]].scaled)
            return true;
    return false;
}

namespace {

// Seconds with six decimals from nanoseconds, in integers: no rounding up past a second.
void appendTime(long long ns, std::string *out)
{
    // 1999999999 ns becomes 1999999 us and prints as 1.999999. Needs ns at or above 0, since a
    // negative remainder would print a sign after the point.
    long long us = ns / 1000;
    char text[32];
    snprintf(text, sizeof text, "%lld.%06lld", us / 1000000, us % 1000000);
    *out += text;
}

} // namespace

std::string portName(int port) { return std::string("port_") + static_cast<char>('a' + port); }

void appendAnalog(const RecordLayout &layout, int channel, unsigned char raw, std::string *out)
{
    char text[48];
    const ChannelScale &scale = layout.scales[channel];
    if (scale.scaled)
        snprintf(text, sizeof text, "%.*f", scale.decimals, analogValue(layout, channel, raw));
    else
        snprintf(text, sizeof text, "%u", raw);
    *out += text;
}

void appendCsvHeader(const RecordLayout &layout, std::string *out)
{
    *out += "time_s,scan";
    for (int i = 0; i < layout.channelCount; i++)
        *out += ",a" + std::to_string(layout.channels[i]);
    for (int i = 0; i < layout.portCount; i++) {
        if (!layout.portBits) {
            *out += ',' + portName(layout.ports[i]);
            continue;
        }
        // Bit 0 comes first, the order in which appendCsvLine writes the values.
        for (int bit = 0; bit < 8; bit++)
            *out += ',' + portName(layout.ports[i]) + std::to_string(bit);
    }
    if (layout.timing)
        *out += ",end_s";
    *out += '\n';
}

void appendCsvLine(const RecordLayout &layout, const kestrova_scan_sample &sample, std::string *out)
{
    appendTime(sample.time_ns, out);
    *out += ',' + std::to_string(sample.slot);
    for (int i = 0; i < layout.channelCount; i++) {
        *out += ',';
        appendAnalog(layout, layout.channels[i], sample.analog[layout.channels[i]], out);
    }
    for (int i = 0; i < layout.portCount; i++) {
        unsigned value = sample.ports[layout.ports[i]];
        if (!layout.portBits) {
            *out += ',' + std::to_string(value);
            continue;
        }
        // The shift binds tighter than the mask: a value of 5 gives ,1,0,1,0,0,0,0,0.
        for (int bit = 0; bit < 8; bit++)
            *out += (value >> bit & 1u) != 0 ? ",1" : ",0";
    }
    if (layout.timing) {
        *out += ',';
        appendTime(sample.end_ns, out);
    }
    *out += '\n';
}

void appendJsonLine(const RecordLayout &layout, const kestrova_scan_sample &sample,
                    std::string *out)
{
    *out += "{\"time_s\": ";
    appendTime(sample.time_ns, out);
    *out += ", \"end_s\": ";
    // Written whether or not layout.timing is set, unlike the CSV column.
    appendTime(sample.end_ns, out);
    *out += ", \"scan\": " + std::to_string(sample.slot) + ", \"analog\": [";
    for (int i = 0; i < layout.channelCount; i++) {
        if (i > 0)
            *out += ", ";
        appendAnalog(layout, layout.channels[i], sample.analog[layout.channels[i]], out);
    }
    *out += "]";
    if (layout.portBits) {
        for (int i = 0; i < layout.portCount; i++)
            for (int bit = 0; bit < 8; bit++)
                *out += ", \"" + portName(layout.ports[i]) + std::to_string(bit) +
                        "\": " + ((sample.ports[layout.ports[i]] >> bit & 1u) != 0 ? "1" : "0");
    } else {
        *out += ", \"ports\": [";
        for (int i = 0; i < layout.portCount; i++)
            *out += (i > 0 ? ", " : "") + std::to_string(sample.ports[layout.ports[i]]);
        *out += "]";
    }
    // Both keys appear just when their flag is set, so a reader must take a missing key as false.
    if ((sample.flags & KESTROVA_SAMPLE_LATE) != 0)
        *out += ", \"late\": true";
    if ((sample.flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
        *out += ", \"gap\": true";
    *out += "}\n";
}
