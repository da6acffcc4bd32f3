/*
 * What a simulated device answers, whatever carries its control transfers: kestrova-sim's
 * umockdev handler on Linux (libusb 0.1's CONTROL ioctl and libusb-1.0's URBs), the
 * simulated libusb0.dll on Windows, the USB-redirection board. The descriptors, the strings,
 * the faults, the delays and the request-log line live here once, so that a device behaves,
 * misbehaves and logs the same way everywhere.
 */
#ifndef KESTROVA_SIM_DEVICE_H
#define KESTROVA_SIM_DEVICE_H

#include <stdio.h>

#include <string>
#include <vector>

#include "board_model.h"
#include "sim_options.h"

// Results of a transfer that fails, as the request log shows them on every platform: Linux's
// -EPIPE for a stall, -ETIMEDOUT for a time-out and -EOVERFLOW for a device that sends more
// than the host asked for. --fault errno=NAME gives -NAME, also in Linux's numbers.
enum { TRANSFER_STALLED = -32, TRANSFER_TIMED_OUT = -110, TRANSFER_OVERFLOW = -75 };

// The setup packet of one control transfer and the time-out it was sent with (ms; 0 when
// the host keeps time itself, as libusb-1.0 does for its URBs).
struct ControlSetup {
    int requestType;
    int request;
    int value;
    int index;
    int length;
    int timeout;
};

// One device on the simulated bus, with the firmware state of a board.
struct SimDevice {
    std::string node; // "BBB/DDD", the name the request log gives it
    DeviceSettings settings;
    BoardModel board; // only boards get vendor requests in practice
};

// The devices of a simulation in bus order: the others first, then the boards, each board
// model in its power-on state. Their nodes are left for the caller to name.
std::vector<SimDevice> simulatedDevices(const SimOptions &options);

// The 18-byte device descriptor and the configuration descriptor set.
std::vector<unsigned char> deviceDescriptor(const DeviceSettings &settings);
std::vector<unsigned char> configurationDescriptor();

// Answers one control transfer, faults included: fills `reply` (at most setup.length bytes)
// and returns the byte count, or one of the TRANSFER_ errors. A device late past the
// transfer's time-out gives TRANSFER_TIMED_OUT, though it has acted on the request; one that
// never answers (below) gives TRANSFER_TIMED_OUT at once. Fault NoOpen is not the answer's:
// such a device cannot be opened at all.
int answerTransfer(SimDevice *device, const ControlSetup &setup,
                   std::vector<unsigned char> *reply);

// Whether the device leaves the transfer unanswered for good (fault NoAnswer, a request of
// --no-answer-request). Where the host keeps time itself (URBs), it waits until then.
bool neverAnswers(const DeviceSettings &settings, const ControlSetup &setup);

// How long the device takes to answer the transfer, in ms: its delay, cut to the time-out.
int answerDelay(const DeviceSettings &settings, const ControlSetup &setup);

// The bytes as two-digit hex numbers in `format` ("%02x" or "%02X"), joined by `separator`.
std::string hexText(const std::vector<unsigned char> &bytes, const char *separator,
                    const char *format = "%02x");

// Appends the transfer's line to the request log and flushes it (a host may read the log
// between its calls).
void logTransfer(FILE *log, const SimDevice &device, const ControlSetup &setup, int result,
                 const std::vector<unsigned char> &reply);

#endif // KESTROVA_SIM_DEVICE_H
