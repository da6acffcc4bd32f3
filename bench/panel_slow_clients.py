"""How long `kestrova panel` takes to serve its page while slow clients hold connections open:
clients that each send one byte of a request every 2 s and never finish it, clients that
pipeline requests for the script and never read an answer, and clients whose requests wait
for a slow board (every slot in the middle of an answer).

Run from scripts/bench-panel-slow.sh, or: KESTROVA_CLI=... KESTROVA_SIM=... python3
bench/panel_slow_clients.py [ROUNDS]. For 0, 64 and 1,000 slow senders, for 70 and 1,000
non-readers and for 64 connections that each wait for two readings of a board answering
every transfer 20 ms late, each round opens them afresh and times 20 page loads, each on a new connection;
prints the median and the range of the round medians, the slowest load seen and how many
loads were served.
"""

import http.client
import os
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tools", "panel"))
from panel_fixture import Panel  # noqa: E402
from test_panel_slow_clients import (BOARD_DELAY_MS, BoardQueue, NonReaders,  # noqa: E402
                                     SlowClients)

# (what the clients do, how many, how to open them, the simulator's options)
CASES = [("slow senders", count, lambda panel, n: SlowClients(panel, n, every=2), ())
         for count in (0, 64, 1000)] + \
        [("non-readers", count, lambda panel, n: NonReaders(panel, n, every=None), ())
         for count in (70, 1000)] + \
        [("board queue", 64, BoardQueue, ("--delay", str(BOARD_DELAY_MS)))]
LOADS = 20


def page_load(panel):
    """(milliseconds, served) of one page load on a new connection; a connection the panel
    closes unanswered counts as not served."""
    start = time.perf_counter()
    connection = http.client.HTTPConnection(panel.address, panel.port, timeout=20)
    try:
        connection.request("GET", panel.page_path, headers={"Host": panel.host})
        response = connection.getresponse()
        response.read()
        served = response.status == 200
    except OSError:
        served = False
    finally:
        connection.close()
    return (time.perf_counter() - start) * 1000, served


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    panels = {}
    try:
        print("%-13s %6s %12s %22s %12s %8s" % ("clients", "count", "median ms",
                                                 "round medians ms", "slowest ms", "served"))
        for what, count, open_clients, sim_args in CASES:
            if sim_args not in panels:
                panels[sim_args] = Panel(sim_args=sim_args)
            panel = panels[sim_args]
            medians, slowest, served = [], 0.0, 0
            for _ in range(rounds):
                clients = open_clients(panel, count)
                times = []
                try:
                    for _ in range(LOADS):
                        milliseconds, load_served = page_load(panel)
                        times.append(milliseconds)
                        served += load_served
                finally:
                    clients.close()
                medians.append(statistics.median(times))
                slowest = max(slowest, max(times))
            print("%-13s %6d %12.2f %10.2f..%-10.2f %12.2f %5d/%d" % (
                what, count, statistics.median(medians), min(medians), max(medians), slowest,
                served, rounds * LOADS))
    finally:
        for panel in panels.values():
            panel.stop()


if __name__ == "__main__":
    main()
