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

// The chapter 9 fields of a setup packet that the simulators look at. In a namespace of their
// own, as tests and USB headers use the same words.
namespace usb {
const int TYPE_MASK = 0x60; // of bmRequestType
const int TYPE_STANDARD = 0x00;
const int TYPE_VENDOR = 0x40;
const int DIRECTION_IN = 0x80;
const int RECIPIENT_MASK = 0x1F; // of bmRequestType
const int RECIPIENT_DEVICE = 0x00;
const int RECIPIENT_INTERFACE = 0x01;
const int RECIPIENT_ENDPOINT = 0x02;
const int STANDARD_IN = DIRECTION_IN | TYPE_STANDARD; // device-to-host, standard, device

enum StandardRequest {
    GET_STATUS = 0,
    CLEAR_FEATURE = 1,
    SET_FEATURE = 3,
    SET_ADDRESS = 5,
    GET_DESCRIPTOR = 6,
    SET_DESCRIPTOR = 7,
    GET_CONFIGURATION = 8,
    SET_CONFIGURATION = 9,
    GET_INTERFACE = 10,
    SET_INTERFACE = 11,
    SYNCH_FRAME = 12
};

// The feature selectors of CLEAR_FEATURE and SET_FEATURE.
enum FeatureSelector { ENDPOINT_HALT = 0, DEVICE_REMOTE_WAKEUP = 1, TEST_MODE = 2 };

// The descriptor type in the high byte of GET_DESCRIPTOR's wValue, the index in the low.
enum DescriptorType { DEVICE_DESCRIPTOR = 1, CONFIGURATION_DESCRIPTOR = 2, STRING_DESCRIPTOR = 3 };
} // namespace usb

inline bool isVendorRequest(const SetupPacket &setup)
{
    return (setup.bmRequestType & usb::TYPE_MASK) == usb::TYPE_VENDOR;
}

// A standard GET_DESCRIPTOR to the device.
inline bool isDescriptorRequest(const SetupPacket &setup)
{
    return setup.bmRequestType == usb::STANDARD_IN && setup.bRequest == usb::GET_DESCRIPTOR;
}

inline bool isStringRequest(const SetupPacket &setup)
{
    return isDescriptorRequest(setup) && setup.wValue >> 8 == usb::STRING_DESCRIPTOR;
}

struct ControlAnswer {
    int result; // bytes that reach the host, or -errno (-EPIPE: a stall)
    std::vector<unsigned char> data; // what reaches the host, never more than wLength
    int delayMs; // how long the answer takes; `result` holds after that
    bool never = false; // the device never answers (fault no-answer, a request of
        // --no-answer-request): the host's time limit ends it
};

// What the standard requests of chapter 9 change on the device: the board has one
// configuration (value 1) with one interface (0) of one alternate setting (0), endpoint 0
// only, is bus-powered and cannot wake the host, so the configuration is all there is.
struct UsbDeviceState {
    int configuration = 1; // 0: addressed, not configured; a host's kernel configures it
};

// Answers one control transfer. Vendor requests go to `board`, which they may change; the
// standard requests answer as a full-speed vendor-class device with the descriptors below
// (GET_STATUS, CLEAR_FEATURE/SET_FEATURE, GET/SET_CONFIGURATION, GET/SET_INTERFACE) and may
// change `usb`. What a real device of its kind refuses stalls: remote wakeup, test mode, a
// halt of endpoint 0, SET_ADDRESS (the host controller's business), SET_DESCRIPTOR,
// SYNCH_FRAME, requests to interfaces or endpoints it does not have.
// Fault::NoOpen is not the answer's: the simulator refuses to open such a device at all.
ControlAnswer answerControl(const DeviceSettings &settings, BoardModel *board, UsbDeviceState *usb,
                            const SetupPacket &setup);

// The same for a device whose chapter 9 state is not kept: configured, as a host leaves it.
ControlAnswer answerControl(const DeviceSettings &settings, BoardModel *board,
                            const SetupPacket &setup);

// The 18-byte device descriptor and the configuration descriptor set (one configuration,
// one vendor-specific interface, endpoint 0 only).
std::vector<unsigned char> deviceDescriptor(const DeviceSettings &settings);
std::vector<unsigned char> configurationDescriptor();

#endif // KESTROVA_DEVICE_ANSWER_H
