// The cost of one call: each operation through the library, and the floor making the same
// libusb calls directly, registered side by side so that one run measures both.
//
// Names: call/<operation>/library and call/<operation>/floor.
// Options besides Google Benchmark's: --others=N, the number of other devices on the bus
// before the board (kestrova-sim must have been given the same number).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus.h"
#include "operations.h"

namespace {

template <typename Call>
void measure(benchmark::State &state, Call call)
{
    long calls = 0;
    for (auto _ : state) {
        int result = call();
        benchmark::DoNotOptimize(result);
        if (benchTidyInterval != 0 && ++calls % benchTidyInterval == 0) {
            state.PauseTiming();
            benchTidyBus();
            state.ResumeTiming();
        }
    }
}

void runLibrary(benchmark::State &state, const Operation *operation)
{
    measure(state, operation->library);
}

void runFloor(benchmark::State &state, const Operation *operation)
{
    measure(state, [operation] { return floorCall(*operation); });
}

// Library and floor must see the same board and get the same answer.
bool sameResult(const Operation &operation)
{
    int library = operation.library();
    int floor = floorCall(operation);
    if (library == floor)
        return true;
    fprintf(stderr, "call_bench: %s gives %d through the library, %d through the floor\n",
            operation.name, library, floor);
    return false;
}

// Our own option, left over once Google Benchmark has taken its own.
int parseOthers(int argc, char **argv)
{
    int others = 0;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--others=", 9) == 0) {
            others = atoi(argv[i] + 9);
        } else {
            fprintf(stderr, "call_bench: unknown option %s\n", argv[i]);
            exit(2);
        }
    }
    return others;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    int others = parseOthers(argc, argv);
    benchmark::AddCustomContext("bus", benchPrepareBus(others));
    benchmark::AddCustomContext("others", std::to_string(others));

    bool agree = true;
    for (const Operation &operation : operations) {
        agree = sameResult(operation) && agree;
        std::string name = std::string("call/") + operation.name;
        benchmark::RegisterBenchmark((name + "/library").c_str(), runLibrary, &operation)
            ->UseRealTime();
        benchmark::RegisterBenchmark((name + "/floor").c_str(), runFloor, &operation)
            ->UseRealTime();
    }
    if (!agree)
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
