/*
 * What the stand-in libusb0.dll offers the Windows test hosts beside libusb's own functions:
 * attaching the simulated board, and reading back what crossed the wire. Plain C entry points,
 * so that nothing of the C++ stand-in crosses the DLL boundary; the hosts read the record as
 * the harness's transfers (standinTransfers).
 */
#ifndef KESTROVA_STANDIN_CONTROL_H
#define KESTROVA_STANDIN_CONTROL_H

#include <stdio.h>

#include <string>
#include <vector>

#include "usb_standin.h" // StandinRequest, StandinCounts
#include "wire_checks.h" // Transfer

#if defined(KESTROVA_STANDIN_DLL)
#define STANDIN_CONTROL __declspec(dllexport)
#else
#define STANDIN_CONTROL __declspec(dllimport)
#endif

extern "C" {

// Empties the device tree, the request log and the counters. With board set, one bus then
// holds one Kestrova32 DAQ in its power-on state; without it there is no bus at all.
STANDIN_CONTROL void standin_attach(int board);

STANDIN_CONTROL int standin_request_count(void);
// Copies entry i of the request log; returns 0 when there is no such entry.
STANDIN_CONTROL int standin_request(int i, StandinRequest *request);
STANDIN_CONTROL void standin_counts(StandinCounts *counts);
// Makes every vendor request take this long, to widen windows in which calls could overlap.
STANDIN_CONTROL void standin_set_transfer_delay(int micros);
// Makes every usb_find_busses take this long, so that two searches at once meet in it.
STANDIN_CONTROL void standin_set_rescan_delay(int micros);

// For the KestrovaBoard host: `count` boards with the serial numbers KD-0001, KD-0002, ... on
// one bus (devices 0, 1, ...); a transfer fault (0 none, 1 stall, 2 empty reply, 3 timeout)
// for one device; unplugging and replugging one.
STANDIN_CONTROL void standin_attach_boards(int count);
STANDIN_CONTROL void standin_set_transfer_fault(int device, int fault);
STANDIN_CONTROL void standin_unplug(int device);
STANDIN_CONTROL void standin_replug(int device);

} // extern "C"

// Where the stand-in puts device i (counting from 0 in the order attached): all on bus 001,
// as kestrova_list reports the place.
inline std::string standinLocation(int device)
{
    char location[16];
    snprintf(location, sizeof location, "001/%03d", device + 1);
    return location;
}

// The transfers of the stand-in's record from entry `first` on.
inline std::vector<Transfer> standinTransfers(int first)
{
    std::vector<Transfer> transfers;
    StandinRequest sent{};
    for (int i = first; standin_request(i, &sent); i++)
        transfers.push_back(Transfer{standinLocation(sent.device), sent.requestType, sent.request,
                                     sent.value, sent.index, sent.length, sent.timeout, 0});
    return transfers;
}

#endif // KESTROVA_STANDIN_CONTROL_H
