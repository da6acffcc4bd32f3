/*
 * What board.cpp lends the scan engine (scan.cpp) beyond the public API. Not exported.
 */
#ifndef KESTROVA_BOARD_INTERNAL_H
#define KESTROVA_BOARD_INTERNAL_H

#include "kestrova_board.h"

// The serial number the board had when it was opened (empty when it has none) and the
// handle's transfer timeout. Returns 0, or KESTROVA_ERROR_INVALID_ARGUMENT for something
// that is not an open handle.
int boardIdentity(struct kestrova_board *board, char serial[KESTROVA_TEXT_MAX], int *timeoutMs);

// Stores `text` as the calling thread's kestrova_error_detail and returns error.
int boardFail(int error, const char *text);

#endif /* KESTROVA_BOARD_INTERNAL_H */
