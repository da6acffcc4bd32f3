"""A PyUSB program written as PyUSB's tutorial teaches, run under kestrova-sim: find the
board, configure it, read its strings and make a vendor request; then what a real device's
configuration does in sysfs. Exits 1 with one line per failed check."""
import os
import sys

import usb.core
import usb.util

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL " + what)


dev = usb.core.find(idVendor=0x16C0, idProduct=0x05DC)
if dev is None:
    sys.exit("FAIL the board was not found")

# The tutorial's first steps.
dev.set_configuration()
cfg = dev.get_active_configuration()
check(cfg.bConfigurationValue == 1, "active configuration %d" % cfg.bConfigurationValue)
intf = cfg[(0, 0)]
check(intf.bInterfaceClass == 0xFF and intf.bNumEndpoints == 0,
      "interface class %d with %d endpoints" % (intf.bInterfaceClass, intf.bNumEndpoints))
strings = [usb.util.get_string(dev, index)
           for index in (dev.iManufacturer, dev.iProduct, dev.iSerialNumber)]
check(strings == ["Kestrova USB", "Kestrova32 DAQ", "KD-0001"], "strings %r" % strings)

# The board's own request: read_analog(5), answered with byte 0 = 0x10 + 0x20 * 5.
reply = dev.ctrl_transfer(0xC0, 6, 5, 0, 4)
check(list(reply) == [0xB0, 6, 5, 0], "read_analog(5) answered %r" % list(reply))
# write_eeprom(9, 0x42), then read_eeprom(9).
dev.ctrl_transfer(0xC0, 12, 0x42, 9, 4)
check(dev.ctrl_transfer(0xC0, 13, 9, 0, 4)[0] == 0x42, "the EEPROM lost its byte")

# Standard requests as a full-speed, bus-powered device answers them.
check(list(dev.ctrl_transfer(0x80, 0, 0, 0, 2)) == [0, 0], "device status")
check(list(dev.ctrl_transfer(0x80, 8, 0, 0, 1)) == [1], "GET_CONFIGURATION")
check(list(dev.ctrl_transfer(0x81, 10, 0, 0, 1)) == [0], "GET_INTERFACE")
dev.set_interface_altsetting(interface=0, alternate_setting=0)
dev.clear_halt(0)
try:
    dev.ctrl_transfer(0x00, 3, 1, 0)  # SET_FEATURE(DEVICE_REMOTE_WAKEUP): not supported
    check(False, "remote wakeup was accepted")
except usb.core.USBError as error:
    check(error.errno is not None, "remote wakeup: %s" % error)

# Unconfigured, the device has no active configuration and no interface folder in sysfs.
sysfs = "/sys/bus/usb/devices/1-%d" % dev.port_number
dev.set_configuration(0)
with open(sysfs + "/bConfigurationValue") as attribute:
    check(attribute.read() == "", "bConfigurationValue while unconfigured")
check(not os.path.exists(sysfs + "/1-%d:1.0" % dev.port_number), "interface left unconfigured")
try:
    dev.get_active_configuration()
    check(False, "an active configuration while unconfigured")
except usb.core.USBError:
    pass
dev.set_configuration()
check(dev.get_active_configuration().bConfigurationValue == 1, "configured again")
check(os.path.isdir(sysfs + "/1-%d:1.0" % dev.port_number), "no interface folder again")
usb.util.dispose_resources(dev)

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
