// KestrovaDAQ.dll in a folder with nothing but libusb0.dll beside it (here the simulated one),
// as a host application ships it: the DLL loads with LoadLibrary, and its operations reach
// the simulated board. This program lives in that folder and runs there, so that the loader
// finds no other DLL of ours, neither in the program's folder nor in the current one.
// Prints "N passed, N failed", exits 1 on a failure.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "check.h"

namespace {

using OneArgument = int(__cdecl *)(int);

// The DLLs in this program's folder, by name.
std::vector<std::string> dllsBesideMe()
{
    char folder[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, folder, sizeof folder);
    while (length > 0 && folder[length - 1] != '\\')
        length--;
    std::string pattern = std::string(folder, length) + "*.dll";
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do
        names.push_back(found.cFileName);
    while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

std::string systemMessage(DWORD error)
{
    char text[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, text,
                   sizeof text, NULL);
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = '\0';
    return text;
}

OneArgument operation(HMODULE library, const char *name)
{
    OneArgument function = reinterpret_cast<OneArgument>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(library, name)));
    check(function != NULL, "GetProcAddress(%s) failed", name);
    return function;
}

} // namespace

int main()
{
    std::vector<std::string> dlls = dllsBesideMe();
    std::string listed;
    for (const std::string &name : dlls)
        listed += " " + name;
    bool alone = dlls.size() == 2;
    for (const std::string &name : dlls)
        alone = alone && (_stricmp(name.c_str(), "KestrovaDAQ.dll") == 0 ||
                          _stricmp(name.c_str(), "libusb0.dll") == 0);
    check(alone, "the folder holds the DLLs%s; expected KestrovaDAQ.dll and libusb0.dll",
          listed.c_str());

    HMODULE library = LoadLibraryA("KestrovaDAQ.dll");
    DWORD error = GetLastError();
    check(library != NULL, "cannot load KestrovaDAQ.dll beside libusb0.dll alone: error %lu (%s)",
          error, systemMessage(error).c_str());
    if (library != NULL) {
        OneArgument readAnalog = operation(library, "read_analog");
        OneArgument avr = operation(library, "avr");
        if (readAnalog != NULL && avr != NULL) {
            int reading = readAnalog(0);
            check(reading == 0x10, "read_analog(0) returned %d, expected 16", reading);
            check(avr(7) == 7, "avr(7) did not return 7");
        }
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
