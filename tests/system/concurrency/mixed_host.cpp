/*
 * Both libraries in one process, from several threads at once, on the real libusb against a
 * simulated board:
 *
 *     kestrova-sim OPTIONS -- mixed_host KESTROVADAQ_LIBRARY KESTROVABOARD_LIBRARY
 *
 * Each library is loaded as ctypes loads it (dlopen with RTLD_LOCAL). Four threads call the
 * fourteen functions, which search the buses on every call; four threads open, use, list and
 * close KestrovaBoard handles and share one more handle. Both libraries rebuild libusb's
 * global bus lists, so they must share one lock. libusb itself is not instrumented, so this
 * host takes the place of its two rescanning functions (the libraries find them here first)
 * and counts rescans that overlap, each made long enough to meet another; ThreadSanitizer
 * watches the libraries' own state. Each thread owns one EEPROM address, one bit of every
 * port and one analog channel, so every answer is known.
 *
 * Then the lock's fairness (fair_share.h): three threads call read_analog, three open a
 * handle, read from it and close it, two list the boards, all in a loop, and every one of
 * them must get its turns at the bus lock. Exits 1 if an answer was wrong, two rescans
 * overlapped, a thread was starved, or a device node was opened more often than closed.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <usb.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_board.h"
#include "fair_share.h"
#include "kestrova_library.h"
#include "operation_rounds.h"
#include "simulated_nodes.h"

namespace {

const int DAQ_THREADS = 4; // threads 0..3 use the fourteen functions
const int BOARD_THREADS = 4; // threads 4..7 use KestrovaBoard
const int ROUNDS = 25;
const int FAIR_SHARE_TURNS = 400; // about 50 turns at the bus lock for each of 8 threads

// KestrovaBoard's functions, found with dlsym.
struct BoardApi {
    decltype(&kestrova_open) open;
    decltype(&kestrova_close) close;
    decltype(&kestrova_list) list;
    decltype(&kestrova_enumerate) enumerate;
    decltype(&kestrova_read_analog) readAnalog;
    decltype(&kestrova_write_eeprom) writeEeprom;
    decltype(&kestrova_read_eeprom) readEeprom;
    decltype(&kestrova_set_bit) setBit;
    decltype(&kestrova_read_bit) readBit;
} api;

struct kestrova_board *shared;

template <typename F>
bool find(void *library, const char *name, F *function)
{
    *function = reinterpret_cast<F>(dlsym(library, name));
    return *function != nullptr;
}

std::string loadBoardLibrary(const char *path)
{
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return dlerror();
    bool all = find(library, "kestrova_open", &api.open) &&
               find(library, "kestrova_close", &api.close) &&
               find(library, "kestrova_list", &api.list) &&
               find(library, "kestrova_enumerate", &api.enumerate) &&
               find(library, "kestrova_read_analog", &api.readAnalog) &&
               find(library, "kestrova_write_eeprom", &api.writeEeprom) &&
               find(library, "kestrova_read_eeprom", &api.readEeprom) &&
               find(library, "kestrova_set_bit", &api.setBit) &&
               find(library, "kestrova_read_bit", &api.readBit);
    return all ? "" : std::string("a function is missing from ") + path;
}

void daqWorker(int thread) { operationRounds(thread, ROUNDS); }

int KESTROVA_BOARD_CALL countUsable(const struct kestrova_device *device, void *context)
{
    if (device->outcome == KESTROVA_OUTCOME_USABLE)
        ++*static_cast<int *>(context);
    return 0;
}

void boardWorker(int thread)
{
    for (int round = 0; round < ROUNDS; round++) {
        struct kestrova_board *board = nullptr;
        expect(api.open(nullptr, &board) == 0, thread, "kestrova_open", round);
        int value = (thread * 41 + round) & 0xFF;
        int port = round % 4;
        int on = round / 4 % 2;
        expect(api.writeEeprom(board, thread, value) == value, thread, "write_eeprom", round);
        expect(api.readEeprom(board, thread) == value, thread, "read_eeprom", round);
        expect((api.setBit(board, port, thread, on) >> thread & 1) == on, thread, "set_bit", round);
        expect(api.readBit(board, port, thread) == on, thread, "read_bit", round);
        expect(api.readAnalog(board, thread) == analogReading(thread), thread, "read_analog",
               round);
        api.close(board);
        expect(api.readAnalog(shared, thread) == analogReading(thread), thread,
               "read_analog on the shared handle", round);
        expect(api.list(nullptr, 0) == 1, thread, "kestrova_list", round);
        int usable = 0;
        expect(api.enumerate(nullptr, countUsable, &usable) == 1 && usable == 1, thread,
               "kestrova_enumerate", round);
    }
}

int daqReadAnalog(int channel) { return call("read_analog", channel); }

// Rescans in progress, and how often a rescan began while another was under way.
std::atomic<int> rescanning{0};
std::atomic<int> overlaps{0};

int rescan(int (*real)(void))
{
    if (rescanning++ > 0)
        overlaps++;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    int result = real();
    rescanning--;
    return result;
}

} // namespace

// libusb's rescanning functions as the libraries see them: libusb's own, timed for overlaps.
extern "C" int usb_find_busses(void)
{
    static int (*real)(void) = reinterpret_cast<int (*)(void)>(dlsym(RTLD_NEXT, "usb_find_busses"));
    return rescan(real);
}

extern "C" int usb_find_devices(void)
{
    static int (*real)(void) =
        reinterpret_cast<int (*)(void)>(dlsym(RTLD_NEXT, "usb_find_devices"));
    return rescan(real);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr,
                "usage: %s KESTROVADAQ_LIBRARY KESTROVABOARD_LIBRARY (under kestrova-sim)\n",
                argv[0]);
        return 2;
    }
    usb_init(); // libusb in the global scope, where the functions above find its own
    std::string error = loadKestrovaLibrary(argv[1]);
    if (error.empty())
        error = loadBoardLibrary(argv[2]);
    if (!error.empty() || nodeCounter() == nullptr) {
        fprintf(stderr, "%s: %s\n", argv[0],
                error.empty() ? "not running under kestrova-sim" : error.c_str());
        return 2;
    }
    if (api.open(nullptr, &shared) != 0) {
        fprintf(stderr, "%s: no board\n", argv[0]);
        return 2;
    }

    std::vector<std::thread> threads;
    for (int thread = 0; thread < DAQ_THREADS; thread++)
        threads.emplace_back(daqWorker, thread);
    for (int thread = DAQ_THREADS; thread < DAQ_THREADS + BOARD_THREADS; thread++)
        threads.emplace_back(boardWorker, thread);
    for (std::thread &thread : threads)
        thread.join();
    api.close(shared);
    printf("%d threads of two libraries, %d rounds each: %d wrong answers, %d overlapping "
           "rescans\n",
           DAQ_THREADS + BOARD_THREADS, ROUNDS, wrongAnswers.load(), overlaps.load());

    const MixedCalls calls{daqReadAnalog, api.open, api.close, api.list, api.readAnalog};
    FairShareResult fairness = runFairShare(mixedThreadKinds(calls), FAIR_SHARE_TURNS);
    int unbalanced = unbalancedNodes();
    printf("fair share: %d starved threads, %d wrong answers; in all %d overlapping rescans, "
           "%d unbalanced nodes\n",
           fairness.starved, fairness.wrong, overlaps.load(), unbalanced);
    return wrongAnswers == 0 && fairness.wrong == 0 && fairness.starved == 0 && overlaps == 0 &&
                   unbalanced == 0
               ? 0
               : 1;
}
