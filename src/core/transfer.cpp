#include "transfer.h"

#include <errno.h>

#include "kestrova_board.h"
#include "protocol.h"

// libusb's negative results: Debian's libusb 0.1 passes the kernel's errno value on, and
// libusb-win32 uses the same classic values except for a timeout, which it reports as 116.
#if defined(_WIN32)
static const int USB_TIMED_OUT = 116;
#else
static const int USB_TIMED_OUT = ETIMEDOUT;
#endif

int vendorTransfer(usb_dev_handle *handle, int request, int value, int index, char reply[4],
                   int timeoutMs)
{
    return usb_control_msg(handle, VENDOR_REQUEST_TYPE, request, value, index, reply, REPLY_LENGTH,
                           timeoutMs);
}

int errorOfTransfer(int usbResult)
{
    if (usbResult == -USB_TIMED_OUT)
        return KESTROVA_ERROR_TIMEOUT;
    switch (-usbResult) {
    case EPIPE:
        return KESTROVA_ERROR_STALL;
    case ENODEV:
#if defined(ESHUTDOWN)
    case ESHUTDOWN: // the host controller went away with the board
#endif
        return KESTROVA_ERROR_DISCONNECTED;
    case ENOMEM:
        return KESTROVA_ERROR_NO_MEMORY;
    default:
        return KESTROVA_ERROR_IO;
    }
}
