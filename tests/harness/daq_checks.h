/*
 * The checks of KestrovaDAQ's fourteen functions that the hosts of both platforms make: the
 * system tests' host under kestrova-sim (tests/system/daq/system_host.cpp) and the Wine host
 * beside the stand-in libusb0.dll (tests/windows/host.cpp).
 */
#ifndef KESTROVA_DAQ_CHECKS_H
#define KESTROVA_DAQ_CHECKS_H

#include <string>

#include "check.h"

// What a function prints on stderr before a missing board ends the process, without the line
// end (a Windows program's text mode writes "\r\n").
inline constexpr char NOT_FOUND_TEXT[] =
    "Could not find USB device \"Kestrova32 DAQ\" with vid=0x16c0 pid=0x5dc";

// A process that made one call of the function `name` with no board attached: it exited with
// status 1, printed nothing on stdout, and on stderr the not-found line where the function
// prints it, else nothing. `lineEnd` ends the line as the platform's stderr does.
inline void checkEndedWithoutBoard(const char *name, bool printsNotFound, int status,
                                   const std::string &out, const std::string &err,
                                   const char *lineEnd)
{
    std::string expected = printsNotFound ? NOT_FOUND_TEXT + std::string(lineEnd) : "";
    check(status == 1, "%s without a board: exit status %d, expected 1", name, status);
    check(out.empty(), "%s without a board printed [%s] on stdout", name, out.c_str());
    check(err == expected, "%s without a board printed [%s] on stderr, expected [%s]", name,
          err.c_str(), expected.c_str());
}

#endif // KESTROVA_DAQ_CHECKS_H
