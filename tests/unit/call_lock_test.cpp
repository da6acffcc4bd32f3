#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KestrovaDAQ.h"
#include "usb_standin.h"

namespace {

using SetBit = int(KESTROVA_CALL *)(int, int);
using ReadBit = int(KESTROVA_CALL *)(int);
const SetBit setBit[] = {on_off_bit_porta, on_off_bit_portb, on_off_bit_portc, on_off_bit_portd};
const ReadBit readBit[] = {read_bit_porta, read_bit_portb, read_bit_portc, read_bit_portd};

// Threads that call at the same time must each get the answer to their own request, and
// the board must never be open twice at once. Each thread owns one EEPROM address, one
// analog channel and one bit of every port, so every answer it gets is predictable.
TEST(CallLock, ConcurrentCallsAreSerialised)
{
    standinReset();
    standinAddDevice(standinAddBus(), StandinDevice{});
    standinSetTransferDelayMicros(20); // widen the window in which calls could overlap

    const int threads = 8;
    const int rounds = 100;
    std::atomic<int> wrongResults{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, &wrongResults] {
            for (int i = 0; i < rounds; i++) {
                signed char value = static_cast<signed char>(t * 31 + i);
                int on = i & 1;
                int port = i / 2 % 4;
                int ok = write_eeprom(t, static_cast<unsigned char>(value)) == value &&
                         read_eeprom(t) == value &&
                         ((setBit[port](t, on) & 0xFF) >> t & 1) == on &&
                         readBit[port](t) == on &&
                         read_analog(t) == static_cast<signed char>(0x10 + 0x20 * t) &&
                         avr(t) == t;
                if (!ok)
                    wrongResults++;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();

    EXPECT_EQ(wrongResults, 0);
    StandinCounts counts = standinCounts();
    EXPECT_EQ(counts.opens, threads * rounds * 6);
    EXPECT_EQ(counts.closes, counts.opens);
    EXPECT_EQ(counts.maxOpenAtOnce, 1);
    EXPECT_EQ(counts.badCloses, 0);
}

} // namespace
