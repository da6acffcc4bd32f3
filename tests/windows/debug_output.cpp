// Runs a program the way Explorer starts a GUI host, with no console and no standard
// handles, as its debugger, and prints on stdout every text the program sends through
// OutputDebugString. Exits with the program's exit status, or 125 when it cannot start.
//
//   debug_output PROGRAM [ARGUMENT...]
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// The debug string of an OUTPUT_DEBUG_STRING_EVENT, read out of the debuggee.
std::string debugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO &info)
{
    std::vector<char> text(info.nDebugStringLength + 1, '\0');
    SIZE_T got = 0;
    if (info.fUnicode || !ReadProcessMemory(process, info.lpDebugStringData, text.data(),
                                            info.nDebugStringLength, &got))
        return "(unreadable debug string)\n";
    return std::string(text.data(), strnlen(text.data(), got));
}

std::string quoted(const char *argument) { return std::string("\"") + argument + "\""; }

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    std::string commandLine = quoted(argv[1]);
    for (int i = 2; i < argc; i++)
        commandLine += " " + quoted(argv[i]);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(NULL, &commandLine[0], NULL, NULL, FALSE,
                        DEBUG_ONLY_THIS_PROCESS | DETACHED_PROCESS, NULL, NULL, &startup, &child)) {
        fprintf(stderr, "%s: cannot start %s: error %lu\n", argv[0], argv[1], GetLastError());
        return 125;
    }
    DWORD status = 125;
    for (bool running = true; running;) {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, INFINITE))
            break;
        DWORD continueStatus = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case OUTPUT_DEBUG_STRING_EVENT:
            fputs(debugString(child.hProcess, event.u.DebugString).c_str(), stdout);
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's first breakpoint is ours to pass over; every other exception is
            // the program's own to handle.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case CREATE_PROCESS_DEBUG_EVENT:
            CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            status = event.u.ExitProcess.dwExitCode;
            running = false;
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
    }
    fflush(stdout);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
}
