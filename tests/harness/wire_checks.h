/*
 * What crossed the bus, as every test host sees it whichever test double is beneath the
 * library (kestrova-sim's request log, the stand-in libusb0.dll's record): the control
 * transfers in order, and the wire form a vendor request of the library must have.
 */
#ifndef KESTROVA_WIRE_CHECKS_H
#define KESTROVA_WIRE_CHECKS_H

#include <string>

#include "check.h"

// One control transfer.
struct Transfer {
    std::string node; // the device's place on the bus, "BBB/DDD" as kestrova_list names it
    int requestType, request, value, index, length, timeout;
    int result; // what the device made of it: bytes, or a negated errno (kestrova-sim only)
};

// A vendor request of the library: bmRequestType 0xC0 to `node`, the request code and its two
// fields, the 4 bytes of a reply asked for, `timeout` milliseconds.
inline void checkVendorRequest(const Transfer &sent, const std::string &node, int bRequest,
                               int wValue, int wIndex, int timeout)
{
    check(sent.node == node, "the request went to %s, not %s", sent.node.c_str(), node.c_str());
    check(sent.requestType == 0xC0, "bmRequestType 0x%x", sent.requestType);
    check(sent.request == bRequest, "bRequest %d, expected %d", sent.request, bRequest);
    check(sent.value == wValue, "wValue 0x%x, expected 0x%x", sent.value, wValue);
    check(sent.index == wIndex, "wIndex 0x%x, expected 0x%x", sent.index, wIndex);
    check(sent.length == 4, "wLength %d", sent.length);
    check(sent.timeout == timeout, "timeout %d, expected %d", sent.timeout, timeout);
}

#endif // KESTROVA_WIRE_CHECKS_H
