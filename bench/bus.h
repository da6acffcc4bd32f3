// The bus a benchmark host runs against. One implementation checks the bus that kestrova-sim
// built (real libusb 0.1 over a simulated kernel); the other builds it in the in-memory
// libusb stand-in, which then takes the place of libusb for the library and the floor alike.
#ifndef KESTROVA_BENCH_BUS_H
#define KESTROVA_BENCH_BUS_H

// Makes sure the bus holds `others` devices with other IDs and then the board, last in bus
// order. Ends the process with status 2 when it does not. Returns what the bus is, for
// reports.
const char *benchPrepareBus(int others);

// The stand-in keeps a log of every call; after this many calls benchTidyBus empties it.
// 0 when the bus needs no tidying.
extern const long benchTidyInterval;
void benchTidyBus();

#endif // KESTROVA_BENCH_BUS_H
