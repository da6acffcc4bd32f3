#include "record_options.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "argument_text.h"
#include "number_text.h"

const char recordUsage[] =
    "kestrova record [--serial SERIAL] [--analog CHANNELS] [--ports PORTS] --rate HZ\n"
    "                [--duration SECONDS | --scans N] [--output FILE | -o FILE]\n"
    "                [--format csv|jsonl|sr] [--vref VOLTS] [--reconnect] [--quiet]";

const char recordHelp[] =
    "Records the chosen inputs at a steady rate, each scan with its slot index and its time,\n"
    "until the duration or the number of scans is reached, or Ctrl-C (SIGINT, SIGTERM, SIGHUP).\n"
    "  --serial SERIAL     the board with this serial number (default: the first)\n"
    "  --analog CHANNELS   analog channels 0 to 7: 0-7 (the default), 0,2,5, 0-2,6 or none\n"
    "  --ports PORTS       digital ports, letters A to D: AB (default: none)\n"
    "  --rate HZ           scans per second, 0.1 to 10000\n"
    "  --duration SECONDS  the slots due in the first SECONDS (at most 1e9)\n"
    "  --scans N           N scans written (1 to 2147483647)\n"
    "  --output FILE, -o FILE  the file, - for standard output (the default)\n"
    "  --format FORMAT     csv, jsonl or sr (sigrok session, whole hertz rates only);\n"
    "                      default: from FILE's extension, csv for standard output\n"
    "  --vref VOLTS        analog values in volts, raw x VOLTS / 256 (default: raw 0-255)\n"
    "  --reconnect         go on after the board is lost, from when it is back\n"
    "  --quiet             no progress line (stderr shows one when it is a terminal)\n"
    "CSV: a header time_s,scan,a0,...,port_a,... and one line per scan, time_s in seconds\n"
    "since the start. JSON Lines: {\"time_s\": ..., \"scan\": ..., \"analog\": [...], \"ports\": [...]}\n"
    "per scan, with \"late\": true and \"gap\": true on scans so flagged. A sigrok session holds\n"
    "AIN0..AIN7 and the logic channels PA0..PD7, a missing slot filled with the scan before.\n"
    "At the end, one line on stderr:\n"
    "  recorded N scans in T s at R Hz (asked Q Hz): S skipped, D dropped, G gaps\n"
    "Exit status: 0 done (Ctrl-C included), 1 no board at the start, 2 bad command line,\n"
    "3 output not written (what was written stays a valid file), 4 the board was lost\n"
    "without --reconnect (the file holds the scans before).\n";

namespace {

const double MIN_RATE = 0.1;
const double MAX_RATE = 10000;
const double MAX_DURATION_S = 1e9;
const double MAX_VREF = 1000;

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

bool parseFormat(const char *text, RecordFormat *format)
{
    static const struct {
        const char *name;
        RecordFormat format;
    } names[] = {{"csv", RecordFormat::Csv}, {"jsonl", RecordFormat::JsonLines},
                 {"sr", RecordFormat::Sigrok}};
    for (const auto &entry : names)
        if (strcmp(text, entry.name) == 0) {
            *format = entry.format;
            return true;
        }
    return false;
}

// The format a file name's extension names.
bool formatOfName(const char *name, RecordFormat *format)
{
    const char *dot = strrchr(name, '.');
    const char *slash = strrchr(name, '/');
    return dot != nullptr && (slash == nullptr || dot > slash) && parseFormat(dot + 1, format);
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
        static const char *const withValue[] = {"--serial", "--analog", "--ports",
                                                "--rate", "--duration", "--scans",
                                                "--output", "-o", "--format", "--vref"};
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
            if (!parseDecimal(value, &options->rate) || options->rate < MIN_RATE ||
                options->rate > MAX_RATE)
                return fail(error, "record: --rate takes scans per second from 0.1 to 10000, "
                                   "not " + shown);
            rateGiven = true;
        } else if (strcmp(option, "--duration") == 0) {
            if (!parseDecimal(value, &options->duration) || options->duration <= 0 ||
                options->duration > MAX_DURATION_S)
                return fail(error, "record: --duration takes seconds above 0 (at most 1e9), "
                                   "not " + shown);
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
            if (!parseFormat(value, &options->format))
                return fail(error, "record: --format takes csv, jsonl or sr, not " + shown);
            formatGiven = true;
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
    if (!formatGiven && strcmp(options->output, "-") != 0 &&
        !formatOfName(options->output, &options->format))
        return fail(error, "record: cannot tell the format from the name " +
                               quoted(options->output) + ": end it in .csv, .jsonl or .sr, "
                               "or give --format");
    if (options->format == RecordFormat::Sigrok && options->rate != floor(options->rate))
        return fail(error, "record: a sigrok session takes a whole number of scans per "
                           "second, not --rate " + rateText(options->rate));
    return true;
}

long long slotsInDuration(const RecordOptions &options)
{
    if (options.duration <= 0)
        return 0;
    // Slot k is due at k / rate: those with k < duration * rate, the product rounded to
    // nine digits so that 3 s at 100 Hz is 300 slots, not 301.
    double product = options.duration * options.rate;
    double rounded = floor(product * 1e9 + 0.5) / 1e9;
    long long slots = static_cast<long long>(ceil(rounded));
    return slots > 0 ? slots : 1;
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
