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
#include "simulated_nodes.h"

namespace {

const int THREADS = 8;
const int ROUNDS = 40; // six calls each: 240 calls per thread

std::atomic<int> wrongAnswers{0};

int call(const char *name, int a, int b = 0)
{
    return callOperation(*operationNamed(name), a, b);
}

void expect(bool ok, int thread, const char *what, int round)
{
    if (!ok && wrongAnswers++ < 10)
        printf("FAIL thread %d round %d: %s\n", thread, round, what);
}

void worker(int thread)
{
    static const char *const setBit[] = {"on_off_bit_porta", "on_off_bit_portb",
                                         "on_off_bit_portc", "on_off_bit_portd"};
    static const char *const readBit[] = {"read_bit_porta", "read_bit_portb", "read_bit_portc",
                                          "read_bit_portd"};
    for (int round = 0; round < ROUNDS; round++) {
        signed char value = static_cast<signed char>(thread * 37 + round);
        int port = round % 4;
        int on = round / 4 % 2;
        expect(call("write_eeprom", thread, static_cast<unsigned char>(value)) == value, thread,
               "write_eeprom", round);
        expect(call("read_eeprom", thread) == value, thread, "read_eeprom", round);
        expect((call(setBit[port], thread, on) >> thread & 1) == on, thread, setBit[port], round);
        expect(call(readBit[port], thread) == on, thread, readBit[port], round);
        expect(call("read_analog", thread) == static_cast<signed char>(0x10 + 0x20 * thread),
               thread, "read_analog", round);
        expect(call("avr", thread) == thread, thread, "avr", round);
    }
}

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

    int unbalanced = 0;
    std::vector<std::string> nodes = simulatedNodes();
    NodeCounts counts = snapshot(nodes);
    for (size_t node = 0; node < nodes.size(); node++) {
        int opens = counts.opens[node], closes = counts.closes[node];
        if (opens != closes || opens == 0) {
            printf("FAIL %s opened %d times, closed %d times\n", nodes[node].c_str(), opens,
                   closes);
            unbalanced++;
        }
    }
    printf("%d calls from %d threads: %d wrong answers, %d unbalanced nodes\n",
           THREADS * ROUNDS * 6, THREADS, wrongAnswers.load(), unbalanced);
    return wrongAnswers == 0 && unbalanced == 0 ? 0 : 1;
}
