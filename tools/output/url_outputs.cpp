// The outputs that send to a server, by the scheme of their URL.
#include "output.h"

extern const OutputModule influxOutput;
extern const OutputModule mqttOutput;
extern const OutputModule mqttsOutput;

const OutputModule *const urlOutputs[] = {&influxOutput, &mqttOutput, &mqttsOutput, nullptr};
