// The fixture of KestrovaBoard's tests on the in-memory libusb stand-in: a fresh bus for
// each test, boards added by serial number, and the check that no device stays open.
#ifndef KESTROVA_STANDIN_FIXTURE_H
#define KESTROVA_STANDIN_FIXTURE_H

#include <gtest/gtest.h>

#include "kestrova_board.h"
#include "usb_standin.h"

// The transfer faults a typed call reports, each with its error.
struct FaultCase {
    const char *label;
    TransferFault fault;
    int error;
};

const FaultCase faultCases[] = {
    {"a stall", TransferFault::Fail, KESTROVA_ERROR_STALL},
    {"a timeout", TransferFault::TimeOut, KESTROVA_ERROR_TIMEOUT},
    {"a reply without data", TransferFault::Empty, KESTROVA_ERROR_IO},
    {"no memory for the transfer", TransferFault::OutOfMemory, KESTROVA_ERROR_NO_MEMORY},
};

class StandinBoardTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        standinReset();
        standinAddBus();
    }

    // A board with the serial number `serial` at the end of the bus; returns its index.
    int addBoard(const char *serial)
    {
        StandinDevice device;
        device.serial = serial;
        return standinAddDevice(0, device);
    }

    void expectAllClosed()
    {
        StandinCounts counts = standinCounts();
        EXPECT_EQ(counts.openNow, 0);
        EXPECT_EQ(counts.badCloses, 0);
    }
};

#endif // KESTROVA_STANDIN_FIXTURE_H
