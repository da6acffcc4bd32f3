/*
 * How each call of KestrovaDAQ's fourteen functions went, handed to KestrovaBoard, which
 * keeps it per thread for kestrova_daq_last_error (board.cpp).
 */
#ifndef KESTROVA_DAQ_OUTCOME_H
#define KESTROVA_DAQ_OUTCOME_H

#include "bus_lock.h" // KESTROVA_PRIVATE_API

#ifdef __cplusplus
extern "C" {
#endif

/* The error of the calling thread's call that just ended (0 when it got the board's answer)
 * and, for an error, its text for kestrova_error_detail. Not part of the public API:
 * exported like kestrova_private_bus_lock, for libKestrovaDAQ.so.1 alone. */
KESTROVA_PRIVATE_API void kestrova_private_note_daq_call(int error, const char *detail);

#ifdef __cplusplus
}
#endif

/* With the bus lock held: hands KestrovaBoard the call's outcome. On Windows through the
 * memory the two DLLs share for the bus lock, so that KestrovaDAQ.dll imports nothing from
 * KestrovaBoard.dll; elsewhere through the private export. */
static inline void noteDaqCall(int error, const char *detail)
{
#if defined(_WIN32)
    noteDaqOutcome(error, detail);
#else
    kestrova_private_note_daq_call(error, detail);
#endif
}

#endif /* KESTROVA_DAQ_OUTCOME_H */
