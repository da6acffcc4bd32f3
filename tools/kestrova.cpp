// kestrova: the command-line host for a Kestrova32 DAQ board.
//
// `kestrova list` runs the device search in listing mode (every matching device on stdout,
// every device that cannot be opened or queried as a warning on stderr); every other
// subcommand is one of the library's fourteen operations, called through the shared library
// exactly as any host program calls it. A command line that does not parse is refused with
// one line on stderr and status 2 before anything touches the USB.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <optional>

#include "KestrovaDAQ.h"
#include "opendevice.h"
#include "platform_help.h"

namespace {

const int EXIT_USAGE = 2;
const long ARGUMENT_MAX = 0xFFFF; // a setup-packet field; only 16 bits reach the board

struct Operation {
    const char *name;
    const char *library;       // the function's name in the library
    int arity;                 // 1 or 2
    const char *parameters[2]; // names shown in usage lines
    int (KESTROVA_CALL *one)(int);
    int (KESTROVA_CALL *two)(int, int);
    const char *summary;
};

// What each argument means is the board firmware's; the names say how the board uses them.
const Operation operations[] = {
    {"avr", "avr", 1, {"VALUE", nullptr}, avr, nullptr,
     "Check that the board is there (open and close it, send nothing); prints VALUE."},
    {"read-analog", "read_analog", 1, {"CHANNEL", nullptr}, read_analog, nullptr,
     "Read analog input CHANNEL."},
    {"on-off-all-port", "on_off_all_port", 2, {"PORT", "VALUE"}, nullptr, on_off_all_port,
     "Set all eight bits of port PORT (0-3 for A-D) to VALUE."},
    {"on-off-bit-porta", "on_off_bit_porta", 2, {"BIT", "STATE"}, nullptr, on_off_bit_porta,
     "Switch bit BIT of port A off (STATE 0) or on (any other STATE)."},
    {"on-off-bit-portb", "on_off_bit_portb", 2, {"BIT", "STATE"}, nullptr, on_off_bit_portb,
     "Switch bit BIT of port B off (STATE 0) or on (any other STATE)."},
    {"on-off-bit-portc", "on_off_bit_portc", 2, {"BIT", "STATE"}, nullptr, on_off_bit_portc,
     "Switch bit BIT of port C off (STATE 0) or on (any other STATE)."},
    {"on-off-bit-portd", "on_off_bit_portd", 2, {"BIT", "STATE"}, nullptr, on_off_bit_portd,
     "Switch bit BIT of port D off (STATE 0) or on (any other STATE)."},
    {"read-bit-porta", "read_bit_porta", 1, {"BIT", nullptr}, read_bit_porta, nullptr,
     "Read bit BIT of port A."},
    {"read-bit-portb", "read_bit_portb", 1, {"BIT", nullptr}, read_bit_portb, nullptr,
     "Read bit BIT of port B."},
    {"read-bit-portc", "read_bit_portc", 1, {"BIT", nullptr}, read_bit_portc, nullptr,
     "Read bit BIT of port C."},
    {"read-bit-portd", "read_bit_portd", 1, {"BIT", nullptr}, read_bit_portd, nullptr,
     "Read bit BIT of port D."},
    {"read-all-port", "read_all_port", 1, {"PORT", nullptr}, read_all_port, nullptr,
     "Read all eight bits of port PORT (0-3 for A-D)."},
    {"write-eeprom", "write_eeprom", 2, {"ADDRESS", "VALUE"}, nullptr, write_eeprom,
     "Write the byte VALUE to EEPROM address ADDRESS."},
    {"read-eeprom", "read_eeprom", 1, {"ADDRESS", nullptr}, read_eeprom, nullptr,
     "Read the byte at EEPROM address ADDRESS."},
};

const char listUsage[] = "kestrova list [--vid HEX] [--pid HEX] [--vendor PATTERN] "
                         "[--product PATTERN] [--serial PATTERN] [--all]";

const char listHelp[] =
    "List the matching USB devices, one line each; devices that cannot be opened or\n"
    "queried get a warning on stderr. By default only the board is listed: IDs 16c0:05dc,\n"
    "vendor \"Kestrova USB\", product \"Kestrova32 DAQ\", any serial number.\n"
    "  --vid HEX, --pid HEX   vendor and product ID, 0 to ffff (0 accepts any)\n"
    "  --vendor, --product, --serial PATTERN\n"
    "                         shell-style patterns (* ? [set] [^set] \\x) on the strings\n"
    "  --all                  drop the default filters; options given as well still apply\n";

const char argumentHelp[] =
    "Arguments are 16-bit values: 0 to 65535, decimal or hex with 0x (0x1f).\n"
    "The result is byte 0 of the board's reply, -128 to 127 (avr prints its argument);\n"
    "--hex prints it as the byte the board sent (0xc8 for -56).\n"
    "Without the board, the call prints the library's not-found line (nothing for avr and\n"
    "read-analog) and kestrova exits with status 1.\n";

// The one line a refused command line gets.
__attribute__((format(printf, 1, 2))) void usageError(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs("kestrova: ", stderr);
    vfprintf(stderr, format, arguments);
    fputs(" (see kestrova --help)\n", stderr);
    va_end(arguments);
}

void printUsageLine(const Operation &operation)
{
    printf("kestrova %s [--hex] %s", operation.name, operation.parameters[0]);
    if (operation.arity == 2)
        printf(" %s", operation.parameters[1]);
    putchar('\n');
}

void printOverview()
{
    printf("usage: kestrova [--help] SUBCOMMAND [ARGUMENTS]\n"
           "       kestrova help SUBCOMMAND\n\n"
           "Drives a Kestrova32 DAQ board through the KestrovaDAQ library.\n\n"
           "  %s\n",
           listUsage);
    for (const Operation &operation : operations) {
        fputs("  ", stdout);
        printUsageLine(operation);
    }
    printf("\n%s\nExit status: 0 done, 1 board not found, 2 bad command line.\n%s", argumentHelp,
           platformListHelp);
}

void printOperationHelp(const Operation &operation)
{
    fputs("usage: ", stdout);
    printUsageLine(operation);
    printf("%s\nCalls %s().\n\n%s", operation.summary, operation.library, argumentHelp);
}

const Operation *findOperation(const char *name)
{
    for (const Operation &operation : operations)
        if (strcmp(operation.name, name) == 0)
            return &operation;
    return nullptr;
}

int digitValue(char c, int base)
{
    int value = 99;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

// Parses digits in the given base into 0..ARGUMENT_MAX; no sign, no spaces, no empty text.
bool parseDigits(const char *text, int base, int *value)
{
    long result = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; text++) {
        int digit = digitValue(*text, base);
        if (digit < 0)
            return false;
        result = result * base + digit;
        if (result > ARGUMENT_MAX)
            return false;
    }
    *value = static_cast<int>(result);
    return true;
}

bool hasHexPrefix(const char *text)
{
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// An operation argument: decimal, or hex after 0x.
bool parseArgument(const char *text, int *value)
{
    if (hasHexPrefix(text))
        return parseDigits(text + 2, 16, value);
    return parseDigits(text, 10, value);
}

// A USB ID: hex, with or without 0x.
bool parseId(const char *text, int *value)
{
    return parseDigits(hasHexPrefix(text) ? text + 2 : text, 16, value);
}

struct ListFilter {
    int vendorId;
    int productId;
    const char *vendorPattern;
    const char *productPattern;
    const char *serialPattern;
};

const ListFilter boardFilter = {0x16C0, 0x05DC, "Kestrova USB", "Kestrova32 DAQ", nullptr};
const ListFilter noFilter = {0, 0, nullptr, nullptr, nullptr};

// What the command line of `list` sets; every field left empty keeps its default.
struct ListOptions {
    bool all = false;
    std::optional<int> vendorId;
    std::optional<int> productId;
    std::optional<const char *> vendorPattern;
    std::optional<const char *> productPattern;
    std::optional<const char *> serialPattern;
};

void printListHelp()
{
    printf("usage: %s\n%s%s", listUsage, listHelp, platformListHelp);
}

bool hasHelpOption(int argc, char **argv)
{
    for (int i = 0; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0)
            return true;
    return false;
}

// Refuses a bad command line with its one-line error and returns false.
bool parseListOptions(int argc, char **argv, ListOptions *options)
{
    for (int i = 0; i < argc; i++) {
        const char *option = argv[i];
        if (strcmp(option, "--all") == 0) {
            options->all = true;
            continue;
        }
        bool isId = strcmp(option, "--vid") == 0 || strcmp(option, "--pid") == 0;
        std::optional<const char *> *pattern = nullptr;
        if (strcmp(option, "--vendor") == 0)
            pattern = &options->vendorPattern;
        else if (strcmp(option, "--product") == 0)
            pattern = &options->productPattern;
        else if (strcmp(option, "--serial") == 0)
            pattern = &options->serialPattern;
        if (!isId && pattern == nullptr) {
            usageError("list: unknown argument '%s'", option);
            return false;
        }
        if (i + 1 == argc) {
            usageError("list: %s needs a value", option);
            return false;
        }
        const char *value = argv[++i];
        if (pattern != nullptr) {
            *pattern = value;
            continue;
        }
        int id = 0;
        if (!parseId(value, &id)) {
            usageError("list: %s takes a hex ID from 0 to ffff, not '%s'", option, value);
            return false;
        }
        (strcmp(option, "--vid") == 0 ? options->vendorId : options->productId) = id;
    }
    return true;
}

int runList(int argc, char **argv)
{
    if (hasHelpOption(argc, argv)) {
        printListHelp();
        return 0;
    }
    ListOptions options;
    if (!parseListOptions(argc, argv, &options))
        return EXIT_USAGE;

    ListFilter filter = options.all ? noFilter : boardFilter;
    filter.vendorId = options.vendorId.value_or(filter.vendorId);
    filter.productId = options.productId.value_or(filter.productId);
    filter.vendorPattern = options.vendorPattern.value_or(filter.vendorPattern);
    filter.productPattern = options.productPattern.value_or(filter.productPattern);
    filter.serialPattern = options.serialPattern.value_or(filter.serialPattern);

    usb_dev_handle *unused = nullptr; // listing mode never hands out a handle
    usb_init();
    usbOpenDevice(&unused, filter.vendorId, filter.vendorPattern, filter.productId,
                  filter.productPattern, filter.serialPattern, stdout, stderr);
    return 0;
}

// Prints a result in decimal, or with --hex as the byte the board sent.
void printResult(int result, bool hex)
{
    if (hex)
        printf("0x%02x\n", result < 0 ? result + 256 : result);
    else
        printf("%d\n", result);
}

int runOperation(const Operation &operation, int argc, char **argv, bool hex)
{
    int values[2] = {0, 0};
    int count = 0;
    if (hasHelpOption(argc, argv)) {
        printOperationHelp(operation);
        return 0;
    }
    for (int i = 0; i < argc; i++) {
        const char *argument = argv[i];
        if (strcmp(argument, "--hex") == 0) {
            hex = true;
            continue;
        }
        if (strncmp(argument, "--", 2) == 0) {
            usageError("%s: unknown option '%s'", operation.name, argument);
            return EXIT_USAGE;
        }
        if (count == operation.arity) {
            usageError("%s: too many arguments, from '%s' on", operation.name, argument);
            return EXIT_USAGE;
        }
        if (!parseArgument(argument, &values[count])) {
            usageError("%s: %s must be 0 to 65535 (decimal, or hex with 0x), not '%s'",
                       operation.name, operation.parameters[count], argument);
            return EXIT_USAGE;
        }
        count++;
    }
    if (count < operation.arity) {
        usageError("%s: missing %s", operation.name, operation.parameters[count]);
        return EXIT_USAGE;
    }

    int result = operation.arity == 1 ? operation.one(values[0])
                                      : operation.two(values[0], values[1]);
    printResult(result, hex);
    return 0;
}

int runHelp(int argc, char **argv)
{
    if (argc == 0) {
        printOverview();
        return 0;
    }
    if (argc > 1) {
        usageError("help: takes one subcommand, not '%s %s'", argv[0], argv[1]);
        return EXIT_USAGE;
    }
    if (strcmp(argv[0], "list") == 0) {
        printListHelp();
        return 0;
    }
    const Operation *operation = findOperation(argv[0]);
    if (operation == nullptr) {
        usageError("help: unknown subcommand '%s'", argv[0]);
        return EXIT_USAGE;
    }
    printOperationHelp(*operation);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool hex = false;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        if (strcmp(argv[first], "--help") == 0) {
            printOverview();
            return 0;
        }
        if (strcmp(argv[first], "--hex") != 0) {
            usageError("unknown option '%s'", argv[first]);
            return EXIT_USAGE;
        }
        hex = true;
    }
    if (first == argc) {
        usageError("missing subcommand");
        return EXIT_USAGE;
    }

    const char *subcommand = argv[first];
    int rest = argc - first - 1;
    char **restArgs = argv + first + 1;
    if (strcmp(subcommand, "help") == 0)
        return runHelp(rest, restArgs);
    if (strcmp(subcommand, "list") == 0) {
        if (hex) {
            usageError("--hex does not apply to list");
            return EXIT_USAGE;
        }
        return runList(rest, restArgs);
    }
    const Operation *operation = findOperation(subcommand);
    if (operation == nullptr) {
        usageError("unknown subcommand '%s'", subcommand);
        return EXIT_USAGE;
    }
    return runOperation(*operation, rest, restArgs, hex);
}
