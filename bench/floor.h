/*
 * The floor: the libusb 0.1 calls that one call of the library cannot avoid, made directly.
 * It initialises libusb, rescans the buses, walks to the first device with the board's IDs,
 * opens it, reads its manufacturer, product and serial strings, makes at most one vendor
 * request and closes it. No name matching, no lock, no fallback: what is left over when the
 * library's own work is taken away.
 */
#ifndef KESTROVA_BENCH_FLOOR_H
#define KESTROVA_BENCH_FLOOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* The vendor request `request` with wValue and wIndex; returns reply byte 0, sign-extended,
 * or FLOOR_NO_BOARD. */
int floorExchange(int request, int value, int index);

/* Opens and closes the board, as a presence check does; returns a, or FLOOR_NO_BOARD. */
int floorPresence(int a);

enum { FLOOR_NO_BOARD = -1000 };

struct usb_dev_handle;

/* Initialises libusb, rescans the buses and opens the first device with the board's IDs, as
 * the floor does, without reading its strings: the board opened directly, as a program
 * without the library would. Returns NULL if none opens; usb_close() closes it. */
struct usb_dev_handle *floorOpen(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVA_BENCH_FLOOR_H */
