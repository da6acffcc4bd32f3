// What a read on an open KestrovaBoard costs, timed in pairs (pairs.h) on the simulated board:
//   board/read_vs_bare     kestrova_read_analog against a bare usb_control_msg on a libusb
//                          handle opened once (the goal: within 2%)
//   board/read_vs_call     kestrova_read_analog against read_analog of the fourteen functions,
//                          which find and open the board on every call
//   board/bare_vs_itself   the bare transfer paired with itself: how far the machine's noise
//                          scatters a ratio that is 1 by construction
// With --loop-seconds=S it times nothing in pairs: it reads the eight analog channels in turn
// for S seconds and prints {"reads": N, "seconds": S, "errors": E} as JSON.
// Run under kestrova-sim with one board.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <usb.h>

#include <chrono>

#include "KestrovaDAQ.h"
#include "floor.h"
#include "kestrova_board.h"
#include "pairs.h"

namespace {

const int CHANNEL = 3;
const int READ_ANALOG_REQUEST = 6;
const long ROUNDS = 10; // reads per contender and pair

struct kestrova_board *board;
// The board opened directly through libusb (floorOpen), as a program without the library would.
usb_dev_handle *bare;

int bareRead()
{
    char reply[4] = {0};
    usb_control_msg(bare, 0xC0, READ_ANALOG_REQUEST, CHANNEL, 0, reply, sizeof reply, 5000);
    return static_cast<unsigned char>(reply[0]);
}

int boardRead() { return kestrova_read_analog(board, CHANNEL); }
int callRead() { return read_analog(CHANNEL); }

void nothing() {}

void readVsBare(benchmark::State &state)
{
    racePairs(state, "board", boardRead, "bare", bareRead, ROUNDS, nothing);
}

void readVsCall(benchmark::State &state)
{
    racePairs(state, "board", boardRead, "call", callRead, 1, nothing);
}

void bareVsItself(benchmark::State &state)
{
    racePairs(state, "board", bareRead, "bare", bareRead, ROUNDS, nothing);
}

int loop(double seconds)
{
    long reads = 0;
    long errors = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int channel = 0; channel < 8; channel++)
            if (kestrova_read_analog(board, channel) < 0)
                errors++;
        reads += 8;
        elapsed = std::chrono::steady_clock::now() - start;
    } while (elapsed.count() < seconds);
    printf("{\"reads\": %ld, \"seconds\": %.3f, \"errors\": %ld}\n", reads, elapsed.count(),
           errors);
    return errors == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (kestrova_open(nullptr, &board) != 0 || (bare = floorOpen()) == nullptr) {
        fprintf(stderr, "board_bench: no board (%s); run it under kestrova-sim\n",
                kestrova_error_detail());
        return 2;
    }
    // All three must read the same value from the same board.
    if (boardRead() != bareRead() || boardRead() != callRead()) {
        fprintf(stderr, "board_bench: the contenders read %d, %d and %d\n", boardRead(), bareRead(),
                callRead());
        return 2;
    }
    int status = 0;
    if (argc == 2 && strncmp(argv[1], "--loop-seconds=", 15) == 0) {
        status = loop(atof(argv[1] + 15));
    } else {
        benchmark::RegisterBenchmark("board/read_vs_bare", readVsBare)->UseManualTime();
        benchmark::RegisterBenchmark("board/read_vs_call", readVsCall)->UseManualTime();
        benchmark::RegisterBenchmark("board/bare_vs_itself", bareVsItself)->UseManualTime();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
    }
    usb_close(bare);
    kestrova_close(board);
    return status;
}
