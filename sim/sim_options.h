/*
 * The command line of kestrova-sim: which simulated devices sit on the bus, how they
 * misbehave, and where the request log and the open/close counts go. Plain portable C++:
 * the other simulators read the same syntax (the Windows stand-in from KESTROVA_SIM).
 */
#ifndef KESTROVA_SIM_OPTIONS_H
#define KESTROVA_SIM_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "kestrova_identity.h" // the board's identity
#include "board_model.h"

enum class Fault {
    None,
    StallVendor, // every vendor request stalls
    StallStrings, // the language list stalls, so libusb's own string query fails
    NoStrings, // every string descriptor request stalls
    NoAnswer, // every control transfer times out
    ReplyLength, // vendor requests are answered with faultValue bytes (0-64)
    StringBLength, // string descriptors but the language list claim bLength faultValue
    StringType, // string descriptors but the language list have bDescriptorType faultValue
    Errno, // vendor requests fail with the error number faultValue
    NoOpen, // the device node cannot be opened (EACCES)
    ReadOnly // the device node can be read but not written (EACCES), mode 0664
};

struct DeviceSettings {
    unsigned vid = KESTROVA_VENDOR_ID; // the board's identity by default
    unsigned pid = KESTROVA_PRODUCT_ID;
    std::string manufacturer = KESTROVA_MANUFACTURER;
    std::string product = KESTROVA_PRODUCT;
    std::optional<std::string> serial; // none: the device has no serial string
    Fault fault = Fault::None;
    int faultValue = 0; // the N of reply-length=N and the like, the errno of errno=NAME
    int delayMs = 0; // every control transfer is answered this much later
    std::vector<int> stalledRequests; // vendor request codes that stall on this device
    std::vector<int> unansweredRequests; // vendor request codes that time out on this device
    // Inputs driven from outside (--analog, --input); SIGNAL_NONE keeps the model's reading.
    BoardSignal analogSignals[BOARD_ANALOG_CHANNELS] = {};
    BoardSignal portSignals[BOARD_PORTS] = {};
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
bool parseSimOptions(const std::vector<std::string> &args, SimOptions *options, std::string *error);

// Parses the options alone, with no "--" and no command (the simulated libusb0.dll reads
// them from its environment). Same errors as parseSimOptions.
bool parseSimSettings(const std::vector<std::string> &args, SimOptions *options,
                      std::string *error);

// The fault as the command line names it: "none", "stall-vendor", "reply-length=4",
// "errno=EIO" ...
std::string faultName(const DeviceSettings &settings);

// SHAPE of --analog K=SHAPE: const:V, sine:PERIOD:LOW:HIGH, square:PERIOD:LOW:HIGH,
// ramp:PERIOD:LOW:HIGH or noise:LOW:HIGH[:SEED]; values 0..255 with LOW <= HIGH, PERIOD in
// seconds (a decimal number above 0, at most 86400). On a bad shape returns false and
// describes the problem in `error`.
bool parseSignalShape(const std::string &text, BoardSignal *signal, std::string *error);

// A decimal number from 0 to `highest`: digits only, no sign, leading zeros allowed. The
// option syntax's numbers, and those of the other simulators' command lines.
bool parseNumber(const std::string &text, int highest, int *number);

// Device text made safe for one line of output: control characters and bytes above 0x7E
// become \xNN, a backslash \\ and a double quote \".
std::string escapeText(const std::string &text);

// One line read from the control pipe: "unplug K" or "plug K", K a board from 1.
struct HotPlugCommand {
    bool plug;
    int board;
};

// Parses one control line (without its newline). On a bad line returns false and describes
// the problem in `error`.
bool parseHotPlugLine(const std::string &line, HotPlugCommand *command, std::string *error);

#endif // KESTROVA_SIM_OPTIONS_H
