#include "standin_control.h"

void standin_attach(int board)
{
    standinReset();
    if (board) {
        standinAddBus();
        standinAddDevice(0, StandinDevice{});
    }
}

int standin_request_count(void) { return static_cast<int>(standinRequests().size()); }

int standin_request(int i, StandinRequest *request)
{
    // The bounds check and the read use this one local vector, so both see the same length.
    std::vector<StandinRequest> log = standinRequests();
    if (i < 0 || i >= static_cast<int>(log.size()))
        return 0;
    *request = log[i];
    return 1;
}

void standin_counts(StandinCounts *counts) { *counts = standinCounts(); }

void standin_set_transfer_delay(int micros) { standinSetTransferDelayMicros(micros); }

void standin_set_rescan_delay(int micros) { standinSetRescanDelayMicros(micros); }

void standin_attach_boards(int count)
{
    static const char *const serials[] = {"KD-0001", "KD-0002", "KD-0003", "KD-0004"};
    standinReset();
    standinAddBus();
    // A count above 4 attaches four boards; zero or less leaves a bus with no device.
    for (int i = 0; i < count && i < 4; i++) {
        StandinDevice board;
        board.serial = serials[i];
        standinAddDevice(0, board);
    }
}

void standin_set_transfer_fault(int device, int fault)
{
    static const TransferFault faults[] = {TransferFault::None, TransferFault::Fail,
                                           TransferFault::Empty, TransferFault::TimeOut};
    // A code outside 0 to 3 leaves the device's fault as it was.
    if (fault >= 0 && fault < 4)
        standinDevice(device).transferFault = faults[fault];
}

void standin_unplug(int device) { standinUnplug(device); }

void standin_replug(int device) { standinReplug(device); }
