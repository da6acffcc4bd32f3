/*
 * What a simulated device sends on the wire: its descriptors, and its answer to each control
 * transfer on endpoint 0, faults and delays included. Every simulator (kestrova-sim on
 * umockdev, the Windows stand-in libusb0.dll, the USB-redirection emulator) answers through
 * this one function, so that they all misbehave alike. Failures are -errno of the platform
 * (the request-log line, sim_bus, writes them as Linux's numbers everywhere).
 */
#ifndef KESTROVA_DEVICE_ANSWER_H
#define KESTROVA_DEVICE_ANSWER_H

#include <vector>

#include "board_model.h"
#include "sim_options.h"

// One control transfer as the host sent it.
struct SetupPacket {
    int bmRequestType;
    int bRequest;
    int wValue;
    int wIndex;
    int wLength;
    int timeoutMs; // the host's time limit; 0 when the host keeps time itself (URBs)
};

struct ControlAnswer {
    int result;                     // bytes that reach the host, or -errno (-EPIPE: a stall)
    std::vector<unsigned char> data; // what reaches the host, never more than wLength
    int delayMs;                    // how long the answer takes; `result` holds after that
    bool never = false;             // the device never answers (fault no-answer, a request of
                                    // --no-answer-request): the host's time limit ends it
};

// Answers one control transfer. Vendor requests go to `board`, which they may change.
// Fault::NoOpen is not the answer's: the simulator refuses to open such a device at all.
ControlAnswer answerControl(const DeviceSettings &settings, BoardModel *board,
                            const SetupPacket &setup);

// The 18-byte device descriptor and the configuration descriptor set (one configuration,
// one vendor-specific interface, endpoint 0 only).
std::vector<unsigned char> deviceDescriptor(const DeviceSettings &settings);
std::vector<unsigned char> configurationDescriptor();

#endif // KESTROVA_DEVICE_ANSWER_H
