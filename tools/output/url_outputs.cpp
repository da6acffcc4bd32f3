// The outputs that send to a server, by the scheme of their URL.
#include "output.h"

extern const OutputModule influxOutput;

const OutputModule *const urlOutputs[] = {&influxOutput, nullptr};
