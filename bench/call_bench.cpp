// The cost of one call: each operation through the library, and the floor making the same
// libusb calls directly, timed in pairs (pairs.h): counters library_ns, floor_ns, ratio.
//
// Names: call/<operation>, and call/floor_against_itself, which pairs the floor's
// read_all_port with itself and so shows how far the machine's noise scatters a ratio that
// is 1 by construction.
// Options besides Google Benchmark's: --others=N, the number of other devices on the bus
// before the board (kestrova-sim must have been given the same number).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus.h"
#include "calls.h"
#include "pairs.h"

namespace {

// The stand-in's log grows with every call; it is emptied now and then, between pairs.
void tidyNowAndThen()
{
    static long pairs;
    if (benchTidyInterval != 0 && ++pairs % (benchTidyInterval / 2) == 0)
        benchTidyBus();
}

void runOperation(benchmark::State &state, const KestrovaOperation *operation)
{
    racePairs(
        state, "library", [operation] { return libraryCall(*operation); }, "floor",
        [operation] { return floorCall(*operation); }, 1, tidyNowAndThen);
}

void runFloorAgainstItself(benchmark::State &state, const KestrovaOperation *operation)
{
    auto floorCallOf = [operation] { return floorCall(*operation); };
    racePairs(state, "library", floorCallOf, "floor", floorCallOf, 1, tidyNowAndThen);
}

// Library and floor must see the same board and get the same answer.
bool sameResult(const KestrovaOperation &operation)
{
    int library = libraryCall(operation);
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
    for (const KestrovaOperation &operation : kestrovaOperations) {
        agree = sameResult(operation) && agree;
        benchmark::RegisterBenchmark((std::string("call/") + operation.name).c_str(), runOperation,
                                     &operation)
            ->UseManualTime();
        if (strcmp(operation.name, "read_all_port") == 0)
            benchmark::RegisterBenchmark("call/floor_against_itself", runFloorAgainstItself,
                                         &operation)
                ->UseManualTime();
    }
    if (!agree)
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
