#include "record_formats.h"

#include <math.h>
#include <stdio.h>

namespace {

// Decimals of a value in volts: 4, or as many more as one count (vref / 256) needs to show
// its first two digits.
int voltDecimals(double vref)
{
    const int fewest = 4;
    if (vref <= 0)
        return fewest;
    int needed = static_cast<int>(ceil(-log10(vref / 256))) + 1;
    return needed > fewest ? needed : fewest;
}

} // namespace

RecordLayout recordLayout(unsigned analogMask, unsigned portMask, double vref, bool timing)
{
    RecordLayout layout = {};
    for (int channel = 0; channel < KESTROVA_SCAN_CHANNELS; channel++)
        if ((analogMask & (1u << channel)) != 0)
            layout.channels[layout.channelCount++] = channel;
    for (int port = 0; port < KESTROVA_SCAN_PORTS; port++)
        if ((portMask & (1u << port)) != 0)
            layout.ports[layout.portCount++] = port;
    layout.vref = vref;
    layout.decimals = voltDecimals(vref);
    layout.timing = timing;
    return layout;
}

double analogValue(const RecordLayout &layout, unsigned char raw)
{
    return layout.vref > 0 ? raw * layout.vref / 256 : raw;
}

namespace {

// Seconds with six decimals from nanoseconds, in integers: no rounding up past a second.
void appendTime(long long ns, std::string *out)
{
    long long us = ns / 1000;
    char text[32];
    snprintf(text, sizeof text, "%lld.%06lld", us / 1000000, us % 1000000);
    *out += text;
}

void appendAnalog(const RecordLayout &layout, unsigned char raw, std::string *out)
{
    char text[32];
    if (layout.vref > 0)
        snprintf(text, sizeof text, "%.*f", layout.decimals, analogValue(layout, raw));
    else
        snprintf(text, sizeof text, "%u", raw);
    *out += text;
}

} // namespace

void appendCsvHeader(const RecordLayout &layout, std::string *out)
{
    *out += "time_s,scan";
    for (int i = 0; i < layout.channelCount; i++)
        *out += ",a" + std::to_string(layout.channels[i]);
    for (int i = 0; i < layout.portCount; i++)
        *out += std::string(",port_") + static_cast<char>('a' + layout.ports[i]);
    if (layout.timing)
        *out += ",end_s";
    *out += '\n';
}

void appendCsvLine(const RecordLayout &layout, const kestrova_scan_sample &sample,
                   std::string *out)
{
    appendTime(sample.time_ns, out);
    *out += ',' + std::to_string(sample.slot);
    for (int i = 0; i < layout.channelCount; i++) {
        *out += ',';
        appendAnalog(layout, sample.analog[layout.channels[i]], out);
    }
    for (int i = 0; i < layout.portCount; i++)
        *out += ',' + std::to_string(sample.ports[layout.ports[i]]);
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
    appendTime(sample.end_ns, out);
    *out += ", \"scan\": " + std::to_string(sample.slot) + ", \"analog\": [";
    for (int i = 0; i < layout.channelCount; i++) {
        if (i > 0)
            *out += ", ";
        appendAnalog(layout, sample.analog[layout.channels[i]], out);
    }
    *out += "], \"ports\": [";
    for (int i = 0; i < layout.portCount; i++)
        *out += (i > 0 ? ", " : "") + std::to_string(sample.ports[layout.ports[i]]);
    *out += "]";
    if ((sample.flags & KESTROVA_SAMPLE_LATE) != 0)
        *out += ", \"late\": true";
    if ((sample.flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
        *out += ", \"gap\": true";
    *out += "}\n";
}
