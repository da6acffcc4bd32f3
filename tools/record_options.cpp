/*
 * Reads the command line of `kestrova record` into a RecordOptions and builds the lines of text
 * that report on a recording. parseRecordOptions passes the option table to readCommandLine; a row
 * names the take function that parses and stores its value, mostly through the parse functions
 * above it. checkRecordLine then holds the rules between options and settles the output format.
 * The same table supplies the option lines of the help. The text functions at the end work from
 * their arguments alone and share no state with the parsing.
 */
#include "record_options.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "argument_text.h"
#include "command_line.h"
#include "kestrova_board.h"
#include "number_text.h"
#include "record.h"

namespace {

// The limits on duration, volts and queue points are spelled out again in the words of
// recordOptions, so a change here needs one there. Duration and volts may equal their limit; a
// gain or an offset must stay below its own.
const double MAX_DURATION_S = 1e9;
const double MAX_VREF = 1000;
const double MAX_SCALE = 1e12; // a gain or an offset this large is a slip of the keyboard
const int MAX_QUEUE_POINTS = 10000000;

// CHANNELS: "none", or channels and ranges 0-7 separated by commas.
bool parseChannels(const char *text, unsigned *mask)
{
    if (strcmp(text, "none") == 0) {
        *mask = 0;
        return true;
    }
    // Collected apart from *mask, which is written just when the whole text has parsed. "0,2,5-6"
    // gives bits 0, 2, 5 and 6, that is 0x65.
    unsigned result = 0;
    const char *part = text;
    for (;;) {
        const char *comma = strchr(part, ',');
        std::string item(part, comma != nullptr ? static_cast<size_t>(comma - part) : strlen(part));
        size_t dash = item.find('-');
        int first = 0;
        int last = 0;
        // Without a dash the position is npos, and substr then takes the whole item, so a single
        // channel and the start of a range share this line.
        if (!parseDigits(item.substr(0, dash).c_str(), 10, 7, &first))
            return false;
        last = first;
        // A range must ascend: 5-2 is refused. Overlaps such as 0-2,1 are accepted, as they set
        // the same bit again.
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

// PORTS: "none", or letters A to D (either case), each once, with or without a comma
// between two of them: AB, A,B and a,b alike.
bool parsePorts(const char *text, unsigned *mask)
{
    if (strcmp(text, "none") == 0) {
        *mask = 0;
        return true;
    }
    unsigned result = 0;
    // The loop has no end condition of its own, because the end of the text is looked for after a
    // letter. "a,C" gives bits 0 and 2, so a mask of 5.
    for (const char *c = text;; c++) {
        char letter = *c >= 'a' && *c <= 'd' ? static_cast<char>(*c - 'a' + 'A') : *c;
        // The terminating null is below 'A', so an empty text and one that ends in a comma are
        // refused here too. The bit test refuses a repeated letter, in either case.
        if (letter < 'A' || letter > 'D' || (result & (1u << (letter - 'A'))) != 0)
            return false;
        result |= 1u << (letter - 'A');
        if (c[1] == '\0')
            break;
        if (c[1] == ',')
            c++; // a letter must follow
    }
    *mask = result;
    return true;
}

// A gain or an offset of --scale.
bool parseScaleNumber(const char *text, double *value)
{
    // The bound applies to the magnitude, so negative gains and offsets are accepted.
    return parseSignedDecimal(text, value) && fabs(*value) < MAX_SCALE;
}

// A unit: 1 to 15 printable ASCII characters, no comma, quote or backslash.
bool isUnit(const char *text)
{
    size_t length = strlen(text);
    // 15 characters and the terminating null just fill ChannelScale::unit.
    if (length == 0 || length > 15)
        return false;
    // The range runs from space to tilde, so a unit may contain spaces.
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
    // count ends as the index of the last field found, not as their number. 0=0.0195 leaves 0 and
    // 0=0.0195,0,V leaves 2. A third comma lets the loop run out at 3, which the check below
    // refuses.
    for (; count < 3; count++) {
        size_t comma = rest.find(',', start);
        // When no comma is left, npos as the length takes the rest of the text.
        fields[count] = rest.substr(start, comma == std::string::npos ? comma : comma - start);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (count == 3)
        return false; // a fourth field
    // Defaults for the fields that may be left out, set here so that the result does not depend on
    // what the caller's ScaleOption held.
    scale->offset = 0;
    scale->unit[0] = '\0';
    // A gain of 0 would turn every count into the offset and lose the reading.
    if (!parseScaleNumber(fields[0].c_str(), &scale->gain) || scale->gain == 0)
        return false;
    if (count >= 1 && !parseScaleNumber(fields[1].c_str(), &scale->offset))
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
    // A row has either seconds or bytes above 0, so a match sets one output and zeroes the other.
    // checkRecordLine tests both to learn whether rotation was asked for.
    static const struct {
        const char *suffix;
        double seconds;
        double bytes;
    } units[] = {
        {"s", 1, 0},        {"min", 60, 0},        {"h", 3600, 0},          {"d", 86400, 0},
        {"B", 0, 1},        {"kB", 0, 1e3},        {"MB", 0, 1e6},          {"GB", 0, 1e9},
        {"KiB", 0, 1024.0}, {"MiB", 0, 1048576.0}, {"GiB", 0, 1073741824.0}};
    // Splits the text after its leading digits and points: 1.5h becomes 1.5 and h, hence 5400
    // seconds. The rest must equal a suffix exactly, case included, so a bare number is refused.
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
        // Must come before the cast, as converting a double beyond the range of the integer type
        // is undefined. *seconds has been written by now, so the outputs mean nothing when the
        // result is false.
        if (size > 1e18 || *seconds > 1e18) // far beyond any recording
            return false;
        *bytes = static_cast<unsigned long long>(size);
        // 1kB is 1000 bytes and is refused, while 1KiB and 2kB pass. The output that does not
        // apply is 0 and cannot satisfy its half of the test.
        return *seconds >= 1 || *bytes >= 1024; // a file per second, or per KiB, at least
    }
    return false;
}

// An IPv4 address in dotted decimal: four numbers 0 to 255.
bool isIpv4Address(const std::string &text)
{
    size_t start = 0;
    for (int part = 0; part < 4; part++) {
        size_t dot = text.find('.', start);
        // A dot must follow each of the first three numbers and none may follow the fourth: 1.2.3
        // fails at its third number, 1.2.3.4.5 at its fourth.
        if ((part < 3) != (dot != std::string::npos))
            return false;
        std::string number = text.substr(start, dot == std::string::npos ? dot : dot - start);
        int value = 0;
        // The length limit refuses numbers padded with zeros, such as 0001, which the bound of 255
        // would not.
        if (number.size() > 3 || !parseDigits(number.c_str(), 10, 255, &value))
            return false;
        // After the fourth number dot is npos and this wraps to 0, but the loop ends there and
        // start is not used again.
        start = dot + 1;
    }
    return true;
}

// [ADDRESS:]PORT: loopback unless an address is given, so that the counts are not served to
// the network by accident.
bool parseListenAddress(const char *text, RecordOptions *options)
{
    const char *colon = strrchr(text, ':');
    std::string address =
        colon != nullptr ? std::string(text, static_cast<size_t>(colon - text)) : "127.0.0.1";
    const char *port = colon != nullptr ? colon + 1 : text;
    if (!isIpv4Address(address) || !parseDigits(port, 10, 65535, &options->metricsPort))
        return false;
    snprintf(options->metricsAddress, sizeof options->metricsAddress, "%s", address.c_str());
    // Set last, so metrics stays as it was when the address or the port is refused, even though
    // metricsPort may have been written.
    options->metrics = true;
    return true;
}

// What each option's value sets. A value that does not parse is refused with the option's
// `takes` words; a take that says more writes its own problem.

bool takeSerial(RecordOptions *options, const char *value, std::string *)
{
    options->serial = value;
    return true;
}

bool takeAnalog(RecordOptions *options, const char *value, std::string *)
{
    return parseChannels(value, &options->analogMask);
}

bool takePorts(RecordOptions *options, const char *value, std::string *)
{
    return parsePorts(value, &options->portMask);
}

// Both limits are allowed. The number is stored before it is tested, so options->rate can hold a
// refused value when this returns false.
bool takeRate(RecordOptions *options, const char *value, std::string *)
{
    return parseDecimal(value, &options->rate) && options->rate >= KESTROVA_SCAN_RATE_MIN &&
           options->rate <= KESTROVA_SCAN_RATE_MAX;
}

bool takeDuration(RecordOptions *options, const char *value, std::string *)
{
    return parseDecimal(value, &options->duration) && options->duration > 0 &&
           options->duration <= MAX_DURATION_S;
}

bool takeScans(RecordOptions *options, const char *value, std::string *)
{
    // parseDigits fills an int, hence the limit of INT_MAX, which the option's words give as
    // 2147483647. 0 is refused because checkRecordLine reads it as not given.
    int scans = 0;
    if (!parseDigits(value, 10, INT_MAX, &scans) || scans < 1)
        return false;
    options->scans = scans;
    return true;
}

// Serves --output and -o alike. Their rows carry no `takes` words, so the problem is written here.
bool takeOutput(RecordOptions *options, const char *value, std::string *problem)
{
    if (*value == '\0') {
        *problem = "needs a file name";
        return false;
    }
    // Keeps the pointer and copies nothing, so the argument's text must live as long as the
    // options. The same goes for --user and --tls-ca.
    options->output = value;
    return true;
}

bool takeFormat(RecordOptions *options, const char *value, std::string *problem)
{
    options->format = outputByName(value);
    // The list of names comes from the output modules, so the message follows when a format is
    // added.
    if (options->format == nullptr)
        *problem = "takes " + outputNames() + ", not " + quoted(value);
    return options->format != nullptr;
}

bool takeVref(RecordOptions *options, const char *value, std::string *)
{
    return parseDecimal(value, &options->vref) && options->vref > 0 && options->vref <= MAX_VREF;
}

bool takeScale(RecordOptions *options, const char *value, std::string *problem)
{
    ScaleOption scale;
    if (!parseScale(value, &scale))
        return false;
    // Refusing a repeated channel also keeps scaleCount at 8 or less, since parseScale accepts
    // just channels 0 to 7. The append below relies on that.
    for (int k = 0; k < options->scaleCount; k++) {
        if (options->scales[k].channel == scale.channel) {
            *problem = "names channel " + std::to_string(scale.channel) + " twice";
            return false;
        }
    }
    options->scales[options->scaleCount++] = scale; // one per channel: there is room
    return true;
}

bool takeRotation(RecordOptions *options, const char *value, std::string *)
{
    return parseRotation(value, &options->rotateSeconds, &options->rotateBytes);
}

bool takeQueue(RecordOptions *options, const char *value, std::string *)
{
    int points = 0;
    // 0 points is refused, as checkRecordLine takes a count above 0 as the sign that --queue was
    // given.
    if (!parseDigits(value, 10, MAX_QUEUE_POINTS, &points) || points < 1)
        return false;
    options->queuePoints = points;
    return true;
}

bool takeUser(RecordOptions *options, const char *value, std::string *)
{
    options->user = value; // the URL output checks it, with the password (checkRecordLine)
    return true;
}

bool takeTlsCa(RecordOptions *options, const char *value, std::string *)
{
    options->tlsCa = value; // the URL output checks it (checkRecordLine)
    return true;
}

bool takeMetrics(RecordOptions *options, const char *value, std::string *)
{
    return parseListenAddress(value, options);
}

// The options of `kestrova record`, in the order of its help. An option is one row here
// (and its words in recordUsage).
// clang-format off
const CommandOption<RecordOptions> recordOptions[] = {
    valueOption("--serial", takeSerial, nullptr,
                {"--serial SERIAL",
                 "the board with this serial number (default: the first)"}),
    valueOption("--analog", takeAnalog, "channels 0 to 7 like 0-7, 0,2,5 or none",
                {"--analog CHANNELS",
                 "analog channels 0 to 7: 0-7 (the default), 0,2,5, 0-2,6 or none"}),
    valueOption("--ports", takePorts, "letters A to D, each once, like AB, or none",
                {"--ports PORTS",
                 "digital ports, letters A to D: AB or A,B (default: none)"}),
    valueOption("--rate", takeRate, "scans per second from 0.1 to 10000",
                {"--rate HZ",
                 "scans per second, 0.1 to 10000"}),
    valueOption("--duration", takeDuration, "seconds above 0 (at most 1000000000)",
                {"--duration SECONDS",
                 "the slots due in the first SECONDS (at most 1000000000)"}),
    valueOption("--scans", takeScans, "a count from 1 to 2147483647",
                {"--scans N",
                 "N scans written (1 to 2147483647)"}),
    valueOption("--output", takeOutput, nullptr,
                {"--output FILE, -o FILE",
                 "the file, - for standard output (the default), or\n"
                 "influx://HOST[:PORT]/DATABASE: InfluxDB 1.x's HTTP /write (port 8086),\n"
                 "or mqtt://HOST[:PORT]/TOPIC: a message of QoS 1 per block of scans to\n"
                 "an MQTT broker (port 1883; mqtts:// with TLS, port 8883)"}),
    valueOption("-o", takeOutput, nullptr, {nullptr, nullptr}),
    valueOption("--format", takeFormat, nullptr,
                {"--format FORMAT",
                 "csv, jsonl, lp (InfluxDB line protocol), sr (sigrok session,\n"
                 "whole hertz rates only) or h5 (HDF5, to a file); default: from\n"
                 "FILE's extension, csv for standard output"}),
    valueOption("--vref", takeVref, "volts above 0 (at most 1000)",
                {"--vref VOLTS",
                 "analog values in volts, raw x VOLTS / 256 (default: raw 0-255)"}),
    valueOption("--scale", takeScale,
                "CH=GAIN[,OFFSET[,UNIT]] like 0=0.0195,0,V (channel 0 to 7, gain not 0)",
                {"--scale CH=GAIN[,OFFSET[,UNIT]]",
                 "channel CH's values as raw x GAIN + OFFSET in UNIT\n"
                 "(e.g. 0=0.0195,0,V); repeatable, one per channel; over --vref"}),
    flagOption("--port-bits", &RecordOptions::portBits,
               {"--port-bits",
                "CSV and JSON Lines: a column per port bit, port_a0 .. port_a7"}),
    valueOption("--rotate", takeRotation,
                "a duration like 30s, 10min, 1h or 1d, or a size like 100MB or 1GiB (at least "
                "1 s or 1 KiB)",
                {"--rotate DURATION|SIZE",
                 "a new file per DURATION (30s, 10min, 1h, 1d) or once one\n"
                 "holds SIZE (100MB, 1GiB), named FILE-0001.EXT, FILE-0002.EXT, ..."}),
    flagOption("--reconnect", &RecordOptions::reconnect,
               {"--reconnect",
                "go on after the board is lost, from when it is back"}),
    flagOption("--timing", &RecordOptions::timing,
               {"--timing",
                "CSV: a last column end_s, when each scan's last transfer ended;\n"
                "and a line of timing statistics after the summary"}),
    flagOption("--quiet", &RecordOptions::quiet,
               {"--quiet",
                "no progress line (stderr shows one when it is a terminal)"}),
    valueOption("--queue", takeQueue, "a number of points from 1 to 10000000",
                {"--queue POINTS",
                 "influx://, mqtt://: points kept while the server is away, sent when\n"
                 "it is back (default 100000, at most 10000000); beyond them points\n"
                 "are lost"}),
    valueOption("--user", takeUser, nullptr,
                {"--user NAME",
                 "influx://, mqtt://: log in as NAME, with the password in the\n"
                 "environment: KESTROVA_INFLUX_PASSWORD, KESTROVA_MQTT_PASSWORD"}),
    valueOption("--tls-ca", takeTlsCa, nullptr,
                {"--tls-ca FILE",
                 "mqtts://: trust the broker's certificate if FILE's certificates (PEM)\n"
                 "sign it (default: the system's); its name must be the URL's HOST"}),
    valueOption("--metrics", takeMetrics,
                "PORT or ADDRESS:PORT, an IPv4 address and a port 0 to 65535, like 9464 or "
                "0.0.0.0:9464",
                {"--metrics [ADDRESS:]PORT",
                 "serve the counts on http://ADDRESS:PORT/metrics for\n"
                 "Prometheus; ADDRESS 127.0.0.1 unless given (0.0.0.0: every\n"
                 "address), PORT 0 a free one; the URL is the first line on stderr"}),
};
// clang-format on

const int HELP_COLUMN = 22;

// Lets a check store its message and return false in a single statement.
bool fail(std::string *problem, const std::string &text)
{
    *problem = text;
    return false;
}

// What no single option decides: the options that must be there, those that exclude each
// other, the output to a server and what it allows, and the format when --format is not
// given.
bool checkRecordLine(RecordOptions *options, std::string *problem)
{
    // 0 stands for a missing option, which is unambiguous because takeRate accepts nothing below
    // KESTROVA_SCAN_RATE_MIN.
    if (options->rate == 0)
        return fail(problem, "missing --rate HZ");
    // Giving neither is allowed: the recording then runs until it is interrupted.
    if (options->duration > 0 && options->scans > 0)
        return fail(problem, "--duration and --scans exclude each other");
    if (options->analogMask == 0 && options->portMask == 0)
        return fail(problem, "nothing to record: --analog none and no --ports");
    const bool toStandardOutput = strcmp(options->output, "-") == 0;
    const bool url = isUrl(options->output);
    const std::string urlForms = "influx://HOST[:PORT]/DATABASE, mqtt://HOST[:PORT]/TOPIC or "
                                 "mqtts://HOST[:PORT]/TOPIC";
    if (url) {
        const OutputModule *sender = outputByScheme(options->output);
        if (sender == nullptr)
            return fail(problem, "cannot send to " + quoted(options->output) +
                                     ": the URLs taken are " + urlForms);
        // With a URL, --format names the form of the data sent, not the output itself. Its name
        // has to be saved before options->format is replaced by the sender below, or the choice
        // would be lost.
        if (options->format != nullptr)
            options->payload = options->format->name;
        // The sender judges the URL together with the user, the payload and the certificate file,
        // which is why takeUser and takeTlsCa accept any text. An empty string means no objection.
        std::string refusal =
            sender->refusal(options->output, {options->user, options->payload, options->tlsCa});
        if (!refusal.empty())
            return fail(problem, refusal);
        // From here on the checks of the package and the flags apply to the sender, not to the
        // format named on the command line.
        options->format = sender;
    } else if (options->queuePoints > 0 || options->user != nullptr || options->tlsCa != nullptr) {
        // Picks an option that was really given, so that the message names one the user can find
        // on the line. --queue is what remains when the other two are absent.
        const char *option = options->user != nullptr    ? "--user"
                             : options->tlsCa != nullptr ? "--tls-ca"
                                                         : "--queue";
        return fail(problem, std::string(option) + " is for an output to a server: -o " + urlForms);
    }
    // Reached without a format just for a file or standard output, as the URL branch has set one.
    // Standard output has no extension to go by and takes the first entry of outputModules, so the
    // order of that array matters.
    if (options->format == nullptr) {
        options->format = toStandardOutput ? outputModules[0] : outputByExtension(options->output);
        if (options->format == nullptr)
            return fail(problem, "cannot tell the format from the name " + quoted(options->output) +
                                     ": end it in " + outputExtensions() + ", or give --format");
    }
    // A format can be known by name and still be left out of the build; it is refused here, before
    // any recording starts.
    if (options->format->missingPackage != nullptr)
        return fail(problem, std::string(options->format->name) + " (" +
                                 options->format->description +
                                 ") is not in this build of "
                                 "kestrova: build it with the Debian package " +
                                 options->format->missingPackage + " installed");
    if ((options->format->flags & OUTPUT_FILE_ONLY) != 0 && toStandardOutput)
        return fail(problem, std::string("--format ") + options->format->name +
                                 " needs -o FILE, not standard output");
    // 100 equals its floor and passes, 0.5 has a floor of 0 and is refused.
    if ((options->format->flags & OUTPUT_WHOLE_RATES) != 0 && options->rate != floor(options->rate))
        return fail(problem, std::string("a ") + options->format->description +
                                 " takes a whole number of scans per second, not --rate " +
                                 rateText(options->rate));
    // Rotation numbers its files after the output's name, which neither a URL nor standard output
    // can offer.
    if ((options->rotateSeconds > 0 || options->rotateBytes > 0) && (toStandardOutput || url))
        return fail(problem, std::string("--rotate needs -o FILE, not ") +
                                 (url ? "a URL" : "standard output"));
    // Checked here and not in takeScale, because --scale may stand before --analog on the line and
    // the mask is not settled until the options have been read.
    for (int k = 0; k < options->scaleCount; k++)
        if ((options->analogMask & (1u << options->scales[k].channel)) == 0)
            return fail(problem, "--scale names channel " +
                                     std::to_string(options->scales[k].channel) +
                                     ", which --analog leaves out");
    return true;
}

// Parsing and help both get their syntax here, so an option added to the table is accepted and
// described at once.
CommandSyntax<RecordOptions> recordSyntax()
{
    CommandSyntax<RecordOptions> syntax = syntaxOf("record", recordOptions);
    syntax.checkLine = checkRecordLine;
    return syntax;
}

} // namespace

bool parseRecordOptions(int argc, char **argv, RecordOptions *options, std::string *error)
{
    return readCommandLine(recordSyntax(), argc, argv, options, error);
}

void printRecordHelp()
{
    printf("usage: %s\n%s%s%s", recordUsage, recordIntro,
           optionHelp(recordSyntax(), HELP_COLUMN).c_str(), recordOutro);
}

// recordOutro quotes this wording, so the two have to change together.
std::string deliveryText(const Delivery &delivery)
{
    return "sent " + std::to_string(delivery.sent) + " points, queued " +
           std::to_string(delivery.mostQueued) + ", lost " + std::to_string(delivery.lost);
}

std::string rateText(double rate)
{
    char text[32];
    // Ten significant digits hide the binary rounding of a rate, and %g drops trailing zeros: 0.1
    // and 1000 print just so.
    snprintf(text, sizeof text, "%.10g", rate);
    return text;
}

std::string summaryLine(const RecordCounts &counts, double askedRate)
{
    char line[256];
    snprintf(line, sizeof line,
             "recorded %lld scans in %.2f s at %.1f Hz (asked %s Hz): %lld skipped, "
             "%lld dropped, %lld gaps",
             counts.scans, counts.seconds, counts.rate, rateText(askedRate).c_str(), counts.skipped,
             counts.dropped, counts.gaps);
    return line;
}

// The widths are fixed so that successive lines keep their columns. done is the finished fraction,
// and a negative one leaves out the bar and the percentage.
std::string progressLine(const RecordCounts &counts, double done)
{
    char line[160];
    snprintf(line, sizeof line, "%8.1f s %10lld scans %9.1f Hz %8lld skipped %8lld dropped",
             counts.seconds, counts.scans, counts.rate, counts.skipped, counts.dropped);
    std::string text = line;
    if (done >= 0) {
        const int width = 20;
        // Without the limit, a fraction above 1 would make width - filled negative, and the cast
        // to size_t would turn that into a huge length.
        double clamped = done > 1 ? 1 : done;
        // Cut, not rounded, so the bar is full just when done reaches 1. 0.375 gives 7 of 20 marks
        // and 37%.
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
    // Skipped slots alone do not warn; the rate must also fall short by more than 1%. Asked for
    // 1000 Hz, a recording at 995 stays silent and one at 980 warns. An empty string means no
    // warning.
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
    // Division cuts toward zero, so a time before 1970 leaves a negative remainder, and a second
    // is borrowed for it: -1500 ns becomes second -1 and 999999 us, written as
    // 1969-12-31T23:59:59.999999Z.
    if (micros < 0) {
        seconds--;
        micros += 1000000;
    }
    time_t whole = static_cast<time_t>(seconds);
    struct tm utc;
    char date[32] = "";
    // date starts out empty, so a time that gmtime_r cannot convert leaves an empty string to
    // print, not unset memory.
    if (gmtime_r(&whole, &utc) != nullptr)
        strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48];
    snprintf(text, sizeof text, "%s.%06lldZ", date, micros);
    return text;
}

std::string timingLine(const struct kestrova_scan_report &report, long long startUtcNs)
{
    char line[320];
    // The durations are rounded to the nearest microsecond, 1500 ns giving 2 us, while utcText
    // cuts the start time down to whole microseconds.
    snprintf(line, sizeof line,
             "timing: lateness p50 %lld us, p99 %lld us, p99.9 %lld us, max %lld us; scan p50 "
             "%lld us, p99 %lld us; rate error %.1f ppm; started %s",
             microseconds(report.late_p50_ns), microseconds(report.late_p99_ns),
             microseconds(report.late_p999_ns), microseconds(report.late_max_ns),
             microseconds(report.scan_p50_ns), microseconds(report.scan_p99_ns),
             report.rate_error_ppm, utcText(startUtcNs).c_str());
    return line;
}
