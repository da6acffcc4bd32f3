/*
 * The Kestrova32 DAQ board's identity: the USB IDs and the strings by which both libraries,
 * KestrovaDAQ and KestrovaBoard, recognise it. Defined here once, for the libraries and for
 * any host that searches for the board itself.
 */
#ifndef KESTROVA_IDENTITY_H
#define KESTROVA_IDENTITY_H

#define KESTROVA_VENDOR_ID 0x16c0
#define KESTROVA_PRODUCT_ID 0x05dc
#define KESTROVA_MANUFACTURER "Kestrova USB" /* matched exactly */
#define KESTROVA_PRODUCT "Kestrova32 DAQ" /* matched exactly */

#endif /* KESTROVA_IDENTITY_H */
