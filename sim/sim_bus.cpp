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

// -errno of this platform as -errno of Linux; other results unchanged.
int linuxResult(int result)
{
    struct ErrorNumber {
        int here;
        int linux;
    };
    static const ErrorNumber numbers[] = {
        {EPIPE, 32}, {ETIMEDOUT, 110}, {ENODEV, 19}, {EIO, 5}, {EOVERFLOW, 75}, {EPROTO, 71},
    };
    for (const ErrorNumber &number : numbers)
        if (result == -number.here)
            return -number.linux;
    return result;
}

} // namespace

std::vector<DeviceSettings> busSettings(const SimOptions &options)
{
    std::vector<DeviceSettings> devices;
    for (int other = 1; other <= options.others; other++)
        devices.push_back(otherDevice(other));
    devices.insert(devices.end(), options.boards.begin(), options.boards.end());
    return devices;
}

std::string requestLogLine(const std::string &node, const SetupPacket &setup,
                           const ControlAnswer &answer)
{
    char fields[256];
    snprintf(fields, sizeof fields,
             "dev=%s bmRequestType=0x%02x bRequest=%d wValue=0x%04x wIndex=0x%04x wLength=%d "
             "timeout=%d result=%d reply=",
             node.c_str(), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
             setup.wLength, setup.timeoutMs, linuxResult(answer.result));
    std::string line = fields;
    char digits[4];
    for (size_t i = 0; i < answer.data.size(); i++) {
        snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", answer.data[i]);
        line += digits;
    }
    return line;
}
