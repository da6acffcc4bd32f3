/*
 * Turns command-line words into SimOptions, and control lines into plug and unplug commands.
 * parseSimOptions cuts the words at the first "--" and passes the front part to parseSimSettings,
 * which gathers the settings common to the boards, copies them to each board and then applies the
 * --board overrides. Common options and overrides both go through setField, so a field follows the
 * same rules in either place. Parsers return false on bad input; those with an `error` argument
 * also fill it, the others leave the wording to their caller. After a failure the options may be
 * partly filled.
 */
#include "sim_options.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "sim_bus.h"

namespace {

// 127 - 2 + 1 = 126, shared by the boards and the other devices together.
const int MAX_DEVICES = 126; // device numbers 002..127 fit one bus (7-bit USB addresses)

// How a fault kind takes its value: none (KIND), a number (KIND=N), an errno name.
enum class FaultValue { None, Number, ErrnoName };

// One row is read in both directions: parseFault goes from the name to the fault, faultName from
// the fault back to the name.
struct FaultName {
    Fault fault;
    const char *name;
    FaultValue value;
    // Inclusive, and read only for rows of FaultValue::Number.
    int highest; // of a number
};

// A fault without a row here cannot be given as an option and is shown by faultName as "?".
const FaultName faultNames[] = {
    {Fault::None, "none", FaultValue::None, 0},
    {Fault::StallVendor, "stall-vendor", FaultValue::None, 0},
    {Fault::StallStrings, "stall-strings", FaultValue::None, 0},
    {Fault::NoStrings, "no-strings", FaultValue::None, 0},
    {Fault::NoAnswer, "no-answer", FaultValue::None, 0},
    {Fault::ReplyLength, "reply-length", FaultValue::Number, 64},
    {Fault::StringBLength, "string-blength", FaultValue::Number, 255},
    {Fault::StringType, "string-type", FaultValue::Number, 255},
    {Fault::Errno, "errno", FaultValue::ErrnoName, 0},
    {Fault::NoOpen, "no-open", FaultValue::None, 0},
    {Fault::ReadOnly, "read-only", FaultValue::None, 0},
};

// KIND or KIND=VALUE, split at the first '='.
bool parseFault(const std::string &text, DeviceSettings *device)
{
    // Without a '=' this is npos, and substr(0, npos) below then takes the whole text as the kind.
    size_t equals = text.find('=');
    std::string kind = text.substr(0, equals);
    for (const FaultName &entry : faultNames) {
        bool valueGiven = equals != std::string::npos;
        // A value must be present exactly when the row wants one: both "no-answer=1" and a bare
        // "reply-length" match no row and end at the final return false.
        if (kind != entry.name || (entry.value != FaultValue::None) != valueGiven)
            continue;
        int value = 0;
        if (entry.value == FaultValue::Number &&
            !parseNumber(text.substr(equals + 1), entry.highest, &value))
            return false;
        if (entry.value == FaultValue::ErrnoName) {
            const TransferError *error = transferErrorByOptionName(text.substr(equals + 1));
            if (error == nullptr)
                return false;
            // This is the errno of the running platform, not Linux's number; faultName looks it up
            // again by the same number. A name that the platform's table lacks was refused just
            // above.
            value = error->number;
        }
        // Written only once the value is accepted, so refused text leaves the earlier fault in
        // place. A device has a single fault: a later one replaces it, and a kind without a value
        // resets faultValue to 0.
        device->fault = entry.fault;
        device->faultValue = value;
        return true;
    }
    return false;
}

// 999 is only a first bound. Callers with a lower limit test it themselves, after the count has
// already been stored.
bool parseCount(const std::string &text, int *count) { return parseNumber(text, 999, count); }

const int MAX_DELAY_MS = 60000;

// A 16-bit ID in hex, with or without 0x or 0X: the same syntax as the kestrova tool's IDs
// (leading zeros allowed, no sign, no spaces).
bool parseId(const std::string &text, unsigned *id)
{
    // A bare "0x" leaves no digits and is refused below.
    bool prefixed = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = prefixed ? text.substr(2) : text;
    if (digits.empty())
        return false;
    unsigned value = 0;
    for (char c : digits) {
        // The cast matters because tolower is undefined for a negative char, which a byte above
        // 0x7F can be.
        int digit = tolower(static_cast<unsigned char>(c));
        if (!isxdigit(digit))
            return false;
        // "16c0" grows as 0x1, 0x16, 0x16c, 0x16c0; the letter c counts as 'c' - 'a' + 10 = 12.
        value = value * 16 + static_cast<unsigned>(isdigit(digit) ? digit - '0' : digit - 'a' + 10);
        // Tested after each digit, so the value is at most 0xFFFF before the next multiplication
        // and cannot wrap, however long the text is. Leading zeros still pass.
        if (value > 0xFFFF)
            return false;
    }
    *id = value;
    return true;
}

// A decimal number with an optional fraction (2, 0.5), above 0 and at most `highest`.
bool parsePositiveDecimal(const std::string &text, double highest, double *value)
{
    size_t point = text.find('.');
    std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // A point needs digits on both sides, so ".5" and "2." are refused. A second point ends up in
    // the fraction and fails the digit test there. The whole part may have nine digits, leading
    // zeros included.
    if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
        (point != std::string::npos &&
         (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string::npos)) ||
        whole.size() > 9)
        return false;
    double result = 0;
    for (char digit : whole)
        result = result * 10 + (digit - '0');
    // Each fraction digit weighs a tenth of the one before: 0.25 is 2 * 0.1 + 5 * 0.01.
    double scale = 0.1;
    for (char digit : fraction) {
        result += (digit - '0') * scale;
        scale /= 10;
    }
    // Zero can be written in many ways ("0", "0.00"), so it is refused by its value rather than by
    // its text.
    if (result <= 0 || result > highest)
        return false;
    *value = result;
    return true;
}

// The parts of text between colons.
std::vector<std::string> colonParts(const std::string &text)
{
    // Empty parts are kept, so "sine::1" gives "sine", "" and "1". Even an empty text gives one
    // part, which is why callers may read parts[0] without a size check.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos)
            return parts;
        start = colon + 1;
    }
}

const double MAX_PERIOD_S = 86400;
const double MAX_COUNTER_HZ = 1000000;

// K=SHAPE for --analog (K a channel 0-7) or P=counter:HZ for --input (P a port A-D).
bool setSignal(DeviceSettings *device, const std::string &field, const std::string &value,
               std::string *error)
{
    // Only the first '=' separates the input from its shape. Without one the shape stays empty,
    // and the branches below refuse the value.
    size_t equals = value.find('=');
    std::string input = value.substr(0, equals);
    std::string shape = equals == std::string::npos ? "" : value.substr(equals + 1);
    if (field == "analog") {
        int channel = 0;
        if (equals == std::string::npos ||
            !parseNumber(input, BOARD_ANALOG_CHANNELS - 1, &channel)) {
            *error = "analog wants K=SHAPE with K a channel from 0 to 7, not '" +
                     escapeText(value) + "'";
            return false;
        }
        // parseSignalShape writes the signal only on success, so a bad shape leaves the channel as
        // it was. Its message is then prefixed with the channel number.
        if (!parseSignalShape(shape, &device->analogSignals[channel], error)) {
            *error = "analog " + std::to_string(channel) + ": " + *error;
            return false;
        }
        return true;
    }
    // Both cases of the letter are accepted. The size test comes first, so input[0] is not read
    // from an empty name.
    bool portNamed = input.size() == 1 && toupper(static_cast<unsigned char>(input[0])) >= 'A' &&
                     toupper(static_cast<unsigned char>(input[0])) <= 'D';
    if (equals == std::string::npos || !portNamed) {
        *error =
            "input wants P=counter:HZ with P a port from A to D, not '" + escapeText(value) + "'";
        return false;
    }
    std::vector<std::string> parts = colonParts(shape);
    // Zeroed first, so that the fields a counter does not set have a defined value.
    BoardSignal counter = {};
    counter.kind = SIGNAL_COUNTER;
    if (parts.size() != 2 || parts[0] != "counter" ||
        !parsePositiveDecimal(parts[1], MAX_COUNTER_HZ, &counter.rate)) {
        *error = "input " + input + ": bad signal '" + escapeText(shape) +
                 "' (want counter:HZ, HZ above 0 and at most 1000000)";
        return false;
    }
    // The letter gives the array index: 'c' becomes 'C' - 'A' = 2. The range test above keeps it
    // within 0 to 3.
    device->portSignals[toupper(static_cast<unsigned char>(input[0])) - 'A'] = counter;
    return true;
}

// Sets one field of a device; the value "-" for serial removes the serial string.
bool setField(DeviceSettings *device, const std::string &field, const std::string &value,
              std::string *error)
{
    // Branches that only clear `ok` share the message at the end; setSignal writes its own, so its
    // result is returned directly.
    bool ok = true;
    if (field == "manufacturer")
        device->manufacturer = value;
    else if (field == "product")
        device->product = value;
    else if (field == "serial")
        device->serial = value == "-" ? std::nullopt : std::optional<std::string>(value);
    else if (field == "vid")
        ok = parseId(value, &device->vid);
    else if (field == "pid")
        ok = parseId(value, &device->pid);
    else if (field == "fault")
        ok = parseFault(value, device);
    else if (field == "delay")
        ok = parseNumber(value, MAX_DELAY_MS, &device->delayMs);
    else if (field == "analog" || field == "input")
        return setSignal(device, field, value, error);
    else if (field == "stall-request" || field == "no-answer-request") {
        // Codes are appended, not replaced: a --board override adds to the codes that the common
        // options gave. parseCount lets 999 through, hence the extra test against 255, the highest
        // value of a one-byte request code.
        int code = 0;
        ok = parseCount(value, &code) && code <= 255;
        if (ok)
            (field == "stall-request" ? device->stalledRequests : device->unansweredRequests)
                .push_back(code);
    } else {
        *error = "unknown board field '" + escapeText(field) + "'";
        return false;
    }
    if (!ok)
        *error = "bad value '" + escapeText(value) + "' for " + field;
    return ok;
}

// One --board K:FIELD=VALUE[,FIELD=VALUE...] option, split into its board and assignments.
struct Override {
    // Counted from 1, as the user writes it. The fields keep their written order, so the last
    // assignment to the same field wins.
    int board;
    std::vector<std::pair<std::string, std::string>> fields;
};

bool parseOverride(const std::string &text, Override *override, std::string *error)
{
    // Only the first colon ends the board number; later ones belong to values, as in
    // "1:analog=0=sine:2:10:200".
    size_t colon = text.find(':');
    if (colon == std::string::npos || !parseCount(text.substr(0, colon), &override->board) ||
        override->board < 1) {
        *error = "--board wants K:FIELD=VALUE[,FIELD=VALUE...] with K from 1, not '" +
                 escapeText(text) + "'";
        return false;
    }
    std::string rest = text.substr(colon + 1);
    size_t start = 0;
    // The <= lets an empty rest through once, so "2:" and a trailing comma are reported as an
    // assignment without '=' instead of being accepted silently.
    while (start <= rest.size()) {
        size_t comma = rest.find(',', start);
        // A comma ends the assignment wherever it stands, so a value given through --board cannot
        // contain one.
        std::string assignment =
            rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t equals = assignment.find('=');
        if (equals == std::string::npos) {
            *error = "--board: '" + escapeText(assignment) + "' is not FIELD=VALUE";
            return false;
        }
        // Splitting at the first '=' leaves "0=sine:2:10:200" whole as the value of analog, for
        // setSignal to split again.
        override->fields.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

} // namespace

// Gives the fault in the form parseFault reads, such as "reply-length=8" or "errno=EIO".
std::string faultName(const DeviceSettings &settings)
{
    for (const FaultName &entry : faultNames) {
        if (entry.fault != settings.fault)
            continue;
        if (entry.value == FaultValue::Number)
            return std::string(entry.name) + "=" + std::to_string(settings.faultValue);
        const TransferError *error = entry.value == FaultValue::ErrnoName
                                         ? transferErrorByNumber(settings.faultValue)
                                         : nullptr;
        // The stall and the time-out have no option name; with such a number the result is "errno"
        // alone.
        if (error != nullptr && error->optionName != nullptr)
            return std::string(entry.name) + "=" + error->optionName;
        return entry.name;
    }
    return "?";
}

bool parseSimOptions(const std::vector<std::string> &args, SimOptions *options, std::string *error)
{
    // The first "--" counts even where an option expects its value: "--product -- ls" fails
    // because --product needs a value. Any later "--" is passed on to the command.
    auto separator = std::find(args.begin(), args.end(), "--");
    if (!parseSimSettings(std::vector<std::string>(args.begin(), separator), options, error))
        return false;
    // The order of the tests keeps separator + 1 from stepping past the end when there is no
    // separator.
    if (separator == args.end() || separator + 1 == args.end()) {
        *error = "no command given (kestrova-sim [OPTIONS] -- COMMAND [ARGS...])";
        return false;
    }
    options->command.assign(separator + 1, args.end());
    return true;
}

// Works in two passes. The first reads every option and only collects the --board overrides; the
// second builds the boards and applies them. So "--board 2:vid=1234" may stand before "--boards
// 3".
bool parseSimSettings(const std::vector<std::string> &args, SimOptions *options, std::string *error)
{
    int boards = 1;
    DeviceSettings common;
    bool serialGiven = false; // otherwise serials are numbered per board
    std::vector<Override> overrides;

    for (size_t i = 0; i < args.size(); i++) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        size_t equals = name.find('=');
        // Only the first '=' splits, so "--product=a=b" gives the value "a=b". A value given this
        // way may be empty.
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            inlineValue = true;
        }
        // Each option takes a value. A new one must be listed here and also be handled below, by a
        // branch of its own or as a field of setField.
        static const char *const withValue[] = {"--boards",
                                                "--manufacturer",
                                                "--product",
                                                "--serial",
                                                "--vid",
                                                "--pid",
                                                "--board",
                                                "--others",
                                                "--fault",
                                                "--stall-request",
                                                "--no-answer-request",
                                                "--delay",
                                                "--log",
                                                "--counts",
                                                "--control",
                                                "--analog",
                                                "--input"};
        bool known = false;
        for (const char *option : withValue)
            known = known || name == option;
        if (!known) {
            *error = "unknown option '" + escapeText(args[i]) + "'";
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                *error = name + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, even if it begins with dashes, and
            // the loop then skips it.
            value = args[++i];
        }

        bool ok = true;
        if (name == "--boards")
            ok = parseCount(value, &boards) && boards <= MAX_DEVICES;
        else if (name == "--others")
            ok = parseCount(value, &options->others) && options->others <= MAX_DEVICES;
        else if (name == "--log" || name == "--counts" || name == "--control") {
            if (value.empty()) {
                *error = name + " needs a file name";
                return false;
            }
            std::string &path = name == "--log"      ? options->logPath
                                : name == "--counts" ? options->countsPath
                                                     : options->controlPath;
            path = value;
        } else if (name == "--board") {
            Override override;
            if (!parseOverride(value, &override, error))
                return false;
            // Kept for later, since the number of boards and the common settings are final only
            // after the last option.
            overrides.push_back(override);
            continue;
        } else {
            // Without its dashes the option name is the field name that --board uses: "--vid"
            // becomes "vid".
            std::string field = name.substr(2);
            if (!setField(&common, field, value, error))
                return false;
            // "--serial -" counts as given too, so the boards then stay without a serial instead
            // of being numbered.
            serialGiven = serialGiven || field == "serial";
            continue;
        }
        if (!ok) {
            *error = "bad value '" + escapeText(value) + "' for " + name;
            return false;
        }
    }
    // The tests above check each count alone; 100 boards and 27 others pass them but make 127
    // devices.
    if (boards + options->others > MAX_DEVICES) {
        *error = "at most " + std::to_string(MAX_DEVICES) + " devices in all";
        return false;
    }
    // Every board starts as its own copy of the common settings, so an override changes one board
    // only.
    options->boards.assign(static_cast<size_t>(boards), common);
    // Numbering comes before the overrides, so "--board 2:serial=X" replaces KD-0002 while the
    // other boards keep their numbers.
    for (int board = 0; board < boards && !serialGiven; board++) {
        char serial[16];
        snprintf(serial, sizeof serial, "KD-%04d", board + 1);
        options->boards[static_cast<size_t>(board)].serial = std::string(serial);
    }
    // Applied in command-line order, so a later override of the same board and field wins. With
    // --boards 0 any override is refused.
    for (const Override &override : overrides) {
        if (override.board > boards) {
            *error = "--board " + std::to_string(override.board) + ": there are only " +
                     std::to_string(boards) + " boards";
            return false;
        }
        for (const auto &field : override.fields)
            if (!setField(&options->boards[static_cast<size_t>(override.board - 1)], field.first,
                          field.second, error))
                return false;
    }
    return true;
}

// The signal is written only when the whole text is valid; on failure the caller's signal stays
// unchanged.
bool parseSignalShape(const std::string &text, BoardSignal *signal, std::string *error)
{
    struct ShapeName {
        const char *name;
        int kind;
        bool periodic; // PERIOD before LOW:HIGH
    };
    static const ShapeName shapes[] = {
        {"sine", SIGNAL_SINE, true},
        {"square", SIGNAL_SQUARE, true},
        {"ramp", SIGNAL_RAMP, true},
        {"noise", SIGNAL_NOISE, false},
    };
    std::vector<std::string> parts = colonParts(text);
    BoardSignal result = {};
    bool ok = false;
    if (parts[0] == "const") {
        result.kind = SIGNAL_CONST;
        ok = parts.size() == 2 && parseNumber(parts[1], 255, &result.low);
        // A constant is stored as a range of equal ends.
        result.high = result.low;
    }
    for (const ShapeName &shape : shapes) {
        if (parts[0] != shape.name)
            continue;
        result.kind = shape.kind;
        // In "sine:2:10:200" the period is part 1 and LOW part 2; in "noise:10:200:7" LOW is part
        // 1 and the seed part 3.
        size_t first = shape.periodic ? 2 : 1; // where LOW is
        size_t count = parts.size();
        int seed = 0;
        // The number of parts is tested before any of them is read, which keeps parts[first + 1]
        // within the vector. Noise without a seed gets seed 0.
        ok = (shape.periodic
                  ? count == 4 && parsePositiveDecimal(parts[1], MAX_PERIOD_S, &result.period)
                  : count == 3 || (count == 4 && parseNumber(parts[3], 999999999, &seed))) &&
             parseNumber(parts[first], 255, &result.low) &&
             parseNumber(parts[first + 1], 255, &result.high);
        result.seed = static_cast<unsigned>(seed);
        // Equal ends are allowed. Returning here keeps this message from being overwritten by the
        // general one below.
        if (ok && result.low > result.high) {
            *error = "LOW above HIGH in '" + escapeText(text) + "'";
            return false;
        }
    }
    if (!ok) {
        *error = "bad signal '" + escapeText(text) +
                 "' (want const:V, sine:PERIOD:LOW:HIGH, square:PERIOD:LOW:HIGH, "
                 "ramp:PERIOD:LOW:HIGH or noise:LOW:HIGH[:SEED]; values 0-255)";
        return false;
    }
    *signal = result;
    return true;
}

// Takes plain digits up to and including `highest`: "007" is 7, while "", "+7" and " 7" are
// refused. `number` is written only on success.
bool parseNumber(const std::string &text, int highest, int *number)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long value = 0;
    for (char digit : text) {
        value = value * 10 + (digit - '0');
        if (value > highest)
            return false;
    }
    *number = static_cast<int>(value);
    return true;
}

bool parseHotPlugLine(const std::string &line, HotPlugCommand *command, std::string *error)
{
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    int board = 0;
    // The test for a missing space must come before the substr: npos + 1 wraps to 0 and would pass
    // the whole line as the number. Exactly one space is accepted, and the line must come without
    // its newline, since parseCount takes digits only. K is not compared with the number of boards
    // here.
    if ((verb != "plug" && verb != "unplug") || space == std::string::npos ||
        !parseCount(line.substr(space + 1), &board) || board < 1) {
        *error =
            "bad control line '" + escapeText(line) + "' (want 'unplug K' or 'plug K', K from 1)";
        return false;
    }
    command->plug = verb == "plug";
    command->board = board;
    return true;
}

// Makes user text fit on one line of a message in printable ASCII: a newline becomes \x0a, and a
// quote or backslash gets a backslash in front.
std::string escapeText(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        // As unsigned, a byte such as 0xC3 prints as \xc3; a negative char would be widened and
        // print as ffffffc3.
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte == '\\' || byte == '"') {
            escaped += '\\';
            escaped += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            char code[8];
            snprintf(code, sizeof code, "\\x%02x", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}
