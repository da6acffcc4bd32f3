/*
 * The fourteen exported operations. Each one finds and opens the board, sends at most one
 * vendor request, closes the board and returns byte 0 of the reply, sign-extended.
 */
#include "KestrovaDAQ.h"

#include <stdio.h>
#include <stdlib.h>

#include "calllock.h"
#include "opendevice.h"
#include "protocol.h" // the board's identity, the request codes and the transfer's form
#include "transfer.h"

// Shared by all operations; the call lock (the bus lock of both libraries) keeps them to one
// call at a time.
static int vid;
static int pid;
static usb_dev_handle *handle;
static char buffer[REPLY_LENGTH]; // never cleared: a failed transfer returns the last reply

// Which argument fills a setup-packet field. NONE sends 0.
enum Source { NONE, ARG_A, ARG_B };

struct Request {
    int bRequest;
    Source wValue;
    Source wIndex;
    bool reportsMissing; // prints the not-found line before exiting
};

// The request table.
//                                   bRequest                     wValue wIndex not-found line
static const Request onOffAllPort  = {REQUEST_SET_PORT,            ARG_A, ARG_B, true};
static const Request onOffBitPortA = {REQUEST_SET_BIT_PORT_A,      ARG_A, ARG_B, true};
static const Request onOffBitPortB = {REQUEST_SET_BIT_PORT_A + 1,  ARG_A, ARG_B, true};
static const Request onOffBitPortC = {REQUEST_SET_BIT_PORT_A + 2,  ARG_A, ARG_B, true};
static const Request onOffBitPortD = {REQUEST_SET_BIT_PORT_A + 3,  ARG_A, ARG_B, true};
static const Request readAnalog    = {REQUEST_READ_ANALOG,         ARG_A, NONE,  false};
static const Request readBitPortA  = {REQUEST_READ_BIT_PORT_A,     ARG_A, NONE,  true};
static const Request readBitPortB  = {REQUEST_READ_BIT_PORT_A + 1, ARG_A, NONE,  true};
static const Request readBitPortC  = {REQUEST_READ_BIT_PORT_A + 2, ARG_A, NONE,  true};
static const Request readBitPortD  = {REQUEST_READ_BIT_PORT_A + 3, ARG_A, NONE,  true};
static const Request readAllPort   = {REQUEST_READ_PORT,           ARG_A, NONE,  true};
static const Request writeEeprom   = {REQUEST_WRITE_EEPROM,        ARG_B, ARG_A, true};
static const Request readEeprom    = {REQUEST_READ_EEPROM,         ARG_A, NONE,  true};

// Only the low 16 bits fit a setup-packet field.
static int setupField(Source source, int a, int b)
{
    switch (source) {
    case ARG_A:
        return a & 0xFFFF;
    case ARG_B:
        return b & 0xFFFF;
    case NONE:
        break;
    }
    return 0;
}

// Initialises libusb and opens the board into `handle`. A missing board ends the process.
static void openBoard(bool reportsMissing)
{
    usb_init();
    vid = boardVendorId();
    pid = boardProductId();
    if (usbOpenDevice(&handle, vid, vendor, pid, product, NULL, NULL, NULL) != OPEN_STATUS_OK) {
        if (reportsMissing)
            fprintf(stderr, "Could not find USB device \"%s\" with vid=0x%x pid=0x%x\n", product,
                    vid, pid);
        unlockCallsBeforeExit(); // exit handlers of the host may still call in
        exit(1);
    }
}

static int exchange(const Request &request, int a, int b)
{
    lockCalls();
    openBoard(request.reportsMissing);
    // The transfer's result is deliberately not examined: on failure `buffer` keeps its bytes.
    vendorTransfer(handle, request.bRequest, setupField(request.wValue, a, b),
                   setupField(request.wIndex, a, b), buffer, TRANSFER_TIMEOUT_MS);
    usb_close(handle);
    int result = static_cast<signed char>(buffer[0]);
    unlockCalls();
    return result;
}

extern "C" {

int KESTROVA_CALL avr(int a)
{
    lockCalls();
    openBoard(false);
    usb_close(handle);
    unlockCalls();
    return a;
}

int KESTROVA_CALL on_off_all_port(int a, int b) { return exchange(onOffAllPort, a, b); }
int KESTROVA_CALL on_off_bit_porta(int a, int b) { return exchange(onOffBitPortA, a, b); }
int KESTROVA_CALL on_off_bit_portb(int a, int b) { return exchange(onOffBitPortB, a, b); }
int KESTROVA_CALL on_off_bit_portc(int a, int b) { return exchange(onOffBitPortC, a, b); }
int KESTROVA_CALL on_off_bit_portd(int a, int b) { return exchange(onOffBitPortD, a, b); }
int KESTROVA_CALL read_analog(int a) { return exchange(readAnalog, a, 0); }
int KESTROVA_CALL read_bit_porta(int a) { return exchange(readBitPortA, a, 0); }
int KESTROVA_CALL read_bit_portb(int a) { return exchange(readBitPortB, a, 0); }
int KESTROVA_CALL read_bit_portc(int a) { return exchange(readBitPortC, a, 0); }
int KESTROVA_CALL read_bit_portd(int a) { return exchange(readBitPortD, a, 0); }
int KESTROVA_CALL read_all_port(int a) { return exchange(readAllPort, a, 0); }
int KESTROVA_CALL write_eeprom(int a, int b) { return exchange(writeEeprom, a, b); }
int KESTROVA_CALL read_eeprom(int a) { return exchange(readEeprom, a, 0); }

} // extern "C"
