/*
 * The command line of kestrova-sim: which simulated devices sit on the bus, how they
 * misbehave, and where the request log and the open/close counts go.
 */
#ifndef KESTROVA_SIM_OPTIONS_H
#define KESTROVA_SIM_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

enum class Fault {
    None,
    StallVendor,  // every vendor request stalls
    StallStrings, // the language list stalls, so libusb's own string query fails
    NoStrings,    // every string descriptor request stalls
    NoAnswer      // every control transfer times out
};

struct DeviceSettings {
    unsigned vid = 0x16C0;
    unsigned pid = 0x05DC;
    std::string manufacturer = "Kestrova USB";
    std::string product = "Kestrova32 DAQ";
    std::optional<std::string> serial; // none: the device has no serial string
    Fault fault = Fault::None;
    std::vector<int> stalledRequests; // vendor request codes that stall on this device
};

struct SimOptions {
    std::vector<DeviceSettings> boards;
    int others = 0;
    std::string logPath;
    std::string countsPath;
    std::vector<std::string> command;
    bool help = false; // --help: print simUsage() and run nothing
};

// Parses argv (without the program name). On a bad command line returns false and
// describes the problem in `error`.
bool parseSimOptions(const std::vector<std::string> &args, SimOptions *options,
                     std::string *error);

const char *faultName(Fault fault);

// The text of --help: the usage line and one line per option.
const char *simUsage();

#endif // KESTROVA_SIM_OPTIONS_H
