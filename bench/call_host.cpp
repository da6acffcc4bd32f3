// A host that makes many calls in a row and reports what they cost in memory: peak resident
// memory, resident memory after the first calls and at the end, and every heap allocation
// charged to the module responsible for it. Prints one JSON object.
//
// Options: --calls=N (default 10000), --others=N (other devices before the board),
// --floor (make the floor's calls instead of the library's), --count-allocations.
// With --count-allocations it exits 1 if the library's own code allocated anything.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "allocation_count.h"
#include "bus.h"
#include "calls.h"

namespace {

// The library's file name, followed by its version where it has one.
const char LIBRARY_MODULE[] = "libKestrovaDAQ.so";
const int WARM_UP_CALLS = 100;

struct Options {
    long calls = 10000;
    int others = 0;
    bool floor = false;
    bool countAllocations = false;
};

Options parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--calls=", 8) == 0) {
            options.calls = atol(argv[i] + 8);
        } else if (strncmp(argv[i], "--others=", 9) == 0) {
            options.others = atoi(argv[i] + 9);
        } else if (strcmp(argv[i], "--floor") == 0) {
            options.floor = true;
        } else if (strcmp(argv[i], "--count-allocations") == 0) {
            options.countAllocations = true;
        } else {
            fprintf(stderr, "call_host: unknown option %s\n", argv[i]);
            exit(2);
        }
    }
    return options;
}

// A field of /proc/self/status in KiB: VmRSS now, VmHWM the peak so far.
long statusKiB(const char *field)
{
    FILE *status = fopen("/proc/self/status", "r");
    if (status == NULL)
        return -1;
    char line[256];
    long kib = -1;
    size_t length = strlen(field);
    while (fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, field, length) == 0 && line[length] == ':')
            kib = atol(line + length + 1);
    fclose(status);
    return kib;
}

// Cycles through the fourteen operations.
void makeCalls(long from, long to, bool floor)
{
    for (long i = from; i < to; i++) {
        const KestrovaOperation &operation = kestrovaOperations[i % KESTROVA_OPERATION_COUNT];
        int result = floor ? floorCall(operation) : libraryCall(operation);
        if (result == FLOOR_NO_BOARD) {
            fprintf(stderr, "call_host: the floor found no board\n");
            exit(2);
        }
        if (benchTidyInterval != 0 && (i + 1) % benchTidyInterval == 0)
            benchTidyBus();
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options options = parseOptions(argc, argv);
    const char *bus = benchPrepareBus(options.others);

    if (options.countAllocations)
        allocationCountStart();
    long warmUp = options.calls < WARM_UP_CALLS ? options.calls : WARM_UP_CALLS;
    makeCalls(0, warmUp, options.floor);
    long residentAfterWarmUp = statusKiB("VmRSS");
    makeCalls(warmUp, options.calls, options.floor);
    allocationCountStop();
    long residentAtEnd = statusKiB("VmRSS");

    printf("{\n  \"bus\": \"%s\",\n  \"others\": %d,\n  \"caller\": \"%s\",\n  \"calls\": %ld,\n",
           bus, options.others, options.floor ? "floor" : "library", options.calls);
    printf(
        "  \"peak_rss_kib\": %ld,\n  \"rss_after_%d_calls_kib\": %ld,\n  \"rss_at_end_kib\": %ld",
        statusKiB("VmHWM"), WARM_UP_CALLS, residentAfterWarmUp, residentAtEnd);

    bool libraryAllocated = false;
    if (options.countAllocations) {
        ModuleAllocations counts[32];
        int n = allocationCounts(counts, 32);
        printf(",\n  \"allocations\": [");
        for (int i = 0; i < n; i++) {
            printf("%s\n    {\"module\": \"%s\", \"allocations\": %ld, \"bytes\": %ld, "
                   "\"live\": %ld, \"live_bytes\": %ld}",
                   i == 0 ? "" : ",", counts[i].module, counts[i].allocations, counts[i].bytes,
                   counts[i].live, counts[i].liveBytes);
            if (strncmp(counts[i].module, LIBRARY_MODULE, sizeof LIBRARY_MODULE - 1) == 0 &&
                counts[i].allocations > 0)
                libraryAllocated = true;
        }
        printf("\n  ]");
    }
    printf("\n}\n");
    if (libraryAllocated) {
        fprintf(stderr, "call_host: the library's own code allocated memory\n");
        return 1;
    }
    return 0;
}
