"""A lab of boards into InfluxDB for a long while: 8 simulated boards, each recorded at 100 Hz by
its own `kestrova record --reconnect -o influx://...`, with 20 unplug and plug cycles spread over
the run and one restart of the server in its middle (stopped, and started again 5 s later).

Run from scripts/bench-influx-soak.sh, or: KESTROVA_CLI=... KESTROVA_SIM=... python3
bench/influx_soak.py [--minutes 60]. Not a test: it prints the figures.

- points against scans: each board's points in the database (COUNT) against its recorder's
  summary (scans written, points sent, lost);
- latency: a poller asks the server every 100 ms for each board's points newer than the last
  it saw; a point's latency is the time the answer that first holds it came, minus its
  timestamp (the start of the scan's first transfer; the scan's end is a few hundred
  microseconds later on the simulated board). An upper bound, by up to one poll;
- memory: each recorder's resident set (VmRSS) 15 s after its start and 10 s before its end.
"""

import argparse
import array
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tools"))
from test_influx import InfluxServer, summary  # noqa: E402

CLI = os.environ.get("KESTROVA_CLI", "")
SIM = os.environ.get("KESTROVA_SIM", "")
BOARDS = 8
RATE = 100
CYCLES = 20
UNPLUGGED_S = 2.0
RESTART_DOWN_S = 5.0 # the server stopped this long, then started again
POLL_S = 0.1


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


class Poller(threading.Thread):
    """Asks for every board's newest points until stopped; keeps each point's latency."""

    def __init__(self, server, serials):
        super().__init__(daemon=True)
        self.server = server
        self.last = {serial: 0 for serial in serials}
        self.latencies_ms = array.array("f")
        self.stamps = array.array("q") # each latency's point
        self.failed_polls = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            since = min(self.last.values())
            try:
                series = self.server.query(
                    'SELECT "slot" FROM "kestrova" WHERE time > %d GROUP BY "serial"' % since,
                    "soak")
            except Exception:  # the server is being restarted
                self.failed_polls += 1
                time.sleep(POLL_S)
                continue
            answered = time.time_ns()
            for part in series:
                serial = part["tags"]["serial"]
                newest = self.last.get(serial, 0)
                for stamp, _ in part["values"]:
                    if stamp > self.last.get(serial, 0):
                        self.latencies_ms.append((answered - stamp) / 1e6)
                        self.stamps.append(stamp)
                        newest = max(newest, stamp)
                self.last[serial] = newest
            self.stopping.wait(POLL_S)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=60,
                        help="how long the boards record (default 60)")
    options = parser.parse_args()
    for name, path in (("KESTROVA_CLI", CLI), ("KESTROVA_SIM", SIM)):
        if not os.path.isfile(path):
            sys.exit("set %s to its program" % name)
    duration = options.minutes * 60
    folder = tempfile.mkdtemp()
    server = InfluxServer(folder)
    server.start()
    server.query('CREATE DATABASE "soak"')
    serials = ["KD-%04d" % k for k in range(1, BOARDS + 1)]
    control = os.path.join(folder, "control")
    script = " ".join(
        '"$0" record --serial %s --analog 0-3 --ports A --rate %d --duration %g --reconnect '
        '--quiet -o %s 2>"%s/%s.err" & echo $! >"%s/%s.pid";'
        % (serial, RATE, duration, server.url("soak"), folder, serial, folder, serial)
        for serial in serials) + " wait"
    started = time.monotonic()
    lab = subprocess.Popen([SIM, "--boards", str(BOARDS), "--control", control, "--", "sh", "-c",
                            script, CLI])
    poller = Poller(server, serials)
    poller.start()

    def at(seconds):
        time.sleep(max(0.0, started + seconds - time.monotonic()))

    def pids():
        found = {}
        for serial in serials:
            with open(os.path.join(folder, serial + ".pid")) as text:
                found[serial] = int(text.read())
        return found

    # The events of the run, in time order: memory at 15 s, the unplug cycles between 10 %
    # and 90 % of the run, the restart in the middle, memory again 10 s before the end.
    events = [(15.0, "rss_start", None), (duration - 10, "rss_end", None),
              (duration / 2, "restart", None)]
    for cycle in range(CYCLES):
        when = duration * (0.1 + 0.8 * cycle / (CYCLES - 1))
        board = cycle % BOARDS + 1
        events += [(when, "unplug", board), (when + UNPLUGGED_S, "plug", board)]
    rss = {}
    restart_s = None
    for when, what, board in sorted(events, key=lambda event: event[0]):
        at(when)
        if what in ("unplug", "plug"):
            with open(control, "w") as pipe:
                pipe.write("%s %d\n" % (what, board))
        elif what == "restart":
            down = time.monotonic()
            down_utc = time.time_ns()
            server.stop()
            time.sleep(RESTART_DOWN_S)
            server.start()
            restart_s = time.monotonic() - down
            up_utc = time.time_ns()
        else:
            rss[what] = {serial: rss_kib(pid) for serial, pid in pids().items()}
    lab.wait()
    time.sleep(1)  # the last answers reach the poller
    poller.stopping.set()
    poller.join()
    counts = server.counts("soak")
    server.stop()

    print("soak: %d boards at %d Hz for %.1f min, %d unplug cycles of %.0f s, one server "
          "restart (%.1f s down)" % (BOARDS, RATE, options.minutes, CYCLES, UNPLUGGED_S,
                                     restart_s))
    print("%-8s %8s %8s %8s %6s %8s %8s %7s %9s %9s %8s" % (
        "board", "scans", "skipped", "sent", "lost", "queued", "points", "equal",
        "rss start", "rss end", "growth"))
    growths = []
    for serial in serials:
        with open(os.path.join(folder, serial + ".err")) as text:
            totals = summary(text.read())
        start, end = rss["rss_start"][serial], rss["rss_end"][serial]
        growths.append(end - start)
        print("%-8s %8d %8d %8d %6d %8d %8d %7s %6d KiB %6d KiB %+5d KiB" % (
            serial, totals["scans"], totals["skipped"], totals["sent"], totals["lost"],
            totals["queued"], counts.get(serial, 0),
            "yes" if counts.get(serial) == totals["scans"] == totals["sent"] else "NO",
            start, end, end - start))
    def latency_line(what, latencies):
        print("latency from a scan to its point in a query, %s: %d points, median %.0f ms, "
              "p99 %.0f ms, p99.9 %.0f ms, max %.0f ms"
              % (what, len(latencies), statistics.median(latencies),
                 percentile(latencies, 0.99), percentile(latencies, 0.999), max(latencies)))

    latency_line("all", poller.latencies_ms)
    # The points scanned while the server was down, or queued behind them, waited for it.
    calm = [latency for latency, stamp in zip(poller.latencies_ms, poller.stamps)
            if stamp < down_utc - 1e9 or stamp > up_utc + 2e9]
    latency_line("outside the restart (from 1 s before it to 2 s after)", calm)
    print("(a poll every %.0f ms; %d polls failed during the restart)"
          % (POLL_S * 1000, poller.failed_polls))
    print("memory growth from 15 s to 10 s before the end: at most %+d KiB" % max(growths))
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
