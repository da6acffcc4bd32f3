#include "bus.h"
#include "usb_standin.h"

const long benchTidyInterval = 4096;

static int otherDevices;

static void buildBus()
{
    standinReset();
    int bus = standinAddBus();
    for (int i = 0; i < otherDevices; i++) {
        StandinDevice other;
        other.idVendor = 0x1D6B;
        // Alternates two product IDs: i = 0 gives 0x0002, i = 1 gives 0x0003, i = 2 gives 0x0002
        // again.
        other.idProduct = static_cast<unsigned short>(0x0002 + i % 2);
        other.manufacturer = "Linux Foundation";
        other.product = "xHCI Host Controller";
        other.serial = "0000:00:14.0";
        standinAddDevice(bus, other);
    }
    standinAddDevice(bus, StandinDevice{});
}

void benchTidyBus() { buildBus(); }

const char *benchPrepareBus(int others)
{
    otherDevices = others;
    buildBus();
    return "in-memory libusb stand-in";
}
