#include "standin_control.h"

void standin_attach(int board)
{
    standinReset();
    if (board) {
        standinAddBus();
        standinAddDevice(0, StandinDevice{});
    }
}

int standin_request_count(void)
{
    return static_cast<int>(standinRequests().size());
}

int standin_request(int i, StandinRequest *request)
{
    std::vector<StandinRequest> log = standinRequests();
    if (i < 0 || i >= static_cast<int>(log.size()))
        return 0;
    *request = log[i];
    return 1;
}

void standin_counts(StandinCounts *counts)
{
    *counts = standinCounts();
}

void standin_set_transfer_delay(int micros)
{
    standinSetTransferDelayMicros(micros);
}
