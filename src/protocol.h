/*
 * The board's identity and its vendor requests: what both libraries, KestrovaDAQ and
 * KestrovaBoard, send to a Kestrova32 DAQ board and how they recognise it.
 */
#ifndef KESTROVA_PROTOCOL_H
#define KESTROVA_PROTOCOL_H

#include "kestrova_identity.h"

/* The board's identity (kestrova_identity.h): its IDs, and the strings matched exactly. */
static const char vendor[] = KESTROVA_MANUFACTURER;
static const char product[] = KESTROVA_PRODUCT;

/* Every request is a vendor request with a 4-byte reply; the data travels in wValue and
 * wIndex. */
static const int VENDOR_REQUEST_TYPE = 0xC0; /* device-to-host, vendor, device */
static const int REPLY_LENGTH = 4;
static const int TRANSFER_TIMEOUT_MS = 5000;

/* The request codes (bRequest). Ports A..D are consecutive codes. */
enum BoardRequest {
    REQUEST_SET_PORT = 1,         /* wValue port, wIndex value */
    REQUEST_SET_BIT_PORT_A = 2,   /* ..5 for D: wValue bit, wIndex state */
    REQUEST_READ_ANALOG = 6,      /* wValue channel */
    REQUEST_READ_BIT_PORT_A = 7,  /* ..10 for D: wValue bit */
    REQUEST_READ_PORT = 11,       /* wValue port */
    REQUEST_WRITE_EEPROM = 12,    /* wValue value, wIndex address */
    REQUEST_READ_EEPROM = 13      /* wValue address */
};

static inline int boardVendorId(void) { return KESTROVA_VENDOR_ID; }
static inline int boardProductId(void) { return KESTROVA_PRODUCT_ID; }

#endif /* KESTROVA_PROTOCOL_H */
