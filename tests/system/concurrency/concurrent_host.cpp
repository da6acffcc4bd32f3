/*
 * Eight threads calling the real library at the same time, on the real libusb, against a
 * simulated board:
 *
 *     kestrova-sim OPTIONS -- concurrent_host LIBRARY
 *
 * Each thread owns one EEPROM address, one bit of every port and one analog channel, so the
 * answer to each of its calls is known whatever the other threads do. Exits 1 if any answer
 * was not the one its own request asked for, or if any device node was opened more often
 * than closed.
 */
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_library.h"
#include "operation_rounds.h"
#include "simulated_nodes.h"

namespace {

const int THREADS = 8;
const int ROUNDS = 40; // six calls each: 240 calls per thread

void worker(int thread) { operationRounds(thread, ROUNDS); }

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY (under kestrova-sim)\n", argv[0]);
        return 2;
    }
    std::string error = loadKestrovaLibrary(argv[1]);
    if (!error.empty() || nodeCounter() == nullptr) {
        fprintf(stderr, "%s: %s\n", argv[0],
                error.empty() ? "not running under kestrova-sim" : error.c_str());
        return 2;
    }

    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; thread++)
        threads.emplace_back(worker, thread);
    for (std::thread &thread : threads)
        thread.join();

    int unbalanced = unbalancedNodes();
    printf("%d calls from %d threads: %d wrong answers, %d unbalanced nodes\n",
           THREADS * ROUNDS * 6, THREADS, wrongAnswers.load(), unbalanced);
    return wrongAnswers == 0 && unbalanced == 0 ? 0 : 1;
}
