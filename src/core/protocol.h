/*
 * The board's identity and its vendor requests: what both libraries, KestrovaDAQ and
 * KestrovaBoard, send to a Kestrova32 DAQ board and how they recognise it.
 */
#ifndef KESTROVA_PROTOCOL_H
#define KESTROVA_PROTOCOL_H

#include "kestrova_identity.h"
#include "kestrova_operations.h"

/* The board's identity (kestrova_identity.h): the IDs low byte first, the strings matched
 * exactly. */
static const char vendor[] = KESTROVA_MANUFACTURER;
static const char product[] = KESTROVA_PRODUCT;
static const unsigned char rawVid[2] = {KESTROVA_VENDOR_ID & 0xFF, KESTROVA_VENDOR_ID >> 8};
static const unsigned char rawPid[2] = {KESTROVA_PRODUCT_ID & 0xFF, KESTROVA_PRODUCT_ID >> 8};

/* Every request is a vendor request with a 4-byte reply; the data travels in wValue and
 * wIndex. */
static const int VENDOR_REQUEST_TYPE = 0xC0; /* device-to-host, vendor, device */
static const int REPLY_LENGTH = 4;
static const int TRANSFER_TIMEOUT_MS = 5000;

/* The request codes (bRequest), from the table of the operations. Ports A..D are
 * consecutive codes. */
enum BoardRequest {
    REQUEST_SET_PORT = KESTROVA_REQUEST_on_off_all_port, /* wValue port, wIndex value */
    REQUEST_SET_BIT_PORT_A =
        KESTROVA_REQUEST_on_off_bit_porta, /* ..5 for D: wValue bit, wIndex state */
    REQUEST_READ_ANALOG = KESTROVA_REQUEST_read_analog, /* wValue channel */
    REQUEST_READ_BIT_PORT_A = KESTROVA_REQUEST_read_bit_porta, /* ..10 for D: wValue bit */
    REQUEST_READ_PORT = KESTROVA_REQUEST_read_all_port, /* wValue port */
    REQUEST_WRITE_EEPROM = KESTROVA_REQUEST_write_eeprom, /* wValue value, wIndex address */
    REQUEST_READ_EEPROM = KESTROVA_REQUEST_read_eeprom /* wValue address */
};

static inline int boardVendorId(void) { return rawVid[1] * 256 + rawVid[0]; }
static inline int boardProductId(void) { return rawPid[1] * 256 + rawPid[0]; }

#endif /* KESTROVA_PROTOCOL_H */
