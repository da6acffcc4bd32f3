// The fourteen operations under their library names, each carried out on an open board
// through the KestrovaBoard API.
#ifndef KESTROVA_PANEL_OPERATIONS_H
#define KESTROVA_PANEL_OPERATIONS_H

#include <string>

#include "kestrova_board.h"

struct PanelOperation {
    const char *name;
    int arity; // 1 or 2
    // Returns reply byte 0 (0..255) or a negative KESTROVA_ERROR_*.
    int (*run)(struct kestrova_board *board, const int *args);
};

// The operation named `name`, or nullptr.
const PanelOperation *findPanelOperation(const std::string &name);

#endif // KESTROVA_PANEL_OPERATIONS_H
