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
    std::string controlPath; // the named pipe that takes hot-plug commands; empty: none
    std::vector<std::string> command;
};

// Parses argv (without the program name): the options, "--", then the command. On a bad
// command line returns false and describes the problem in `error`.
bool parseSimOptions(const std::vector<std::string> &args, SimOptions *options,
                     std::string *error);

// Parses the options alone, with no "--" and no command (the simulated libusb0.dll reads
// them from its environment). Same errors as parseSimOptions.
bool parseSimSettings(const std::vector<std::string> &args, SimOptions *options,
                      std::string *error);

const char *faultName(Fault fault);

// Device text made safe for one line of output: control characters and bytes above 0x7E
// become \xNN, a backslash \\ and a double quote \".
std::string escapeText(const std::string &text);

// One line read from the control pipe: "unplug K" or "plug K", K a board from 1.
struct ControlCommand {
    bool plug;
    int board;
};

// Parses one control line (without its newline). On a bad line returns false and describes
// the problem in `error`.
bool parseControlLine(const std::string &line, ControlCommand *command, std::string *error);

#endif // KESTROVA_SIM_OPTIONS_H
