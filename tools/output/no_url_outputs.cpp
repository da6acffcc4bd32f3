// Where `kestrova record` is not built (it runs on Linux), no output sends to a server.
#include "output.h"

const OutputModule *const urlOutputs[] = {nullptr};
