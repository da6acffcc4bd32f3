// kestrova: the command-line host for a Kestrova32 DAQ board.
//
// Each subcommand is one of the tools (list, panel, record, doctor: a row of `tools` below)
// or one of the library's fourteen operations, called through the shared library exactly as
// any host program calls it (operation_table.h). One lookup finds either by its name, to run
// it and to show its help. A command line that does not parse is refused with one line on
// stderr and status 2 before anything touches the USB (command_line.h); output that cannot
// be written ends with status 3.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "argument_text.h"
#include "command_line.h"
#include "doctor.h"
#include "linked_operations.h"
#include "list.h"
#include "number_text.h"
#include "operation_table.h"
#include "panel.h"
#include "platform_help.h"
#include "record.h"
#include "standard_streams.h"

#include "KestrovaDAQ.h"
#include "kestrova_board.h"

namespace {

const char argumentHelp[] =
    "Arguments are 16-bit values: 0 to 65535, decimal or hex with 0x (0x1f).\n"
    "The result is byte 0 of the board's reply, -128 to 127 (avr prints its argument);\n"
    "--hex prints it as the byte the board sent (0xc8 for -56).\n"
    "Without the board, the call prints the library's not-found line (nothing for avr and\n"
    "read-analog) and kestrova exits with status 1. When the transfer fails (a stall, a\n"
    "timeout, a reply without data), it prints the library's result all the same (byte 0 of\n"
    "the last reply received, 0 in a new process), says why on stderr and exits with 4.\n";

// The subcommands besides the operations, in the order of the overview.
struct Tool {
    const char *name;
    const char *usage;
    int (*run)(int argc, char **argv); // with the words after the subcommand
    void (*printHelp)();
    bool takesArguments;
};

const Tool tools[] = {
    {"list", listUsage, runList, printListHelp, true},
    {"panel", panelUsage, runPanel, printPanelHelp, true},
    {"record", recordUsage, runRecord, printRecordHelp, true},
    {"doctor", doctorUsage, runDoctor, printDoctorHelp, false},
};

// A subcommand: a tool, or an operation; neither when the name is no subcommand's.
struct Subcommand {
    const Tool *tool;
    const KestrovaOperation *operation;
};

Subcommand subcommandNamed(const char *name)
{
    for (const Tool &tool : tools)
        if (strcmp(tool.name, name) == 0)
            return {&tool, nullptr};
    return {nullptr, operationForCommand(name)};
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
           "Drives a Kestrova32 DAQ board through the KestrovaDAQ library.\n\n");
    for (const Tool &tool : tools)
        printf("  %s\n", tool.usage);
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

void printHelpOf(const Subcommand &subcommand)
{
    if (subcommand.tool != nullptr)
        subcommand.tool->printHelp();
    else
        printOperationHelp(*subcommand.operation);
}

// An operation argument: decimal, or hex after 0x.
bool parseArgument(const char *text, int *value)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return parseDigits(text + 2, 16, SETUP_FIELD_MAX, value);
    return parseDigits(text, 10, SETUP_FIELD_MAX, value);
}

// The command line of an operation: its arguments, in order, and --hex anywhere among them.
struct OperationLine {
    const KestrovaOperation *operation;
    int values[2];
    int count;
    bool hex;
};

bool takeArgument(OperationLine *line, const char *word, std::string *problem)
{
    const KestrovaOperation &operation = *line->operation;
    if (line->count == operation.arity) {
        *problem = "too many arguments, from " + quoted(word) + " on";
        return false;
    }
    if (!parseArgument(word, &line->values[line->count])) {
        *problem = std::string(operation.parameters[line->count]) +
                   " must be 0 to 65535 (decimal, or hex with 0x), not " + quoted(word);
        return false;
    }
    line->count++;
    return true;
}

bool checkArguments(OperationLine *line, std::string *problem)
{
    if (line->count == line->operation->arity)
        return true;
    *problem = std::string("missing ") + line->operation->parameters[line->count];
    return false;
}

const CommandOption<OperationLine> operationOptions[] = {
    flagOption("--hex", &OperationLine::hex, {nullptr, nullptr}),
};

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
    CommandSyntax<OperationLine> syntax = syntaxOf(operation.command, operationOptions);
    syntax.unknown = "unknown option";
    syntax.takeWord = takeArgument;
    syntax.checkLine = checkArguments;
    OperationLine line = {&operation, {0, 0}, 0, hex};
    std::string problem;
    if (!readCommandLine(syntax, argc, argv, &line, &problem))
        return refuseCommandLine(problem);

    int result = callEntry(linkedEntry(operation), line.values[0], line.values[1]);
    printResult(result, line.hex);
    // The result is the library's either way; whether it is the board's answer is told apart.
    int error = kestrova_daq_last_error();
    if (error == 0)
        return EXIT_DONE;
    fprintf(stderr, "kestrova: %s: the value printed is not the board's answer: %s\n",
            operation.command, kestrova_strerror(error));
    return EXIT_EXCHANGE;
}

int runHelp(int argc, char **argv)
{
    if (argc == 0) {
        printOverview();
        return EXIT_DONE;
    }
    if (argc > 1)
        return refuseCommandLine("help: takes one subcommand, not " + quoted(argv[0]) + " " +
                                 quoted(argv[1]));
    Subcommand subcommand = subcommandNamed(argv[0]);
    if (subcommand.tool == nullptr && subcommand.operation == nullptr)
        return refuseCommandLine("help: unknown subcommand " + quoted(argv[0]));
    printHelpOf(subcommand);
    return EXIT_DONE;
}

// The words before the subcommand: --help, or --hex for the operations.
struct ToolOptions {
    bool hex = false;
};

const CommandOption<ToolOptions> toolOptions[] = {
    flagOption("--hex", &ToolOptions::hex, {nullptr, nullptr}),
};

// Everything but the check of the output.
int run(int argc, char **argv)
{
    int first = 1; // the subcommand: the first word that is no option
    while (first < argc && strncmp(argv[first], "--", 2) == 0)
        first++;
    if (asksForHelp(first - 1, argv + 1)) {
        printOverview();
        return EXIT_DONE;
    }
    CommandSyntax<ToolOptions> syntax = syntaxOf(nullptr, toolOptions);
    syntax.unknown = "unknown option";
    ToolOptions options;
    std::string problem;
    if (!readCommandLine(syntax, first - 1, argv + 1, &options, &problem))
        return refuseCommandLine(problem);
    if (first == argc)
        return refuseCommandLine("missing subcommand");

    const char *name = argv[first];
    int rest = argc - first - 1;
    char **restArgs = argv + first + 1;
    if (strcmp(name, "help") == 0)
        return runHelp(rest, restArgs);
    Subcommand subcommand = subcommandNamed(name);
    if (subcommand.tool == nullptr && subcommand.operation == nullptr)
        return refuseCommandLine("unknown subcommand " + quoted(name));
    // A tool that takes no arguments refuses --hex as it refuses any.
    if (subcommand.tool != nullptr && options.hex)
        return refuseCommandLine(subcommand.tool->takesArguments
                                     ? "--hex does not apply to " + std::string(name)
                                     : std::string(name) + ": takes no arguments, not " +
                                           quoted("--hex"));
    if (asksForHelp(rest, restArgs)) {
        printHelpOf(subcommand);
        return EXIT_DONE;
    }
    if (subcommand.tool != nullptr)
        return subcommand.tool->run(rest, restArgs);
    return runOperation(*subcommand.operation, rest, restArgs, options.hex);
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
