/*
 * The fourteen exported operations. Each one finds and opens the board, sends at most one
 * vendor request, closes the board and returns byte 0 of the reply, sign-extended.
 */
#include "KestrovaDAQ.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "calllock.h"
#include "daq_outcome.h"
#include "kestrova_board.h" // the error codes
#include "kestrova_operations.h"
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
// The table's names for them.
static const Source SOURCE_ZERO = NONE, SOURCE_A = ARG_A, SOURCE_B = ARG_B;

struct Request {
    int bRequest;
    Source wValue;
    Source wIndex;
    bool reportsMissing; // prints the not-found line before exiting
};

// The request table, one row per operation of kestrova_operations.h (avr's sends nothing).
#define KESTROVA_REQUEST(name, arity, bRequest, wValue, wIndex, notFound) \
    {bRequest, SOURCE_##wValue, SOURCE_##wIndex, (notFound) != 0},
static const Request requests[KESTROVA_OPERATION_COUNT] = {KESTROVA_OPERATIONS(KESTROVA_REQUEST)};
#undef KESTROVA_REQUEST

static const Request &onOffAllPort = requests[KESTROVA_OPERATION_on_off_all_port];
static const Request &onOffBitPortA = requests[KESTROVA_OPERATION_on_off_bit_porta];
static const Request &onOffBitPortB = requests[KESTROVA_OPERATION_on_off_bit_portb];
static const Request &onOffBitPortC = requests[KESTROVA_OPERATION_on_off_bit_portc];
static const Request &onOffBitPortD = requests[KESTROVA_OPERATION_on_off_bit_portd];
static const Request &readAnalog = requests[KESTROVA_OPERATION_read_analog];
static const Request &readBitPortA = requests[KESTROVA_OPERATION_read_bit_porta];
static const Request &readBitPortB = requests[KESTROVA_OPERATION_read_bit_portb];
static const Request &readBitPortC = requests[KESTROVA_OPERATION_read_bit_portc];
static const Request &readBitPortD = requests[KESTROVA_OPERATION_read_bit_portd];
static const Request &readAllPort = requests[KESTROVA_OPERATION_read_all_port];
static const Request &writeEeprom = requests[KESTROVA_OPERATION_write_eeprom];
static const Request &readEeprom = requests[KESTROVA_OPERATION_read_eeprom];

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

// Hands KestrovaBoard what the transfer came to, for kestrova_daq_last_error: a failure, or
// a reply without byte 0, leaves the call's result at the last reply's.
static void noteTransfer(int bRequest, int transferred)
{
    char text[128];
    int error = 0;
    if (transferred < 0) {
        error = errorOfTransfer(transferred);
        snprintf(text, sizeof text, "request %d to the board failed: %s (libusb %d)", bRequest,
                 strerror(-transferred), transferred);
    } else if (transferred == 0) {
        error = KESTROVA_ERROR_IO;
        snprintf(text, sizeof text, "the board answered request %d with no data", bRequest);
    }
    noteDaqCall(error, error != 0 ? text : "");
}

static int exchange(const Request &request, int a, int b)
{
    lockCalls();
    openBoard(request.reportsMissing);
    // On failure `buffer` keeps its bytes: the call returns the last reply's byte 0.
    int transferred = vendorTransfer(handle, request.bRequest, setupField(request.wValue, a, b),
                                     setupField(request.wIndex, a, b), buffer, TRANSFER_TIMEOUT_MS);
    usb_close(handle);
    noteTransfer(request.bRequest, transferred);
    // Byte 0 sign-extended, as the fourteen functions return it.
    int result = static_cast<signed char>(buffer[0]); // NOLINT(bugprone-signed-char-misuse)
    unlockCalls();
    return result;
}

extern "C" {

int KESTROVA_CALL avr(int a)
{
    lockCalls();
    openBoard(false);
    usb_close(handle);
    noteDaqCall(0, "");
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
