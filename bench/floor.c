#include "floor.h"

#include <usb.h>

enum {
    BOARD_VENDOR_ID = 0x16C0,
    BOARD_PRODUCT_ID = 0x05DC,
    VENDOR_REQUEST_TYPE = 0xC0,
    REPLY_LENGTH = 4,
    TIMEOUT_MS = 5000,
    STRING_SIZE = 256
};

static void readString(usb_dev_handle *handle, int index)
{
    char text[STRING_SIZE];
    /* Index 0 means the device has no such string, so nothing is requested. The text is dropped;
       only the transfer counts. */
    if (index != 0)
        usb_get_string_simple(handle, index, text, sizeof text);
}

/* The walk to the first device with the board's IDs that opens; *board is that device. */
static usb_dev_handle *openFirstBoard(struct usb_device **board)
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus *bus = usb_get_busses(); bus != NULL; bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev != NULL; dev = dev->next) {
            if (dev->descriptor.idVendor != BOARD_VENDOR_ID ||
                dev->descriptor.idProduct != BOARD_PRODUCT_ID)
                continue;
            usb_dev_handle *handle = usb_open(dev);
            if (handle == NULL)
                continue;
            *board = dev;
            return handle;
        }
    }
    return NULL;
}

usb_dev_handle *floorOpen(void)
{
    struct usb_device *board;
    return openFirstBoard(&board);
}

/* As a call of the library opens the board: with its three strings read. */
static usb_dev_handle *openBoard(void)
{
    /* Set only when a handle comes back, so the NULL check must precede any use of the descriptor. */
    struct usb_device *board;
    usb_dev_handle *handle = openFirstBoard(&board);
    if (handle == NULL)
        return NULL;
    readString(handle, board->descriptor.iManufacturer);
    readString(handle, board->descriptor.iProduct);
    readString(handle, board->descriptor.iSerialNumber);
    return handle;
}

int floorExchange(int request, int value, int index)
{
    usb_dev_handle *handle = openBoard();
    if (handle == NULL)
        return FLOOR_NO_BOARD;
    /* As the library's: one buffer kept from call to call, not zeroed before the transfer. */
    static char reply[REPLY_LENGTH];
    usb_control_msg(handle, VENDOR_REQUEST_TYPE, request, value, index, reply, REPLY_LENGTH,
                    TIMEOUT_MS);
    usb_close(handle);
    return (signed char)reply[0];
}

int floorPresence(int a)
{
    usb_dev_handle *handle = openBoard();
    if (handle == NULL)
        return FLOOR_NO_BOARD;
    usb_close(handle);
    return a;
}
