/*
 * The part of libusb-win32's libusb 0.1 API that KestrovaDAQ uses, declared from its ABI:
 * every struct 1-byte packed, paths of LIBUSB_PATH_MAX (512) characters, C linkage and the
 * default cdecl convention. The file carries libusb-win32's own header name, so that the
 * build can use a real SDK's lusb0_usb.h instead (LIBUSB_WIN32_ROOT) without a source change.
 * The static assertions pin the layout for 32-bit and 64-bit Windows: a shifted field would
 * make the library read the wrong bytes out of libusb0.dll's device lists.
 */
#ifndef KESTROVA_LUSB0_USB_H
#define KESTROVA_LUSB0_USB_H

#include <stddef.h>

#define LIBUSB_PATH_MAX 512

/* Descriptor types and sizes. */
#define USB_DT_DEVICE 0x01
#define USB_DT_DEVICE_SIZE 18

/* Fields of bmRequestType. */
#define USB_ENDPOINT_IN 0x80
#define USB_TYPE_STANDARD (0x00 << 5)
#define USB_TYPE_VENDOR (0x02 << 5)
#define USB_RECIP_DEVICE 0x00

#pragma pack(push, 1)

struct usb_device_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    unsigned short bcdUSB;
    unsigned char bDeviceClass;
    unsigned char bDeviceSubClass;
    unsigned char bDeviceProtocol;
    unsigned char bMaxPacketSize0;
    unsigned short idVendor;
    unsigned short idProduct;
    unsigned short bcdDevice;
    unsigned char iManufacturer;
    unsigned char iProduct;
    unsigned char iSerialNumber;
    unsigned char bNumConfigurations;
};

struct usb_config_descriptor; /* only ever reached through a pointer here */

struct usb_device {
    struct usb_device *next, *prev;
    char filename[LIBUSB_PATH_MAX];
    struct usb_bus *bus;
    struct usb_device_descriptor descriptor;
    struct usb_config_descriptor *config;
    void *dev; /* private to libusb */
    unsigned char devnum;
    unsigned char num_children;
    struct usb_device **children;
};

struct usb_bus {
    struct usb_bus *next, *prev;
    char dirname[LIBUSB_PATH_MAX];
    struct usb_device *devices;
    unsigned long location; /* 4 bytes on both Windows widths */
    struct usb_device *root_dev;
};

#pragma pack(pop)

typedef struct usb_dev_handle usb_dev_handle; /* opaque */

#ifdef __cplusplus
#define LUSB0_LAYOUT(condition) static_assert(condition, #condition)
#else
#define LUSB0_LAYOUT(condition) _Static_assert(condition, #condition)
#endif

LUSB0_LAYOUT(sizeof(struct usb_device_descriptor) == 18);
LUSB0_LAYOUT(offsetof(struct usb_device_descriptor, idVendor) == 8);
LUSB0_LAYOUT(offsetof(struct usb_device_descriptor, idProduct) == 10);
LUSB0_LAYOUT(offsetof(struct usb_device_descriptor, iManufacturer) == 14);
LUSB0_LAYOUT(offsetof(struct usb_device_descriptor, iProduct) == 15);
LUSB0_LAYOUT(offsetof(struct usb_device_descriptor, iSerialNumber) == 16);

#if defined(_WIN64)
LUSB0_LAYOUT(offsetof(struct usb_bus, prev) == 8);
LUSB0_LAYOUT(offsetof(struct usb_bus, dirname) == 16);
LUSB0_LAYOUT(offsetof(struct usb_bus, devices) == 528);
LUSB0_LAYOUT(offsetof(struct usb_bus, location) == 536);
LUSB0_LAYOUT(offsetof(struct usb_bus, root_dev) == 540);
LUSB0_LAYOUT(offsetof(struct usb_device, prev) == 8);
LUSB0_LAYOUT(offsetof(struct usb_device, filename) == 16);
LUSB0_LAYOUT(offsetof(struct usb_device, bus) == 528);
LUSB0_LAYOUT(offsetof(struct usb_device, descriptor) == 536);
LUSB0_LAYOUT(offsetof(struct usb_device, config) == 554);
LUSB0_LAYOUT(offsetof(struct usb_device, dev) == 562);
LUSB0_LAYOUT(offsetof(struct usb_device, devnum) == 570);
LUSB0_LAYOUT(offsetof(struct usb_device, num_children) == 571);
LUSB0_LAYOUT(offsetof(struct usb_device, children) == 572);
#elif defined(_WIN32)
LUSB0_LAYOUT(offsetof(struct usb_bus, prev) == 4);
LUSB0_LAYOUT(offsetof(struct usb_bus, dirname) == 8);
LUSB0_LAYOUT(offsetof(struct usb_bus, devices) == 520);
LUSB0_LAYOUT(offsetof(struct usb_bus, location) == 524);
LUSB0_LAYOUT(offsetof(struct usb_bus, root_dev) == 528);
LUSB0_LAYOUT(offsetof(struct usb_device, prev) == 4);
LUSB0_LAYOUT(offsetof(struct usb_device, filename) == 8);
LUSB0_LAYOUT(offsetof(struct usb_device, bus) == 520);
LUSB0_LAYOUT(offsetof(struct usb_device, descriptor) == 524);
LUSB0_LAYOUT(offsetof(struct usb_device, config) == 542);
LUSB0_LAYOUT(offsetof(struct usb_device, dev) == 546);
LUSB0_LAYOUT(offsetof(struct usb_device, devnum) == 550);
LUSB0_LAYOUT(offsetof(struct usb_device, num_children) == 551);
LUSB0_LAYOUT(offsetof(struct usb_device, children) == 552);
#else
#error "lusb0_usb.h describes libusb-win32; other platforms use libusb 0.1's usb.h"
#endif

#undef LUSB0_LAYOUT

#ifdef __cplusplus
extern "C" {
#endif

void usb_init(void);
int usb_find_busses(void);
int usb_find_devices(void);
struct usb_bus *usb_get_busses(void);

usb_dev_handle *usb_open(struct usb_device *dev);
int usb_close(usb_dev_handle *dev);

int usb_control_msg(usb_dev_handle *dev, int requesttype, int request, int value, int index,
                    char *bytes, int size, int timeout);
int usb_get_string_simple(usb_dev_handle *dev, int index, char *buf, size_t buflen);

char *usb_strerror(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVA_LUSB0_USB_H */
