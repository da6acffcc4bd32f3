// The pieces of `kestrova doctor` shared by its common part (doctor.cpp) and its platform
// parts (doctor_linux.cpp, doctor_windows.cpp).
#ifndef KESTROVA_DOCTOR_CHECKS_H
#define KESTROVA_DOCTOR_CHECKS_H

#include <string>
#include <vector>

#include "kestrova_identity.h"

enum class Verdict { Ok, Warning, Problem };

// Prints one check's line: the verdict, the check's name and what was found, then the
// advice. Texts from outside (device strings, file names, the library's and libusb's texts,
// which may hold a device's strings) must come through printable() or unquoted().
void reportCheck(Verdict verdict, const char *check, const std::string &finding);

// Text from outside as printable ASCII, in double quotes: bytes outside 0x20-0x7e as \xNN,
// a backslash and a double quote escaped, so that it can neither break the line nor colour
// the terminal.
std::string printable(const std::string &text);

// The same escaping without the quotes, for text from outside that has words of its own
// around it (the library's detail of an error, libusb's text, a user name in a command).
std::string unquoted(const std::string &text);

// A device with the board's IDs as the operating system shows it.
struct SystemDevice {
    std::string location; // bus and device, "001/004", as the library writes it
    std::string manufacturer; // the strings the kernel read at enumeration, if it has them
    std::string product;
    bool stringsKnown = false; // manufacturer and product are the kernel's
    bool canOpen = false; // this user opened its node
    bool reported = false; // its line says what is wrong already
};

// True when the kernel read strings that are not the board's: another device on the shared
// ID, which the udev rule leaves alone.
inline bool isOtherDevice(const SystemDevice &device)
{
    return device.stringsKnown &&
           (device.manufacturer != KESTROVA_MANUFACTURER || device.product != KESTROVA_PRODUCT);
}

// What the platform part found, for the advice of the common part.
struct SystemView {
    bool known = false; // the system's own device list could be read
    std::vector<SystemDevice> devices; // with the board's IDs, in bus order
    std::string accessAdvice; // what to do about a device this user cannot open
};

// The platform's checks: the libraries loaded, the devices with the board's IDs and their
// nodes, the access setup (udev rule, group) or the driver. Fills *view.
void checkPlatform(SystemView *view);

// What the platform says when the library finds no board though the system shows none
// either (the driver, the cable).
std::string noDeviceAdvice();

#endif // KESTROVA_DOCTOR_CHECKS_H
