/*
 * Unplugs and replugs a simulated board under a handle that stays open, on the real libusb 0.1:
 *
 *     kestrova-sim --control FIFO --log LOG -- hotplug_host FIFO LOG
 *
 * Checks that an unplugged board leaves the bus (its node, libusb's scan), that a handle
 * opened before fails with ENODEV even after the replug, and that the replugged board comes
 * back with the state it had. Prints one line per failed check and exits 1 if there was any.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <usb.h>

#include <string>
#include <vector>

#include "request_log.h"
#include "simulated_nodes.h"

namespace {

const int VENDOR_IN = 0xC0;
const int SET_WHOLE_PORT = 1;
const int READ_WHOLE_PORT = 11;
const int TIMEOUT_MS = 5000;

struct usb_device *findBoard()
{
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        for (struct usb_device *device = bus->devices; device != nullptr; device = device->next)
            if (device->descriptor.idVendor == 0x16C0 && device->descriptor.idProduct == 0x05DC)
                return device;
    return nullptr;
}

// Sends one vendor request; returns the transfer's result and byte 0 of the reply.
int request(usb_dev_handle *handle, int bRequest, int wValue, int wIndex, int *byte0)
{
    char reply[4] = {};
    int result = usb_control_msg(handle, VENDOR_IN, bRequest, wValue, wIndex, reply, sizeof reply,
                                 TIMEOUT_MS);
    *byte0 = static_cast<unsigned char>(reply[0]);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s FIFO LOG (under kestrova-sim --control FIFO --log LOG)\n",
                argv[0]);
        return 2;
    }
    std::vector<std::string> nodes = simulatedNodes();
    if (nodes.size() != 1) {
        fprintf(stderr, "%s: expects one simulated board\n", argv[0]);
        return 2;
    }
    const std::string node = "/dev/bus/usb/" + nodes[0];
    currentCase = "hotplug";
    usb_init();
    struct usb_device *board = findBoard();
    usb_dev_handle *before = board != nullptr ? usb_open(board) : nullptr;
    if (before == nullptr) {
        printf("FAIL no board to open\n");
        return 1;
    }
    int byte0 = 0;
    check(request(before, SET_WHOLE_PORT, 2, 0x5A, &byte0) == 4 && byte0 == 0x5A,
          "setting port C before the unplug");

    control(argv[1], argv[2], "unplug 1", "event=unplug dev=" + nodes[0]);
    check(request(before, READ_WHOLE_PORT, 2, 0, &byte0) == -ENODEV,
          "an open handle on an unplugged board does not fail with ENODEV");
    check(access(node.c_str(), F_OK) != 0 && errno == ENOENT, node + " is still there");
    check(open(node.c_str(), O_RDWR) < 0 && errno == ENOENT, node + " can still be opened");
    check(findBoard() == nullptr, "libusb still finds the unplugged board");

    control(argv[1], argv[2], "plug 1", "event=plug dev=" + nodes[0]);
    check(request(before, READ_WHOLE_PORT, 2, 0, &byte0) == -ENODEV,
          "a handle from before the unplug works again after the replug");
    board = findBoard();
    usb_dev_handle *after = board != nullptr ? usb_open(board) : nullptr;
    check(after != nullptr, "the replugged board cannot be found or opened");
    if (after != nullptr) {
        check(request(after, READ_WHOLE_PORT, 2, 0, &byte0) == 4 && byte0 == 0x5A,
              "the replugged board lost port C (reads " + std::to_string(byte0) + ")");
        usb_close(after);
    }
    usb_close(before);
    printf("hotplug: %d failed checks\n", failed);
    return failed == 0 ? 0 : 1;
}
