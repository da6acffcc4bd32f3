/*
 * The simulated bus as every simulator lays it out and logs it: kestrova-sim on umockdev and
 * the simulated libusb0.dll for Windows hosts put the same devices in the same order and
 * write the same request-log lines, so that a host program sees the same bus on both.
 */
#ifndef KESTROVA_SIM_BUS_H
#define KESTROVA_SIM_BUS_H

#include <stddef.h>

#include <string>
#include <vector>

#include "device_answer.h"
#include "sim_options.h"

// The one simulated bus: its number, its directory name in /dev/bus/usb (and libusb-win32's
// dirname), and the number of its first device; 001 is left for a root hub, as on a real bus.
const int SIM_BUS_NUMBER = 1;
const char SIM_BUS_NAME[] = "001";
const int FIRST_DEVNUM = 2;

// An error a simulated transfer can fail with.
struct TransferError {
    int number; // errno of this platform
    int linuxNumber; // its number on Linux, which the request log writes everywhere
    const char *optionName; // as --fault errno=NAME takes it; null for the stall and the time-out
    const char *text; // libusb's words for it on Linux
};

// The error with errno `number` of this platform, or null.
const TransferError *transferErrorByNumber(int number);

// The error that --fault errno=NAME names, or null.
const TransferError *transferErrorByOptionName(const std::string &name);

// The settings of every simulated device in bus order: the --others devices first, then
// the boards. Odd others are another vendor's device, even ones have the board's vendor ID
// and strings but product ID 05dd.
std::vector<DeviceSettings> busSettings(const SimOptions &options);

// The request log's line for one answered control transfer on device `node` ("BBB/DDD"),
// without its newline: its result (the byte count or -errno) and the bytes of its reply. A
// failed transfer's result is written with Linux's errno values (-32 for a stall, -110 for a
// time-out) on every platform.
std::string requestLogLine(const std::string &node, const SetupPacket &setup, int result,
                           const std::vector<unsigned char> &reply);

#endif // KESTROVA_SIM_BUS_H
