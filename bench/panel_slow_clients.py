"""How long `kestrova panel` takes to serve its page while slow clients hold connections open
(each sends one byte of a request every 2 s and never finishes it).

Run from scripts/bench-panel-slow.sh, or: KESTROVA_CLI=... KESTROVA_SIM=... python3
bench/panel_slow_clients.py [ROUNDS]. For 0, 64 and 1,000 slow clients, each round opens them
afresh and times 20 page loads, each on a new connection; prints the median and the range of
the round medians, and the slowest load seen.
"""

import os
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tools", "panel"))
from panel_fixture import Panel  # noqa: E402
from test_panel_slow_clients import SlowClients  # noqa: E402

COUNTS = (0, 64, 1000)
LOADS = 20


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    panel = Panel()
    try:
        import http.client
        print("%-13s %12s %22s %12s %8s" % ("slow clients", "median ms", "round medians ms",
                                             "slowest ms", "served"))
        for count in COUNTS:
            medians, slowest, served = [], 0.0, 0
            for _ in range(rounds):
                slow = SlowClients(panel, count, every=2)
                times = []
                try:
                    for _ in range(LOADS):
                        start = time.perf_counter()
                        connection = http.client.HTTPConnection(panel.address, panel.port,
                                                                timeout=20)
                        connection.request("GET", panel.page_path,
                                           headers={"Host": panel.host})
                        response = connection.getresponse()
                        response.read()
                        connection.close()
                        times.append((time.perf_counter() - start) * 1000)
                        served += response.status == 200
                finally:
                    slow.close()
                medians.append(statistics.median(times))
                slowest = max(slowest, max(times))
            print("%-13d %12.2f %10.2f..%-10.2f %12.2f %5d/%d" % (
                count, statistics.median(medians), min(medians), max(medians), slowest,
                served, rounds * LOADS))
    finally:
        panel.stop()


if __name__ == "__main__":
    main()
