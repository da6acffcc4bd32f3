#include "device_answer.h"

#include <errno.h>

#include <chrono>

namespace {

const int LANGUAGE_US_ENGLISH = 0x0409;

// The device descriptor announces these indexes and deviceString looks strings up by them, so both
// must use the same values.
enum StringIndex { MANUFACTURER_STRING = 1, PRODUCT_STRING = 2, SERIAL_STRING = 3 };

std::vector<unsigned char> stringDescriptor(const std::string &text)
{
    // With 126 units the length is 2 + 2 * 126 = 254; one more would make 256, which wraps to 0 in
    // a byte. Each byte of the text becomes one unit, so a multi-byte UTF-8 character is sent as
    // several units.
    size_t units = text.size() < 126 ? text.size() : 126; // bLength is one byte
    std::vector<unsigned char> descriptor = {static_cast<unsigned char>(2 + 2 * units),
                                             usb::STRING_DESCRIPTOR};
    for (size_t i = 0; i < units; i++) {
        descriptor.push_back(static_cast<unsigned char>(text[i]));
        descriptor.push_back(0);
    }
    return descriptor;
}

// The string descriptor the device holds at `index`, or false when it has none.
bool deviceString(const DeviceSettings &settings, int index, std::vector<unsigned char> *descriptor)
{
    switch (index) {
    case 0:
        *descriptor = {4, usb::STRING_DESCRIPTOR, LANGUAGE_US_ENGLISH & 0xFF,
                       LANGUAGE_US_ENGLISH >> 8};
        return true;
    case MANUFACTURER_STRING:
        *descriptor = stringDescriptor(settings.manufacturer);
        return true;
    case PRODUCT_STRING:
        *descriptor = stringDescriptor(settings.product);
        return true;
    case SERIAL_STRING:
        if (!settings.serial)
            return false;
        *descriptor = stringDescriptor(*settings.serial);
        return true;
    default:
        return false;
    }
}

bool listed(const std::vector<int> &codes, int bRequest)
{
    for (int code : codes)
        if (code == bRequest)
            return true;
    return false;
}

// A standard request other than GET_DESCRIPTOR, answered as a full-speed vendor-class device
// of one configuration, one interface with one alternate setting and endpoint 0 only, which
// is bus-powered and cannot wake the host. Returns the reply (before it is cut to wLength) or
// -EPIPE for what such a device refuses.
int standardReply(UsbDeviceState *usb, const SetupPacket &setup, std::vector<unsigned char> *data)
{
    const bool in = (setup.bmRequestType & usb::DIRECTION_IN) != 0;
    const int recipient = setup.bmRequestType & usb::RECIPIENT_MASK;
    const bool configured = usb->configuration != 0;
    const bool interface0 = recipient == usb::RECIPIENT_INTERFACE && setup.wIndex == 0;
    // Endpoint 0 answers as 0x00 and as 0x80: it is both directions.
    const bool endpoint0 = recipient == usb::RECIPIENT_ENDPOINT && (setup.wIndex & ~0x80) == 0;
    const bool noData = !in && setup.wLength == 0;
    switch (setup.bRequest) {
    case usb::GET_STATUS:
        // Not self-powered, no remote wakeup, no halt: two zero bytes.
        if (!in || setup.wValue != 0)
            return -EPIPE;
        if ((recipient == usb::RECIPIENT_DEVICE && setup.wIndex == 0) ||
            (interface0 && configured) || endpoint0) {
            *data = {0, 0};
            return 0;
        }
        return -EPIPE;
    case usb::CLEAR_FEATURE:
        // Clearing the halt of endpoint 0 is harmless; there is nothing else to clear.
        return noData && endpoint0 && setup.wValue == usb::ENDPOINT_HALT ? 0 : -EPIPE;
    case usb::SET_FEATURE:
        // No remote wakeup (bmAttributes), test mode is high-speed only, endpoint 0 does not
        // halt, interfaces have no features.
        return -EPIPE;
    case usb::GET_CONFIGURATION:
        if (!in || recipient != usb::RECIPIENT_DEVICE || setup.wValue != 0 || setup.wIndex != 0)
            return -EPIPE;
        *data = {static_cast<unsigned char>(usb->configuration)};
        return 0;
    case usb::SET_CONFIGURATION:
        if (!noData || recipient != usb::RECIPIENT_DEVICE || setup.wIndex != 0 ||
            (setup.wValue & 0xFF) > 1)
            return -EPIPE;
        usb->configuration = setup.wValue & 0xFF;
        return 0;
    case usb::GET_INTERFACE:
        if (!in || !interface0 || !configured || setup.wValue != 0)
            return -EPIPE;
        *data = {0};
        return 0;
    case usb::SET_INTERFACE:
        return noData && interface0 && configured && setup.wValue == 0 ? 0 : -EPIPE;
    default:
        return -EPIPE; // SET_ADDRESS, SET_DESCRIPTOR, SYNCH_FRAME and unknown codes
    }
}

// The time of the simulator's monotonic clock, in seconds: what the signals of the inputs
// are a function of.
double simulatorSeconds()
{
    std::chrono::duration<double> now = std::chrono::steady_clock::now().time_since_epoch();
    return now.count();
}

// The reply before it is cut to wLength, or -errno.
int reply(const DeviceSettings &settings, BoardModel *board, UsbDeviceState *usb,
          const SetupPacket &setup, std::vector<unsigned char> *data)
{
    Fault fault = settings.fault;
    if (isVendorRequest(setup)) {
        // The firmware answers every request it knows with data, so it only takes IN requests.
        if (fault == Fault::StallVendor || listed(settings.stalledRequests, setup.bRequest) ||
            (setup.bmRequestType & usb::DIRECTION_IN) == 0)
            return -EPIPE;
        if (fault == Fault::Errno)
            return -settings.faultValue;
        boardDriveInputs(board, settings.analogSignals, settings.portSignals, simulatorSeconds());
        unsigned char answer[BOARD_REPLY_LENGTH];
        int length = boardAnswer(board, setup.bRequest, setup.wValue, setup.wIndex, answer);
        if (length < 0)
            return -EPIPE;
        data->assign(answer, answer + length);
        if (fault == Fault::ReplyLength) {
            // More than the host asked for is babble: the host controller fails the transfer.
            if (settings.faultValue > setup.wLength)
                return -EOVERFLOW;
            data->resize(static_cast<size_t>(settings.faultValue), 0);
        }
        return 0;
    }
    if ((setup.bmRequestType & usb::TYPE_MASK) == usb::TYPE_STANDARD &&
        setup.bRequest != usb::GET_DESCRIPTOR)
        return standardReply(usb, setup, data);
    if (!isDescriptorRequest(setup))
        return -EPIPE; // class requests, and descriptors asked of an interface or endpoint
    switch (setup.wValue >> 8) {
    case usb::DEVICE_DESCRIPTOR:
        *data = deviceDescriptor(settings);
        return 0;
    case usb::CONFIGURATION_DESCRIPTOR:
        *data = configurationDescriptor();
        return 0;
    case usb::STRING_DESCRIPTOR: {
        int index = setup.wValue & 0xFF;
        if (fault == Fault::NoStrings || (fault == Fault::StallStrings && index == 0))
            return -EPIPE;
        if (!deviceString(settings, index, data))
            return -EPIPE;
        // Only the header lies: the characters sent stay those of the string.
        if (index != 0 && fault == Fault::StringBLength)
            (*data)[0] = static_cast<unsigned char>(settings.faultValue);
        if (index != 0 && fault == Fault::StringType)
            (*data)[1] = static_cast<unsigned char>(settings.faultValue);
        return 0;
    }
    default:
        return -EPIPE;
    }
}

} // namespace

ControlAnswer answerControl(const DeviceSettings &settings, BoardModel *board,
                            const SetupPacket &setup)
{
    UsbDeviceState configured;
    return answerControl(settings, board, &configured, setup);
}

ControlAnswer answerControl(const DeviceSettings &settings, BoardModel *board, UsbDeviceState *usb,
                            const SetupPacket &setup)
{
    ControlAnswer answer;
    answer.delayMs = 0;
    bool unansweredVendorRequest =
        isVendorRequest(setup) && listed(settings.unansweredRequests, setup.bRequest);
    if (settings.fault == Fault::NoAnswer || unansweredVendorRequest) {
        answer.result = -ETIMEDOUT;
        answer.never = true;
        return answer;
    }
    answer.result = reply(settings, board, usb, setup, &answer.data);
    answer.delayMs = settings.delayMs;
    // A device that is late past the host's limit has still acted on the request.
    if (setup.timeoutMs > 0 && settings.delayMs >= setup.timeoutMs) {
        answer.result = -ETIMEDOUT;
        answer.delayMs = setup.timeoutMs;
    }
    if (answer.result < 0) {
        answer.data.clear();
        return answer;
    }
    if (answer.data.size() > static_cast<size_t>(setup.wLength))
        answer.data.resize(static_cast<size_t>(setup.wLength));
    answer.result = static_cast<int>(answer.data.size());
    return answer;
}

std::vector<unsigned char> deviceDescriptor(const DeviceSettings &settings)
{
    return {18,
            1,
            0x10,
            0x01,
            0xFF,
            0,
            0,
            8,
            static_cast<unsigned char>(settings.vid),
            static_cast<unsigned char>(settings.vid >> 8),
            static_cast<unsigned char>(settings.pid),
            static_cast<unsigned char>(settings.pid >> 8),
            0x00,
            0x01,
            MANUFACTURER_STRING,
            PRODUCT_STRING,
            static_cast<unsigned char>(settings.serial ? SERIAL_STRING : 0),
            1};
}

std::vector<unsigned char> configurationDescriptor()
{
    return {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
}
