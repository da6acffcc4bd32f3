// kestrova: the command-line host for a Kestrova32 DAQ board.
//
// `kestrova list` runs the device search of KestrovaBoard (every matching device on stdout,
// with its strings escaped and its bus location, every device that cannot be opened or
// queried as a warning on stderr); every other subcommand is one of the library's fourteen
// operations, called through the shared library exactly as any host program calls it. A
// command line that does not parse is refused with one line on stderr and status 2 before
// anything touches the USB; output that cannot be written ends with status 3.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "argument_text.h"
#include "doctor.h"
#include "linked_operations.h"
#include "number_text.h"
#include "operation_table.h"
#include "panel.h"
#include "platform_help.h"
#include "record.h"
#include "standard_streams.h"

#include "KestrovaDAQ.h"
#include "device_text.h"
#include "kestrova_board.h"
#include "kestrova_identity.h"

namespace {

// Exit statuses besides 0; the library itself exits with 1 when the board is missing.
const int EXIT_USAGE = 2;    // the command line does not parse
const int EXIT_OUTPUT = 3;   // standard output could not be written
const int EXIT_TRANSFER = 4; // the board was found, but its transfer failed (record: lost)

const char listUsage[] = "kestrova list [--vid HEX] [--pid HEX] [--vendor PATTERN] "
                         "[--product PATTERN] [--serial PATTERN] [--all]";

const char listHelp[] =
    "List the matching USB devices, one line each, ending in the device's place on the\n"
    "bus (location=BBB/DDD); devices that cannot be opened or queried get a warning on\n"
    "stderr. In the strings, a byte outside printable ASCII is written \\xNN, a backslash\n"
    "\\\\ and a double quote \\\". By default only the board is listed: IDs 16c0:05dc,\n"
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
    "read-analog) and kestrova exits with status 1. When the transfer fails (a stall, a\n"
    "timeout, a reply without data), it prints the library's result all the same (byte 0 of\n"
    "the last reply received, 0 in a new process), says why on stderr and exits with 4.\n";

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

void printUsageLine(const KestrovaOperation &operation)
{
    printf("kestrova %s [--hex] %s", operation.command, operation.parameters[0]);
    if (operation.arity == 2)
        printf(" %s", operation.parameters[1]);
    putchar('\n');
}

void printOverview()
{
    printf("usage: kestrova [--help] SUBCOMMAND [ARGUMENTS]\n"
           "       kestrova help SUBCOMMAND\n\n"
           "Drives a Kestrova32 DAQ board through the KestrovaDAQ library.\n\n"
           "  %s\n"
           "  kestrova panel [--port N] [--rate HZ] [--open] [--listen ADDRESS]\n"
           "  %s\n"
           "  %s\n",
           listUsage, recordUsage, doctorUsage);
    for (const KestrovaOperation &operation : kestrovaOperations) {
        fputs("  ", stdout);
        printUsageLine(operation);
    }
    printf("\n%s\nExit status: 0 done, 1 board not found, 2 bad command line,\n"
           "3 output not written (the reason on stderr), 4 the transfer failed (recording:\n"
           "the board was lost).\n%s",
           argumentHelp, platformListHelp);
}

void printOperationHelp(const KestrovaOperation &operation)
{
    fputs("usage: ", stdout);
    printUsageLine(operation);
    printf("%s\nCalls %s().\n\n%s", operation.summary, operation.name, argumentHelp);
}

bool hasHexPrefix(const char *text)
{
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// An operation argument: decimal, or hex after 0x.
bool parseArgument(const char *text, int *value)
{
    if (hasHexPrefix(text))
        return parseDigits(text + 2, 16, SETUP_FIELD_MAX, value);
    return parseDigits(text, 10, SETUP_FIELD_MAX, value);
}

// A USB ID: hex, with or without 0x.
bool parseId(const char *text, int *value)
{
    return parseDigits(hasHexPrefix(text) ? text + 2 : text, 16, SETUP_FIELD_MAX, value);
}

const kestrova_filter boardFilter = {KESTROVA_VENDOR_ID, KESTROVA_PRODUCT_ID,
                                     KESTROVA_MANUFACTURER, KESTROVA_PRODUCT, nullptr};
const kestrova_filter noFilter = {0, 0, nullptr, nullptr, nullptr};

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
            usageError("list: unknown argument %s", quoted(option).c_str());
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
            usageError("list: %s takes a hex ID from 0 to ffff, not %s", option, quoted(value).c_str());
            return false;
        }
        (strcmp(option, "--vid") == 0 ? options->vendorId : options->productId) = id;
    }
    return true;
}

// Each examined device in bus order: its warning on stderr, then its line when usable.
int KESTROVA_BOARD_CALL printListed(const struct kestrova_device *device, void *context)
{
    (void)context;
    std::string warning = warningLine(*device);
    if (!warning.empty())
        fprintf(stderr, "%s\n", warning.c_str());
    if (device->outcome == KESTROVA_OUTCOME_USABLE)
        printf("%s\n", listingLine(*device).c_str());
    return 0;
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

    kestrova_filter filter = options.all ? noFilter : boardFilter;
    filter.vendor_id = options.vendorId.value_or(filter.vendor_id);
    filter.product_id = options.productId.value_or(filter.product_id);
    filter.manufacturer = options.vendorPattern.value_or(filter.manufacturer);
    filter.product = options.productPattern.value_or(filter.product);
    filter.serial = options.serialPattern.value_or(filter.serial);

    int listed = kestrova_enumerate(&filter, printListed, nullptr);
    if (listed <= 0 && isatty(STDERR_FILENO)) // a person reads it: point to the doctor
        fputs(doctorHint, stderr);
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

int runOperation(const KestrovaOperation &operation, int argc, char **argv, bool hex)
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
            usageError("%s: unknown option %s", operation.command, quoted(argument).c_str());
            return EXIT_USAGE;
        }
        if (count == operation.arity) {
            usageError("%s: too many arguments, from %s on", operation.command,
                       quoted(argument).c_str());
            return EXIT_USAGE;
        }
        if (!parseArgument(argument, &values[count])) {
            usageError("%s: %s must be 0 to 65535 (decimal, or hex with 0x), not %s",
                       operation.command, operation.parameters[count], quoted(argument).c_str());
            return EXIT_USAGE;
        }
        count++;
    }
    if (count < operation.arity) {
        usageError("%s: missing %s", operation.command, operation.parameters[count]);
        return EXIT_USAGE;
    }

    int result = callEntry(linkedEntry(operation), values[0], values[1]);
    printResult(result, hex);
    // The result is the library's either way; whether it is the board's answer is told apart.
    int error = kestrova_daq_last_error();
    if (error == 0)
        return 0;
    fprintf(stderr, "kestrova: %s: the value printed is not the board's answer: %s\n",
            operation.command, kestrova_strerror(error));
    return EXIT_TRANSFER;
}

int runHelp(int argc, char **argv)
{
    if (argc == 0) {
        printOverview();
        return 0;
    }
    if (argc > 1) {
        usageError("help: takes one subcommand, not %s %s", quoted(argv[0]).c_str(),
                   quoted(argv[1]).c_str());
        return EXIT_USAGE;
    }
    if (strcmp(argv[0], "list") == 0) {
        printListHelp();
        return 0;
    }
    if (strcmp(argv[0], "panel") == 0) {
        printPanelHelp();
        return 0;
    }
    if (strcmp(argv[0], "doctor") == 0) {
        printDoctorHelp();
        return 0;
    }
    if (strcmp(argv[0], "record") == 0) {
        printRecordHelp();
        return 0;
    }
    const KestrovaOperation *operation = operationForCommand(argv[0]);
    if (operation == nullptr) {
        usageError("help: unknown subcommand %s", quoted(argv[0]).c_str());
        return EXIT_USAGE;
    }
    printOperationHelp(*operation);
    return 0;
}

// Everything but the check of the output.
int run(int argc, char **argv)
{
    bool hex = false;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        if (strcmp(argv[first], "--help") == 0) {
            printOverview();
            return 0;
        }
        if (strcmp(argv[first], "--hex") != 0) {
            usageError("unknown option %s", quoted(argv[first]).c_str());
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
    if (strcmp(subcommand, "panel") == 0) {
        if (hex) {
            usageError("--hex does not apply to panel");
            return EXIT_USAGE;
        }
        return runPanel(rest, restArgs);
    }
    if (strcmp(subcommand, "doctor") == 0) {
        if (hex || (rest > 0 && !hasHelpOption(rest, restArgs))) {
            usageError("doctor: takes no arguments, not %s", quoted(hex ? "--hex" : restArgs[0]).c_str());
            return EXIT_USAGE;
        }
        return runDoctor(rest, restArgs);
    }
    if (strcmp(subcommand, "record") == 0) {
        if (hex) {
            usageError("--hex does not apply to record");
            return EXIT_USAGE;
        }
        return runRecord(rest, restArgs);
    }
    if (strcmp(subcommand, "list") == 0) {
        if (hex) {
            usageError("--hex does not apply to list");
            return EXIT_USAGE;
        }
        return runList(rest, restArgs);
    }
    const KestrovaOperation *operation = operationForCommand(subcommand);
    if (operation == nullptr) {
        usageError("unknown subcommand %s", quoted(subcommand).c_str());
        return EXIT_USAGE;
    }
    return runOperation(*operation, rest, restArgs, hex);
}

// A result that never reached its reader (a full disk, a closed pipe) must not pass for
// success.
int finishOutput(int status)
{
    int error = fflush(stdout) != 0 ? errno : 0;
    if (!ferror(stdout))
        return status;
    fprintf(stderr, "kestrova: cannot write to standard output: %s\n",
            strerror(error != 0 ? error : EIO));
    return EXIT_OUTPUT;
}

} // namespace

int main(int argc, char **argv)
{
    holdStandardStreams();
    return finishOutput(run(argc, argv));
}
