/*
 * Answers control transfers for simulated devices and applies their configured faults on the way.
 * simulatedDevices builds the devices; each transfer then goes through answerTransfer, which first
 * drops those that get no answer, lets reply produce the full data or an error, and last applies
 * the time-out and the requested length. Vendor requests reach the board model, whose state lives
 * in the SimDevice from one transfer to the next, while descriptors are built afresh from the
 * settings. Nothing here sleeps: answerDelay only tells the caller how long to wait.
 */
#include "sim_device.h"

namespace {

const int GET_DESCRIPTOR = 6;
const int DEVICE_DESCRIPTOR_TYPE = 1;
const int CONFIGURATION_DESCRIPTOR_TYPE = 2;
const int STRING_DESCRIPTOR_TYPE = 3;
const int LANGUAGE_US_ENGLISH = 0x0409;
const int STANDARD_IN = 0x80; // device-to-host, standard, device
// Selects the type bits of bmRequestType: 0xC0 & 0x60 is 0x40, a vendor request, while 0x80 & 0x60
// is 0, a standard one.
const int TYPE_MASK = 0x60;
const int TYPE_VENDOR = 0x40;
const int DIRECTION_IN = 0x80;

// The device descriptor announces these indexes and deviceString answers them, so both must use
// the same numbers. Index 0 is not a string but the list of languages.
enum StringIndex { MANUFACTURER_STRING = 1, PRODUCT_STRING = 2, SERIAL_STRING = 3 };

// Each byte of the text becomes one little-endian 16-bit unit with a zero high byte: "KD" gives 06
// 03 4B 00 44 00.
std::vector<unsigned char> stringDescriptor(const std::string &text)
{
    // 126 units make 2 + 252 = 254 bytes; one more would make 256, which wraps to 0 in the length
    // byte.
    size_t units = text.size() < 126 ? text.size() : 126; // bLength is one byte
    std::vector<unsigned char> descriptor = {static_cast<unsigned char>(2 + 2 * units),
                                             STRING_DESCRIPTOR_TYPE};
    for (size_t i = 0; i < units; i++) {
        descriptor.push_back(static_cast<unsigned char>(text[i]));
        descriptor.push_back(0);
    }
    return descriptor;
}

// The string descriptor the device holds at `index`, or false when it has none.
bool deviceString(const SimDevice &device, int index, std::vector<unsigned char> *descriptor)
{
    switch (index) {
    case 0:
        *descriptor = {4, STRING_DESCRIPTOR_TYPE, LANGUAGE_US_ENGLISH & 0xFF,
                       LANGUAGE_US_ENGLISH >> 8};
        return true;
    case MANUFACTURER_STRING:
        *descriptor = stringDescriptor(device.settings.manufacturer);
        return true;
    case PRODUCT_STRING:
        *descriptor = stringDescriptor(device.settings.product);
        return true;
    case SERIAL_STRING:
        // A device without a serial stalls here, in step with deviceDescriptor, which then
        // announces index 0 for it.
        if (!device.settings.serial)
            return false;
        *descriptor = stringDescriptor(*device.settings.serial);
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

// Another vendor's device, placed before the boards on the bus. Every second one has the
// board's vendor ID and strings but another product ID.
DeviceSettings otherDevice(int number)
{
    DeviceSettings settings;
    if (number % 2 == 0) {
        settings.pid = 0x05DD;
    } else {
        settings.vid = 0x1D6B;
        settings.pid = 0x0002;
        settings.manufacturer = "Linux Foundation";
        settings.product = "Other device " + std::to_string(number);
    }
    settings.serial = "OTHER-" + std::to_string(number);
    return settings;
}

} // namespace

std::vector<SimDevice> simulatedDevices(const SimOptions &options)
{
    std::vector<SimDevice> devices;
    for (int other = 1; other <= options.others; other++)
        devices.push_back(SimDevice{"", otherDevice(other), {}});
    for (const DeviceSettings &settings : options.boards)
        devices.push_back(SimDevice{"", settings, {}});
    // Runs for the other devices too, so a vendor request sent to one of them also finds a board
    // model in a defined state.
    for (SimDevice &device : devices)
        boardReset(&device.board);
    return devices;
}

std::vector<unsigned char> deviceDescriptor(const DeviceSettings &settings)
{
    // USB sends 16-bit fields low byte first, so vendor ID 0x16C0 goes out as C0 16. A serial
    // index of 0 tells the host that there is no serial string to ask for.
    return {18, 1, 0x10, 0x01, 0xFF, 0, 0, 8,
            static_cast<unsigned char>(settings.vid), static_cast<unsigned char>(settings.vid >> 8),
            static_cast<unsigned char>(settings.pid), static_cast<unsigned char>(settings.pid >> 8),
            0x00, 0x01, MANUFACTURER_STRING, PRODUCT_STRING,
            static_cast<unsigned char>(settings.serial ? SERIAL_STRING : 0), 1};
}

// One configuration with one vendor-specific interface and no endpoints besides endpoint 0.
std::vector<unsigned char> configurationDescriptor()
{
    // The 18 is the total length of both 9-byte descriptors and must grow if anything is appended.
    // The 50 is in units of 2 mA, so the device asks for 100 mA from the bus.
    return {9, 2, 18, 0, 1, 1, 0, 0x80, 50,
            9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
}

namespace {

// The reply before it is cut to the length asked for (returns 0), or a TRANSFER_ error.
int reply(SimDevice *device, const ControlSetup &setup, std::vector<unsigned char> *data)
{
    const DeviceSettings &settings = device->settings;
    Fault fault = settings.fault;
    if ((setup.requestType & TYPE_MASK) == TYPE_VENDOR) {
        // The firmware answers every request it knows with data, so it only takes IN requests.
        if (fault == Fault::StallVendor || listed(settings.stalledRequests, setup.request) ||
            (setup.requestType & DIRECTION_IN) == 0)
            return TRANSFER_STALLED;
        // This check and the stalls above come before boardAnswer, so a request that fails through
        // them never reaches the board model.
        if (fault == Fault::Errno)
            return -settings.faultValue;
        unsigned char answer[BOARD_REPLY_LENGTH];
        int length = boardAnswer(&device->board, setup.request, setup.value, setup.index, answer);
        if (length < 0)
            return TRANSFER_STALLED;
        data->assign(answer, answer + length);
        // The board has already handled the request when its reply length is falsified. With
        // wLength 8, a value of 3 keeps the first three bytes, and 10 fails the transfer with
        // TRANSFER_OVERFLOW.
        if (fault == Fault::ReplyLength) {
            // More than the host asked for is babble: the host controller fails the transfer.
            if (settings.faultValue > setup.length)
                return TRANSFER_OVERFLOW;
            // A value longer than the real answer is padded with zero bytes.
            data->resize(static_cast<size_t>(settings.faultValue), 0);
        }
        return 0;
    }
    if (setup.requestType != STANDARD_IN || setup.request != GET_DESCRIPTOR)
        return TRANSFER_STALLED; // no other request is part of this board's firmware
    // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks for
    // string 2, the product.
    switch (setup.value >> 8) {
    case DEVICE_DESCRIPTOR_TYPE:
        *data = deviceDescriptor(settings);
        return 0;
    case CONFIGURATION_DESCRIPTOR_TYPE:
        *data = configurationDescriptor();
        return 0;
    case STRING_DESCRIPTOR_TYPE: {
        int index = setup.value & 0xFF;
        // StallStrings refuses only the language list, so a host that skips it can still read the
        // strings; NoStrings refuses every index.
        if (fault == Fault::NoStrings || (fault == Fault::StallStrings && index == 0))
            return TRANSFER_STALLED;
        if (!deviceString(*device, index, data))
            return TRANSFER_STALLED;
        // Only the header lies: the characters sent stay those of the string.
        if (index != 0 && fault == Fault::StringBLength)
            (*data)[0] = static_cast<unsigned char>(settings.faultValue);
        // Index 0 is spared by both header faults, so the host still gets a correct language list
        // before it meets the bad string.
        if (index != 0 && fault == Fault::StringType)
            (*data)[1] = static_cast<unsigned char>(settings.faultValue);
        return 0;
    }
    default:
        return TRANSFER_STALLED;
    }
}

} // namespace

int answerTransfer(SimDevice *device, const ControlSetup &setup,
                   std::vector<unsigned char> *data)
{
    data->clear();
    // Must come before reply: an unanswered request does not change the board, unlike a late one.
    if (neverAnswers(device->settings, setup))
        return TRANSFER_TIMED_OUT;
    int result = reply(device, setup, data);
    // Checked after reply so that the board has acted although the host sees a failure. A delay
    // equal to the time-out is already late: with a time-out of 100 ms, 99 succeeds and 100 fails.
    // A time-out of 0 switches the check off.
    if (setup.timeout > 0 && device->settings.delayMs >= setup.timeout)
        result = TRANSFER_TIMED_OUT;
    if (result < 0) {
        data->clear();
        return result;
    }
    // Asking for less than the whole is normal: a host that requests 8 bytes of the 18-byte device
    // descriptor gets the first 8 and a result of 8.
    if (data->size() > static_cast<size_t>(setup.length))
        data->resize(static_cast<size_t>(setup.length));
    return static_cast<int>(data->size());
}

bool neverAnswers(const DeviceSettings &settings, const ControlSetup &setup)
{
    return settings.fault == Fault::NoAnswer ||
           ((setup.requestType & TYPE_MASK) == TYPE_VENDOR &&
            listed(settings.unansweredRequests, setup.request));
}

int answerDelay(const DeviceSettings &settings, const ControlSetup &setup)
{
    // With a delay of 500 and a time-out of 200 the caller waits 200 ms, after which
    // answerTransfer's result is the time-out.
    if (setup.timeout > 0 && settings.delayMs > setup.timeout)
        return setup.timeout;
    return settings.delayMs;
}

std::string hexText(const std::vector<unsigned char> &bytes, const char *separator,
                    const char *format)
{
    std::string text;
    char digits[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(digits, sizeof digits, format, bytes[i]);
        if (i > 0)
            text += separator;
        text += digits;
    }
    return text;
}

void logTransfer(FILE *log, const SimDevice &device, const ControlSetup &setup, int result,
                 const std::vector<unsigned char> &reply)
{
    fprintf(log,
            "dev=%s bmRequestType=0x%02x bRequest=%u wValue=0x%04x wIndex=0x%04x wLength=%u "
            "timeout=%u result=%d reply=%s\n",
            device.node.c_str(), static_cast<unsigned>(setup.requestType),
            static_cast<unsigned>(setup.request), static_cast<unsigned>(setup.value),
            static_cast<unsigned>(setup.index), static_cast<unsigned>(setup.length),
            static_cast<unsigned>(setup.timeout), result, hexText(reply, " ").c_str());
    fflush(log);
}
