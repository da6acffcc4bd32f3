#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KestrovaDAQ.h"
#include "usb_standin.h"

namespace {

// Threads that call at the same time must each get the answer to their own request, and
// the board must never be open twice at once.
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
                int ok = write_eeprom(t, static_cast<unsigned char>(value)) == value &&
                         read_eeprom(t) == value &&
                         ((on_off_bit_porta(t, on) & 0xFF) >> t & 1) == on &&
                         read_bit_porta(t) == on &&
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
