#include "record_options.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "argument_text.h"
#include "kestrova_board.h"
#include "number_text.h"

namespace {

const double MAX_DURATION_S = 1e9;
const double MAX_VREF = 1000;
const int MAX_QUEUE_POINTS = 10000000;

// A decimal number without sign or exponent: digits, optionally a point and more digits.
bool parseDecimal(const char *text, double *value)
{
    const char *point = strchr(text, '.');
    size_t whole = point != nullptr ? static_cast<size_t>(point - text) : strlen(text);
    if (whole == 0 || whole > 12 || strspn(text, "0123456789") != whole)
        return false;
    if (point != nullptr && (point[1] == '\0' || strspn(point + 1, "0123456789") != strlen(point + 1)))
        return false;
    double result = 0;
    for (size_t i = 0; i < whole; i++)
        result = result * 10 + (text[i] - '0');
    if (point != nullptr) {
        double scale = 0.1;
        for (const char *digit = point + 1; *digit != '\0'; digit++, scale /= 10)
            result += (*digit - '0') * scale;
    }
    *value = result;
    return true;
}

// CHANNELS: "none", or channels and ranges 0-7 separated by commas.
bool parseChannels(const char *text, unsigned *mask)
{
    if (strcmp(text, "none") == 0) {
        *mask = 0;
        return true;
    }
    unsigned result = 0;
    const char *part = text;
    for (;;) {
        const char *comma = strchr(part, ',');
        std::string item(part, comma != nullptr ? static_cast<size_t>(comma - part) : strlen(part));
        size_t dash = item.find('-');
        int first = 0;
        int last = 0;
        if (!parseDigits(item.substr(0, dash).c_str(), 10, 7, &first))
            return false;
        last = first;
        if (dash != std::string::npos &&
            (!parseDigits(item.substr(dash + 1).c_str(), 10, 7, &last) || last < first))
            return false;
        for (int channel = first; channel <= last; channel++)
            result |= 1u << channel;
        if (comma == nullptr)
            break;
        part = comma + 1;
    }
    *mask = result;
    return true;
}

// PORTS: "none", or letters A to D (either case), each once.
bool parsePorts(const char *text, unsigned *mask)
{
    if (strcmp(text, "none") == 0) {
        *mask = 0;
        return true;
    }
    unsigned result = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; text++) {
        char letter = *text >= 'a' && *text <= 'd' ? static_cast<char>(*text - 'a' + 'A') : *text;
        if (letter < 'A' || letter > 'D' || (result & (1u << (letter - 'A'))) != 0)
            return false;
        result |= 1u << (letter - 'A');
    }
    *mask = result;
    return true;
}

// A signed decimal number: an optional minus, then as parseDecimal takes.
bool parseSignedDecimal(const char *text, double *value)
{
    bool negative = *text == '-';
    if (!parseDecimal(negative ? text + 1 : text, value))
        return false;
    if (negative)
        *value = -*value;
    return true;
}

// A unit: 1 to 15 printable ASCII characters, no comma, quote or backslash.
bool isUnit(const char *text)
{
    size_t length = strlen(text);
    if (length == 0 || length > 15)
        return false;
    for (const char *c = text; *c != '\0'; c++)
        if (*c < ' ' || *c > '~' || *c == ',' || *c == '"' || *c == '\\')
            return false;
    return true;
}

// CH=GAIN[,OFFSET[,UNIT]]
bool parseScale(const char *text, ScaleOption *scale)
{
    const char *equals = strchr(text, '=');
    if (equals == nullptr)
        return false;
    std::string channel(text, static_cast<size_t>(equals - text));
    if (!parseDigits(channel.c_str(), 10, 7, &scale->channel))
        return false;
    std::string rest = equals + 1;
    std::string fields[3];
    int count = 0;
    size_t start = 0;
    for (; count < 3; count++) {
        size_t comma = rest.find(',', start);
        fields[count] = rest.substr(start, comma == std::string::npos ? comma : comma - start);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (count == 3)
        return false; // a fourth field
    scale->offset = 0;
    scale->unit[0] = '\0';
    if (!parseSignedDecimal(fields[0].c_str(), &scale->gain) || scale->gain == 0)
        return false;
    if (count >= 1 && !parseSignedDecimal(fields[1].c_str(), &scale->offset))
        return false;
    if (count == 2) {
        if (!isUnit(fields[2].c_str()))
            return false;
        snprintf(scale->unit, sizeof scale->unit, "%s", fields[2].c_str());
    }
    return true;
}

// DURATION (30s, 10min, 1.5h, 1d) or SIZE (500kB, 100MB, 1GiB: decimal and binary prefixes).
bool parseRotation(const char *text, double *seconds, unsigned long long *bytes)
{
    static const struct {
        const char *suffix;
        double seconds;
        double bytes;
    } units[] = {{"s", 1, 0},         {"min", 60, 0},      {"h", 3600, 0},
                 {"d", 86400, 0},     {"B", 0, 1},         {"kB", 0, 1e3},
                 {"MB", 0, 1e6},      {"GB", 0, 1e9},      {"KiB", 0, 1024.0},
                 {"MiB", 0, 1048576.0}, {"GiB", 0, 1073741824.0}};
    size_t digits = strspn(text, "0123456789.");
    std::string number(text, digits);
    double value = 0;
    if (!parseDecimal(number.c_str(), &value) || value <= 0)
        return false;
    for (const auto &unit : units) {
        if (strcmp(text + digits, unit.suffix) != 0)
            continue;
        *seconds = value * unit.seconds;
        double size = value * unit.bytes;
        if (size > 1e18)
            return false;
        *bytes = static_cast<unsigned long long>(size);
        return *seconds >= 1 || *bytes >= 1024; // a file per second, or per KiB, at least
    }
    return false;
}

// ".csv, .jsonl, .lp or .sr"
std::string extensionNames()
{
    std::string names;
    int count = 0;
    while (outputModules[count] != nullptr)
        count++;
    for (int i = 0; i < count; i++) {
        if (i > 0)
            names += i == count - 1 ? " or " : ", ";
        names += outputModules[i]->extension;
    }
    return names;
}

bool fail(std::string *error, const std::string &text)
{
    *error = text;
    return false;
}

} // namespace

bool parseRecordOptions(int argc, char **argv, RecordOptions *options, std::string *error)
{
    bool rateGiven = false;
    bool durationGiven = false;
    bool formatGiven = false;
    for (int i = 0; i < argc; i++) {
        const char *option = argv[i];
        if (strcmp(option, "--reconnect") == 0) {
            options->reconnect = true;
            continue;
        }
        if (strcmp(option, "--quiet") == 0) {
            options->quiet = true;
            continue;
        }
        if (strcmp(option, "--timing") == 0) {
            options->timing = true;
            continue;
        }
        if (strcmp(option, "--port-bits") == 0) {
            options->portBits = true;
            continue;
        }
        static const char *const withValue[] = {"--serial", "--analog", "--ports",
                                                "--rate", "--duration", "--scans",
                                                "--output", "-o", "--format", "--vref",
                                                "--scale", "--rotate", "--queue", "--user",
                                                "--tls-ca"};
        bool known = false;
        for (const char *name : withValue)
            known = known || strcmp(option, name) == 0;
        if (!known)
            return fail(error, "record: unknown argument " + quoted(option));
        if (i + 1 == argc)
            return fail(error, std::string("record: ") + option + " needs a value");
        const char *value = argv[++i];
        std::string shown = quoted(value);
        if (strcmp(option, "--serial") == 0) {
            options->serial = value;
        } else if (strcmp(option, "--analog") == 0) {
            if (!parseChannels(value, &options->analogMask))
                return fail(error, "record: --analog takes channels 0 to 7 like 0-7, 0,2,5 or "
                                   "none, not " + shown);
        } else if (strcmp(option, "--ports") == 0) {
            if (!parsePorts(value, &options->portMask))
                return fail(error, "record: --ports takes letters A to D, each once, like AB, "
                                   "or none, not " + shown);
        } else if (strcmp(option, "--rate") == 0) {
            if (!parseDecimal(value, &options->rate) || options->rate < KESTROVA_SCAN_RATE_MIN ||
                options->rate > KESTROVA_SCAN_RATE_MAX)
                return fail(error, "record: --rate takes scans per second from 0.1 to 10000, "
                                   "not " + shown);
            rateGiven = true;
        } else if (strcmp(option, "--duration") == 0) {
            if (!parseDecimal(value, &options->duration) || options->duration <= 0 ||
                options->duration > MAX_DURATION_S)
                return fail(error, "record: --duration takes seconds above 0 (at most "
                                   "1000000000), not " + shown);
            durationGiven = true;
        } else if (strcmp(option, "--scans") == 0) {
            int scans = 0;
            if (!parseDigits(value, 10, INT_MAX, &scans) || scans < 1)
                return fail(error, "record: --scans takes a count from 1 to 2147483647, not " +
                                       shown);
            options->scans = scans;
        } else if (strcmp(option, "--output") == 0 || strcmp(option, "-o") == 0) {
            if (*value == '\0')
                return fail(error, std::string("record: ") + option + " needs a file name");
            options->output = value;
        } else if (strcmp(option, "--format") == 0) {
            options->format = outputByName(value);
            if (options->format == nullptr)
                return fail(error, "record: --format takes " + outputNames() + ", not " + shown);
            formatGiven = true;
        } else if (strcmp(option, "--scale") == 0) {
            ScaleOption scale;
            if (!parseScale(value, &scale))
                return fail(error, "record: --scale takes CH=GAIN[,OFFSET[,UNIT]] like "
                                   "0=0.0195,0,V (channel 0 to 7, gain not 0), not " + shown);
            for (int k = 0; k < options->scaleCount; k++)
                if (options->scales[k].channel == scale.channel)
                    return fail(error, "record: --scale names channel " +
                                           std::to_string(scale.channel) + " twice");
            options->scales[options->scaleCount++] = scale;
        } else if (strcmp(option, "--queue") == 0) {
            int points = 0;
            if (!parseDigits(value, 10, MAX_QUEUE_POINTS, &points) || points < 1)
                return fail(error, "record: --queue takes a number of points from 1 to 10000000, "
                                   "not " + shown);
            options->queuePoints = points;
        } else if (strcmp(option, "--user") == 0) {
            options->user = value;
        } else if (strcmp(option, "--tls-ca") == 0) {
            options->tlsCa = value;
        } else if (strcmp(option, "--rotate") == 0) {
            if (!parseRotation(value, &options->rotateSeconds, &options->rotateBytes))
                return fail(error, "record: --rotate takes a duration like 30s, 10min, 1h or "
                                   "1d, or a size like 100MB or 1GiB (at least 1 s or 1 KiB), "
                                   "not " + shown);
        } else {
            if (!parseDecimal(value, &options->vref) || options->vref <= 0 ||
                options->vref > MAX_VREF)
                return fail(error, "record: --vref takes volts above 0 (at most 1000), not " +
                                       shown);
        }
    }
    if (!rateGiven)
        return fail(error, "record: missing --rate HZ");
    if (durationGiven && options->scans > 0)
        return fail(error, "record: --duration and --scans exclude each other");
    if (options->analogMask == 0 && options->portMask == 0)
        return fail(error, "record: nothing to record: --analog none and no --ports");
    const bool url = isUrl(options->output);
    const std::string urlForms = "influx://HOST[:PORT]/DATABASE, mqtt://HOST[:PORT]/TOPIC or "
                                 "mqtts://HOST[:PORT]/TOPIC";
    if (url) {
        const OutputModule *sender = outputByScheme(options->output);
        if (sender == nullptr)
            return fail(error, "record: cannot send to " + quoted(options->output) +
                                   ": the URLs taken are " + urlForms);
        if (formatGiven)
            options->payload = options->format->name;
        std::string refusal =
            sender->refusal(options->output, {options->user, options->payload, options->tlsCa});
        if (!refusal.empty())
            return fail(error, refusal);
        options->format = sender;
    } else if (options->queuePoints > 0 || options->user != nullptr ||
               options->tlsCa != nullptr) {
        const char *option = options->user != nullptr    ? "--user"
                             : options->tlsCa != nullptr ? "--tls-ca"
                                                         : "--queue";
        return fail(error, std::string("record: ") + option +
                               " is for an output to a server: -o " + urlForms);
    }
    if (!url && !formatGiven && strcmp(options->output, "-") != 0) {
        options->format = outputByExtension(options->output);
        if (options->format == nullptr)
            return fail(error, "record: cannot tell the format from the name " +
                                   quoted(options->output) + ": end it in " + extensionNames() +
                                   ", or give --format");
    }
    if ((options->format->flags & OUTPUT_WHOLE_RATES) != 0 &&
        options->rate != floor(options->rate))
        return fail(error, std::string("record: a ") + options->format->description +
                               " takes a whole number of scans per second, not --rate " +
                               rateText(options->rate));
    if ((options->rotateSeconds > 0 || options->rotateBytes > 0) &&
        (strcmp(options->output, "-") == 0 || url))
        return fail(error, std::string("record: --rotate needs -o FILE, not ") +
                               (url ? "a URL" : "standard output"));
    for (int k = 0; k < options->scaleCount; k++)
        if ((options->analogMask & (1u << options->scales[k].channel)) == 0)
            return fail(error, "record: --scale names channel " +
                                   std::to_string(options->scales[k].channel) +
                                   ", which --analog leaves out");
    return true;
}

std::string deliveryText(const Delivery &delivery)
{
    return "sent " + std::to_string(delivery.sent) + " points, queued " +
           std::to_string(delivery.mostQueued) + ", lost " + std::to_string(delivery.lost);
}

std::string rateText(double rate)
{
    char text[32];
    snprintf(text, sizeof text, "%.10g", rate);
    return text;
}

std::string summaryLine(const RecordCounts &counts, double askedRate)
{
    char line[256];
    snprintf(line, sizeof line,
             "recorded %lld scans in %.2f s at %.1f Hz (asked %s Hz): %lld skipped, "
             "%lld dropped, %lld gaps",
             counts.scans, counts.seconds, counts.rate, rateText(askedRate).c_str(),
             counts.skipped, counts.dropped, counts.gaps);
    return line;
}

std::string progressLine(const RecordCounts &counts, double done)
{
    char line[160];
    snprintf(line, sizeof line, "%8.1f s %10lld scans %9.1f Hz %8lld skipped %8lld dropped",
             counts.seconds, counts.scans, counts.rate, counts.skipped, counts.dropped);
    std::string text = line;
    if (done >= 0) {
        const int width = 20;
        double clamped = done > 1 ? 1 : done;
        int filled = static_cast<int>(clamped * width);
        text += "  [" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(width - filled), '-') + "]";
        snprintf(line, sizeof line, " %3d%%", static_cast<int>(clamped * 100));
        text += line;
    }
    return text;
}

std::string rateWarning(const RecordCounts &counts, double askedRate)
{
    if (counts.skipped == 0 || counts.seconds <= 0 || counts.rate >= askedRate * 0.99)
        return "";
    char line[200];
    snprintf(line, sizeof line,
             "kestrova: record: warning: the board kept up with %.1f scans per second, not the "
             "%s asked (%lld slots skipped)",
             counts.rate, rateText(askedRate).c_str(), counts.skipped);
    return line;
}

namespace {

// Nanoseconds as whole microseconds, rounded to the nearest.
long long microseconds(long long ns) { return (ns + 500) / 1000; }

} // namespace

std::string utcText(long long ns)
{
    long long seconds = ns / 1000000000LL;
    long long micros = (ns % 1000000000LL) / 1000;
    if (micros < 0) {
        seconds--;
        micros += 1000000;
    }
    time_t whole = static_cast<time_t>(seconds);
    struct tm utc;
    char date[32] = "";
    if (gmtime_r(&whole, &utc) != nullptr)
        strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48];
    snprintf(text, sizeof text, "%s.%06lldZ", date, micros);
    return text;
}

std::string timingLine(const struct kestrova_scan_report &report, long long startUtcNs)
{
    char line[320];
    snprintf(line, sizeof line,
             "timing: lateness p50 %lld us, p99 %lld us, p99.9 %lld us, max %lld us; scan p50 "
             "%lld us, p99 %lld us; rate error %.1f ppm; started %s",
             microseconds(report.late_p50_ns), microseconds(report.late_p99_ns),
             microseconds(report.late_p999_ns), microseconds(report.late_max_ns),
             microseconds(report.scan_p50_ns), microseconds(report.scan_p99_ns),
             report.rate_error_ppm, utcText(startUtcNs).c_str());
    return line;
}
