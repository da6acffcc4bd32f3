#include "sim_bus.h"

#include <errno.h>
#include <stdio.h>

namespace {

// Another vendor's device, placed before the boards on the bus.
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

// The stall and the time-out, then the errors a failing transfer can report from a real
// host controller or kernel. MinGW's errno values differ from Linux's for some.
const TransferError transferErrors[] = {
    {EPIPE, 32, nullptr, "Broken pipe"},
    {ETIMEDOUT, 110, nullptr, "Connection timed out"},
    {EIO, 5, "EIO", "Input/output error"},
    {ENODEV, 19, "ENODEV", "No such device"},
    {EOVERFLOW, 75, "EOVERFLOW", "Value too large for defined data type"},
    {EPROTO, 71, "EPROTO", "Protocol error"},
    {EINTR, 4, "EINTR", "Interrupted system call"},
#if defined(ESHUTDOWN) // Linux's host controller gone away with the device; not in MinGW
    {ESHUTDOWN, 108, "ESHUTDOWN", "Cannot send after transport endpoint shutdown"},
#endif
};

// -errno of this platform as -errno of Linux; other results unchanged.
int linuxResult(int result)
{
    // Byte counts pass through because their negation is never an errno in the table: 8 looks up
    // -8 and stays 8, while -EPIPE finds its entry and gives -32.
    const TransferError *error = transferErrorByNumber(-result);
    return error != nullptr ? -error->linuxNumber : result;
}

} // namespace

const TransferError *transferErrorByNumber(int number)
{
    for (const TransferError &error : transferErrors)
        if (error.number == number)
            return &error;
    return nullptr;
}

const TransferError *transferErrorByOptionName(const std::string &name)
{
    // The stall and the time-out have no option name, and comparing a std::string with a null
    // pointer is undefined, so null is tested first.
    for (const TransferError &error : transferErrors)
        if (error.optionName != nullptr && name == error.optionName)
            return &error;
    return nullptr;
}

std::vector<DeviceSettings> busSettings(const SimOptions &options)
{
    std::vector<DeviceSettings> devices;
    for (int other = 1; other <= options.others; other++)
        devices.push_back(otherDevice(other));
    // With two others and one board the order is other 1, other 2, board 1, so board K sits at
    // index others + K - 1.
    devices.insert(devices.end(), options.boards.begin(), options.boards.end());
    return devices;
}

std::string requestLogLine(const std::string &node, const SetupPacket &setup, int result,
                           const std::vector<unsigned char> &reply)
{
    char fields[256];
    snprintf(fields, sizeof fields,
             "dev=%s bmRequestType=0x%02x bRequest=%d wValue=0x%04x wIndex=0x%04x wLength=%d "
             "timeout=%d result=%d reply=",
             node.c_str(), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
             setup.wLength, setup.timeoutMs, linuxResult(result));
    // The reply is appended outside the fixed buffer, so its length is not bound by the 256 bytes.
    std::string line = fields;
    // Room for a space, two hex digits and the terminating null.
    char digits[4];
    for (size_t i = 0; i < reply.size(); i++) {
        snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", reply[i]);
        line += digits;
    }
    return line;
}
