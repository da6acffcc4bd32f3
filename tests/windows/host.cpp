// The Windows test host. It loads KestrovaDAQ.dll the way a host application does (LoadLibrary,
// then GetProcAddress by name as int (__cdecl *)(int[, int])), with the stand-in libusb0.dll
// beside it, and checks under a real Windows loader what each operation sends and returns.
//
//   host                          every check; prints "N passed, N failed", exits 1 on a failure
//   host --other-width DLL        also checks that DLL, built for the other width, is refused
//   host --no-board OPERATION     (run by the host itself) calls OPERATION with no board attached
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "daq_checks.h"
#include "operation_table.h"
#include "request_cases.h"
#include "standin_control.h"
#include "wire_checks.h"

namespace {

using OneArgument = int(__cdecl *)(int);
using TwoArguments = int(__cdecl *)(int, int);

// The export table lists the names alphabetically, with ordinals 1 to 14.
int ordinalOf(const KestrovaOperation &operation)
{
    int ordinal = 1;
    for (const KestrovaOperation &other : kestrovaOperations)
        if (strcmp(other.name, operation.name) < 0)
            ordinal++;
    return ordinal;
}

// The system's text for an error, with the path filled in where the text names a file.
std::string systemMessage(DWORD error, const char *path)
{
    char text[512] = "";
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(path)};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, NULL, error, 0, text,
                   sizeof text, reinterpret_cast<va_list *>(inserts));
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = '\0';
    return text;
}

// LoadLibrary with the loader's reason on failure, as a host application should report it.
HMODULE loadLibrary(const char *path)
{
    HMODULE module = LoadLibraryA(path);
    if (module == NULL) {
        DWORD error = GetLastError();
        printf("cannot load %s: error %lu (%s)\n", path, error, systemMessage(error, path).c_str());
        const int bits = static_cast<int>(8 * sizeof(void *));
        if (error == ERROR_BAD_EXE_FORMAT)
            printf(
                "  the DLL is not built for this %d-bit process: use the %d-bit KestrovaDAQ.dll\n",
                bits, bits);
        SetLastError(error);
    }
    return module;
}

template <typename Function>
Function as(FARPROC address)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(address));
}

int call(const KestrovaOperation &operation, FARPROC address, int a, int b)
{
    return callEntry(entryAt(operation, address), a, b);
}

#if defined(__i386__)
// Calls function(a, b) as cdecl and stores how far the callee itself moved the stack pointer:
// 0 for a cdecl function; 4 or 8 for a stdcall one, which removes its own arguments. A caller
// that assumes cdecl would then run with a shifted stack. Two arguments are pushed for every
// operation: a cdecl callee ignores the ones it does not take.
extern "C" int measuredCdeclCall(FARPROC function, int a, int b, int *stackShift);
asm(R"(
    .text
    .globl _measuredCdeclCall
_measuredCdeclCall:
    pushl %ebp
    movl  %esp, %ebp
    pushl %esi
    movl  %esp, %esi        # callee-saved in both conventions: the stack before the arguments
    pushl 16(%ebp)          # b
    pushl 12(%ebp)          # a
    call  *8(%ebp)
    addl  $8, %esp          # the caller removes the arguments
    movl  %esp, %ecx
    subl  %esi, %ecx        # what the callee removed on its own
    movl  20(%ebp), %edx
    movl  %ecx, (%edx)
    movl  %esi, %esp
    popl  %esi
    popl  %ebp
    ret
)");

void checkCallingConvention(HMODULE library)
{
    for (const KestrovaOperation &operation : kestrovaOperations) {
        standin_attach(1);
        int shift = -1;
        measuredCdeclCall(GetProcAddress(library, operation.name), 1, 1, &shift);
        check(shift == 0, "%s moved the caller's stack by %d bytes: not cdecl", operation.name,
              shift);
    }
}
#else
void checkCallingConvention(HMODULE) {} // x64 has one calling convention
#endif

// Returns false when a name is missing: the checks that call the operations cannot run then.
bool checkExportsResolve(HMODULE library)
{
    bool allResolved = true;
    for (const KestrovaOperation &operation : kestrovaOperations) {
        FARPROC byName = GetProcAddress(library, operation.name);
        FARPROC byOrdinal = GetProcAddress(library, MAKEINTRESOURCEA(ordinalOf(operation)));
        check(byName != NULL, "GetProcAddress(%s) failed", operation.name);
        check(byName == byOrdinal, "ordinal %d is not %s", ordinalOf(operation), operation.name);
        allResolved = allResolved && byName != NULL;
    }
    for (const char *other : {"DllMain", "usbOpenDevice", "_avr", "avr@4"})
        check(GetProcAddress(library, other) == NULL, "%s is exported", other);
    return allResolved;
}

void checkRequests(HMODULE library)
{
    for (const RequestCase &c : requestCases) {
        currentCase = c.label;
        const KestrovaOperation &operation = *operationNamed(c.operation);
        standin_attach(1);
        int result = call(operation, GetProcAddress(library, c.operation), c.a, c.b);
        check(result == c.result, "%s(%d, %d) returned %d, expected %d", c.operation, c.a, c.b,
              result, c.result);

        std::vector<Transfer> sent = standinTransfers(0);
        check(sent.size() == 1, "%s(%d, %d) sent %d requests, expected 1", c.operation, c.a, c.b,
              static_cast<int>(sent.size()));
        if (sent.size() == 1)
            checkVendorRequest(sent[0], standinLocation(0), c.bRequest, c.wValue, c.wIndex, 5000);

        StandinCounts counts{};
        standin_counts(&counts);
        check(counts.opens == 1 && counts.closes == 1 && counts.badCloses == 0,
              "%s opened the board %d times and closed it %d times", c.operation, counts.opens,
              counts.closes);
    }
    currentCase.clear();
}

void checkAvr(HMODULE library)
{
    OneArgument avr = as<OneArgument>(GetProcAddress(library, "avr"));
    for (int argument : {42, -7, 65536 + 7}) {
        standin_attach(1);
        int result = avr(argument);
        StandinCounts counts{};
        standin_counts(&counts);
        check(result == argument, "avr(%d) returned %d", argument, result);
        check(standin_request_count() == 0, "avr sent %d requests", standin_request_count());
        check(counts.opens == 1 && counts.closes == 1, "avr opened %d times, closed %d times",
              counts.opens, counts.closes);
    }
}

void checkStateKeptOnTheBoard(HMODULE library)
{
    standin_attach(1);
    TwoArguments writeEeprom = as<TwoArguments>(GetProcAddress(library, "write_eeprom"));
    OneArgument readEeprom = as<OneArgument>(GetProcAddress(library, "read_eeprom"));
    writeEeprom(300, 0x42);
    int result = readEeprom(300);
    check(result == 0x42, "read_eeprom(300) after write_eeprom(300, 0x42) returned %d", result);
}

// The Windows branch of the call lock: calls from several threads never share the board.
void checkCallsFromThreads(HMODULE library)
{
    const int threads = 4;
    const int callsPerThread = 20;
    standin_attach(1);
    standin_set_transfer_delay(200);
    OneArgument readBit = as<OneArgument>(GetProcAddress(library, "read_bit_porta"));
    TwoArguments setBit = as<TwoArguments>(GetProcAddress(library, "on_off_bit_porta"));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([=] {
            for (int i = 0; i < callsPerThread; i++) {
                if (i % 2 == 0)
                    setBit(t, 1);
                else
                    readBit(t);
            }
        });
    for (std::thread &worker : workers)
        worker.join();
    standin_set_transfer_delay(0);

    StandinCounts counts{};
    standin_counts(&counts);
    check(standin_request_count() == threads * callsPerThread, "%d requests from %d calls",
          standin_request_count(), threads * callsPerThread);
    check(counts.maxOpenAtOnce == 1, "%d calls had the board open at once", counts.maxOpenAtOnce);
}

std::string readAll(HANDLE pipe)
{
    std::string text;
    char chunk[512];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, NULL) && got > 0)
        text.append(chunk, got);
    CloseHandle(pipe);
    return text;
}

struct ChildResult {
    bool started;
    DWORD exitCode;
    std::string out;
    std::string err;
};

// Runs this program as "--no-board OPERATION", catching its output and exit status.
ChildResult runWithoutBoard(const char *operation)
{
    ChildResult result{false, 0, "", ""};
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    std::string commandLine = std::string("\"") + self + "\" --no-board " + operation;

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, NULL, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inheritable, 0) ||
        !CreatePipe(&errRead, &errWrite, &inheritable, 0))
        return result;
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    // Wine on a loaded machine now and then fails to start a process at the first try;
    // that is the machine's, not the library's, so a start is tried three times.
    for (int attempt = 0; attempt < 3 && !result.started; attempt++)
        result.started = CreateProcessA(NULL, &commandLine[0], NULL, NULL, TRUE, 0, NULL, NULL,
                                        &startup, &process) != 0;
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    result.out = readAll(outRead);
    result.err = readAll(errRead);
    if (result.started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &result.exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    return result;
}

// Every operation, with no board: exit status 1, and the not-found line where the table says
// (ended by "\r\n": stderr is in text mode).
void checkNoBoard()
{
    for (const KestrovaOperation &operation : kestrovaOperations) {
        ChildResult child = runWithoutBoard(operation.name);
        check(child.started, "could not start the host for %s without a board", operation.name);
        checkEndedWithoutBoard(operation.name, operation.printsNotFound,
                               static_cast<int>(child.exitCode), child.out, child.err, "\r\n");
    }
}

// A DLL of the other width must be refused by the loader with ERROR_BAD_EXE_FORMAT (the
// "not a valid Win32 application" of WinError 193), not crash the host.
void checkOtherWidthRefused(const char *path)
{
    HMODULE module = loadLibrary(path);
    DWORD error = GetLastError();
    check(module == NULL && error == ERROR_BAD_EXE_FORMAT,
          "loading %s: module %p, error %lu; expected no module and error %d", path,
          static_cast<void *>(module), error, static_cast<int>(ERROR_BAD_EXE_FORMAT));
}

int runWithoutBoardChild(const char *name)
{
    const KestrovaOperation *operation = operationNamed(name);
    HMODULE library = loadLibrary("KestrovaDAQ.dll");
    if (operation == NULL || library == NULL)
        return 2;
    standin_attach(0);
    printf("%s returned %d\n", name, call(*operation, GetProcAddress(library, name), 5, 200));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--no-board") == 0)
        return runWithoutBoardChild(argv[2]);
    const char *otherWidth = NULL;
    if (argc == 3 && strcmp(argv[1], "--other-width") == 0)
        otherWidth = argv[2];
    else if (argc != 1) {
        fprintf(stderr, "usage: %s [--other-width DLL]\n", argv[0]);
        return 2;
    }

    HMODULE library = loadLibrary("KestrovaDAQ.dll");
    check(library != NULL, "KestrovaDAQ.dll did not load");
    if (library != NULL && checkExportsResolve(library)) {
        checkRequests(library);
        checkAvr(library);
        checkStateKeptOnTheBoard(library);
        checkCallingConvention(library);
        checkCallsFromThreads(library);
        checkNoBoard();
    }
    if (otherWidth != NULL)
        checkOtherWidthRefused(otherWidth);

    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
