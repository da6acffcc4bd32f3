"""Tests of Board.scan and its ctypes structs.

LayoutTest compares the structs with the C header's layout as the compiler makes it
(KESTROVA_TEST_LAYOUT, a program that prints sizes and offsets). SimulatedScanTest runs scans
on kestrova-sim's board (KESTROVA_SIM) with the built KestrovaBoard
(KESTROVA_TEST_BOARD_LIBRARY), once with numpy and once with numpy hidden."""

import ctypes
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY = os.environ.get("KESTROVA_TEST_BOARD_LIBRARY", "")
SIM = os.environ.get("KESTROVA_SIM", "")
LAYOUT = os.environ.get("KESTROVA_TEST_LAYOUT", "")


class LayoutTest(unittest.TestCase):
    def test_the_structs_match_the_header(self):
        import kestrova_daq
        from kestrova_daq import _scan
        self.assertTrue(os.path.isfile(LAYOUT), "set KESTROVA_TEST_LAYOUT")
        layout = json.loads(subprocess.run([LAYOUT], check=True, capture_output=True,
                                           text=True).stdout)
        structs = {name: getattr(_scan, name, None) or getattr(kestrova_daq, name)
                   for name in layout if name != "constants"}
        self.assertEqual(sorted(structs), ["Anchor", "ScanOptions", "ScanReport", "ScanSample",
                                           "_BoardDetails"])
        for name, struct in structs.items():
            with self.subTest(name):
                self.assertEqual(ctypes.sizeof(struct), layout[name]["size"])
                self.assertEqual({field: getattr(struct, field).offset
                                  for field, _ in struct._fields_}, layout[name]["fields"])
        self.assertEqual({"CHANNELS": _scan.CHANNELS, "PORTS": _scan.PORTS,
                          "SAMPLE_LATE": _scan.SAMPLE_LATE,
                          "SAMPLE_AFTER_GAP": _scan.SAMPLE_AFTER_GAP,
                          "SCAN_ENDED": kestrova_daq.ScanEnded.code}, layout["constants"])


# Under kestrova-sim: port A set to 0x5a, then a scan of channels 3 and 0 (in that order) and
# ports B and A at 200 Hz. Channel c of the simulated board reads 0x10 + 0x20 * c.
SCRIPT = """
import json, sys, time
if sys.argv[1] == "hide":
    class Hide:  # numpy as if it were not installed
        def find_spec(self, name, path=None, target=None):
            if name == "numpy" or name.startswith("numpy."):
                raise ImportError("numpy hidden by the test")
    sys.meta_path.insert(0, Hide())
import kestrova_daq

with kestrova_daq.Board() as board:
    board.set_port(0, 0x5A)
    blocks = []
    with board.scan(analog=[3, 0], ports="ba", rate=200.0) as scan:
        shape = [scan.channels, scan.ports]
        started = time.monotonic()
        for block in scan:
            blocks.append(block)
            if time.monotonic() - started > 0.5:
                scan.stop()
    stats = scan.stats
    try:
        scan.read()
        after = None
    except kestrova_daq.BoardInvalidArgument as error:
        after = error.detail

def plain(values):
    return values.tolist() if hasattr(values, "tolist") else values

first = blocks[0]
print(json.dumps({
    "types": sorted({type(getattr(b, f)).__name__ for b in blocks for f in b.__slots__}),
    "shape": [list(first.analog.shape), list(first.ports.shape)] if hasattr(first.analog, "shape") else None,
    "time": [t for b in blocks for t in plain(b.time)],
    "scan": [s for b in blocks for s in plain(b.scan)],
    "analog": [row for b in blocks for row in plain(b.analog)],
    "ports": [row for b in blocks for row in plain(b.ports)],
    "lengths": [len(b) for b in blocks],
    "stats": stats._asdict(), "columns": shape, "after": after,
}))
"""


# A reader that falls behind: a ring of 10 scans at 500 Hz, read only after 0.3 s. Then a
# scan stopped by closing its board, and iteration ended by a stop from another thread.
BEHIND_SCRIPT = """
import json, threading, time
import kestrova_daq
board = kestrova_daq.Board()
scan = board.scan(analog=[1], rate=500.0, ring_scans=10)
time.sleep(0.3)
first = scan.read(timeout=1.0)
stats = scan.stop()
closing = board.scan(analog=[2], rate=100.0)
board.close()
with kestrova_daq.Board() as board:
    stopped = board.scan(ports="C", rate=50.0)
    threading.Timer(0.3, stopped.stop).start()
    blocks = sum(1 for block in stopped)
print(json.dumps({"slots": [int(slot) for slot in first.scan],
                  "analog": [[int(value) for value in row] for row in first.analog],
                  "stats": stats._asdict(), "closed": closing.stopped, "blocks": blocks}))
"""

# The board unplugged under a scan without reconnect: the samples taken, then the error; read
# by iteration, or by `async for` (watching the descriptor, or through the helper thread).
UNPLUG_SCRIPT = """
import asyncio, json, sys, time
import kestrova_daq, kestrova_daq._aio
fifo, log, style = sys.argv[1:4]
if style == "async for, helper thread":
    kestrova_daq._aio.watches_descriptor = lambda: False
samples, error = 0, None

def unplug_after_20(block):
    global samples, fifo
    samples += len(block)
    if samples >= 20 and fifo:
        with open(fifo, "w") as pipe:
            pipe.write("unplug 1\\n")
        fifo = None

async def read_all(scan):
    async for block in scan:
        unplug_after_20(block)

with kestrova_daq.Board() as board:
    with board.scan(analog=[0], rate=100.0) as scan:
        try:
            if style == "iteration":
                for block in scan:
                    unplug_after_20(block)
            else:
                asyncio.run(read_all(scan))
        except ConnectionError as caught:
            error = [type(caught).__name__, caught.code]
print(json.dumps({"samples": samples, "error": error}))
"""

# fork() while a thread reads the scan: the child cannot read the parent's scan, and its stop
# frees its copy at once (a finalizer in the child must not wait for the parent's scanner or
# for the lock the reading thread held); the parent's scan goes on.
FORK_SCRIPT = """
import json, os, threading, time, warnings
import kestrova_daq
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
scan = kestrova_daq.Board().scan(analog=[2], rate=200.0)
taken = []
reader = threading.Thread(target=lambda: [taken.append(len(block)) for block in scan])
reader.start()
end = time.monotonic() + 10
while sum(taken) == 0 and time.monotonic() < end:  # the scan runs before the fork
    time.sleep(0.01)
child = os.fork()
if child == 0:
    outcome = []
    for name, call in (("read", lambda: scan.read(timeout=0.1)), ("stats", lambda: scan.stats)):
        try:
            call()
            outcome.append(name + " worked")
        except kestrova_daq.BoardInvalidArgument:
            outcome.append(name + " refused")
    outcome.append("stop gave %d scans" % scan.stop().scans)
    print(json.dumps(outcome), flush=True)
    os._exit(0)
end = time.monotonic() + 10
while os.waitpid(child, os.WNOHANG) == (0, 0) and time.monotonic() < end:
    time.sleep(0.01)
hung = time.monotonic() >= end
if hung:
    os.kill(child, 9)
at_fork = sum(taken)
end = time.monotonic() + 10
while sum(taken) == at_fork and time.monotonic() < end:  # the parent's scan goes on
    time.sleep(0.01)
stats = scan.stop()
reader.join()
print(json.dumps({"hung": hung, "taken after": sum(taken) - at_fork, "scans": stats.scans}))
"""

# A scan that holds the last reference to its board: stopping it lets the board go, whose
# close stops the scan once more.
LAST_REFERENCE_SCRIPT = """
import kestrova_daq
scan = kestrova_daq.Board().scan(analog=[1], rate=100.0)
block = scan.read(timeout=5.0)
stats = scan.stop()
print(len(block) > 0, stats.scans > 0, scan.stopped)
"""


# A scan at 2 Hz read for 2 s in a loop: with short timeouts, by iteration, and by `async for`
# under asyncio (the loop watching the descriptor, or the helper thread): the wall time and
# the CPU time of each (the process's, the scanner's thread included).
POLLING_SCRIPT = """
import asyncio, json, time
import kestrova_daq, kestrova_daq._aio
times = {}

async def read_async(scan, wall):
    async for block in scan:
        if time.monotonic() - wall >= 2:
            break

with kestrova_daq.Board() as board:
    for style in ("read(timeout=0.002)", "iteration", "async for", "async for, helper thread"):
        kestrova_daq._aio.watches_descriptor = lambda: style == "async for"
        with board.scan(analog=[0], rate=2.0) as scan:
            wall, cpu = time.monotonic(), time.process_time()
            if style == "iteration":
                for block in scan:
                    if time.monotonic() - wall >= 2:
                        break
            elif style.startswith("async for"):
                asyncio.run(read_async(scan, wall))
            else:
                while time.monotonic() - wall < 2:
                    scan.read(timeout=0.002)
            times[style] = [time.monotonic() - wall, time.process_time() - cpu]
print(json.dumps(times))
"""

# A reader waits for the next block of a 1 Hz scan, 0.85 s away, when another thread stops
# the scan: how long stop() took, and until the reader's iteration ended.
STOP_WHILE_WAITING_SCRIPT = """
import json, threading, time
import kestrova_daq
with kestrova_daq.Board() as board:
    scan = board.scan(analog=[0], rate=1.0)
    first = threading.Event()
    blocks = []
    def read_all():
        for block in scan:
            blocks.append(len(block))
            first.set()
    reader = threading.Thread(target=read_all)
    reader.start()
    first.wait(30)
    time.sleep(0.15)  # the reader is back waiting for slot 1
    started = time.monotonic()
    scan.stop()
    stopped = time.monotonic() - started
    reader.join(30)
    print(json.dumps({"stop_s": stopped, "reader_s": time.monotonic() - started,
                      "reader_alive": reader.is_alive(), "blocks": len(blocks)}))
"""


# Under asyncio: `async for` over a 2 s run at 100 Hz, while another task ticks every 50 ms;
# a loop ended by stop() from another task; and waits cut short by a timeout, which must
# lose no scan. argv[1]: "descriptor" (the loop watches the scan's descriptor) or "thread"
# (the helper thread of the platforms without one).
ASYNC_SCRIPT = """
import asyncio, json, sys
import kestrova_daq, kestrova_daq._aio
if sys.argv[1] == "thread":
    kestrova_daq._aio.watches_descriptor = lambda: False

async def every_scan(board):
    ticks = 0
    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.05)
            ticks += 1
    ticker = asyncio.create_task(tick())
    slots, values = [], set()
    with board.scan(analog=[3, 0], ports="ba", rate=100.0, duration=2.0) as scan:
        async for block in scan:
            slots += [int(slot) for slot in block.scan]
            values.update(tuple(int(value) for value in row) for row in block.analog)
        stats = scan.stats
    ticker.cancel()
    return {"slots": slots, "stats": stats._asdict(), "values": sorted(values), "ticks": ticks}

async def stopped_by_another_task(board):
    scan = board.scan(analog=[0], rate=50.0)
    async def stop_soon():
        await asyncio.sleep(0.3)
        return scan.stop().scans
    stopper = asyncio.create_task(stop_soon())
    received = 0
    async for block in scan:
        received += len(block)
    return {"received": received, "scans": await stopper}

async def timeouts_lose_nothing(board):
    with board.scan(analog=[0], rate=20.0, slots=20) as scan:
        blocks = scan.__aiter__()
        slots, timeouts = [], 0
        while True:
            try:
                block = await asyncio.wait_for(blocks.__anext__(), 0.013)
            except asyncio.TimeoutError:
                timeouts += 1
                continue
            except StopAsyncIteration:
                break
            slots += [int(slot) for slot in block.scan]
        return {"slots": slots, "stats": scan.stats._asdict(), "timeouts": timeouts}

async def main():
    with kestrova_daq.Board() as board:
        return {"every scan": await every_scan(board),
                "stopped": await stopped_by_another_task(board),
                "timeouts": await timeouts_lose_nothing(board)}

print(json.dumps(asyncio.run(main())))
"""

# Limits of Board.scan: iteration ends by itself, a read after the end raises ScanEnded, and
# the counters add up. Then read(scans=N) in its forms, and the clock anchors.
LIMITS_SCRIPT = """
import datetime, json
import kestrova_daq
utc = datetime.timezone.utc
out = {}
with kestrova_daq.Board() as board:
    for name, limit in (("duration", 0.25), ("scans", 30), ("slots", 50)):
        with board.scan(analog=[1], rate=100.0, **{name: limit}) as scan:
            slots = [int(slot) for block in scan for slot in block.scan]
            try:
                scan.read(timeout=0)
                after = None
            except kestrova_daq.ScanEnded as error:
                after = [error.code, error.detail]
            stats = scan.stats
        out[name] = {"slots": slots, "stats": stats._asdict(), "after": after,
                     "final": scan.stats._asdict()}
    with board.scan(analog=[1], rate=200.0) as scan:
        out["exactly"] = [len(scan.read(scans=100)), len(scan.read(scans=3)),
                          len(scan.read(scans=50, timeout=0.02)), len(scan.read(0.5, 4))]
        try:
            scan.read(scans=5, max_scans=5)
        except ValueError as error:
            out["both"] = str(error)
    with board.scan(analog=[1], rate=10000.0) as scan:  # more than one read's buffer holds
        big = [int(slot) for slot in scan.read(scans=4100).scan]
        out["big"] = [len(big), big == sorted(set(big))]
    with board.scan(analog=[1], rate=500.0, scans=30) as scan:
        first = len(scan.read(scans=50))
        try:
            scan.read(scans=50)
            second = "a block"
        except kestrova_daq.ScanEnded:
            second = "ScanEnded"
        out["past the end"] = [first, second]
    before = datetime.datetime.now(utc)
    with board.scan(analog=[1], rate=100.0, scans=10) as scan:
        started = scan.started_utc
        after = datetime.datetime.now(utc)
        for block in scan:
            pass
        anchors = scan.anchors
    out["anchors"] = {"started": [(started - before).total_seconds(),
                                  (after - started).total_seconds()],
                      "utc": started.tzinfo is utc, "count": len(anchors),
                      "kept": scan.anchors == anchors, "same start": scan.started_utc == started,
                      "anchor 0": list(anchors[0])}
print(json.dumps(out))
"""

# Scales and the pandas frame, with numpy (and pandas) or with both hidden (argv[1]):
# channel 3 reads 112, channel 0 16, port B 0 and port A 0x5a.
SCALES_SCRIPT = """
import json, sys
if sys.argv[1] == "hide":
    class Hide:  # numpy and pandas as if they were not installed
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in ("numpy", "pandas"):
                raise ImportError(name + " hidden by the test")
    sys.meta_path.insert(0, Hide())
import kestrova_daq

def plain(values):
    return values.tolist() if hasattr(values, "tolist") else values

cases = {"raw": {}, "scale": {"scale": {3: (0.5, 1.0, "V")}}, "vref": {"vref": 5.0},
         "both": {"scale": {0: (2,)}, "vref": 5.0}}
out = {}
with kestrova_daq.Board() as board:
    board.set_port(0, 0x5A)
    for label, arguments in cases.items():
        with board.scan(analog=[3, 0], ports="ba", rate=200.0, scans=5, **arguments) as scan:
            block = scan.read(scans=5)
        out[label] = {"analog": plain(block.analog), "units": list(block.units),
                      "scan units": list(scan.units),
                      "kinds": sorted({type(value).__name__ for row in block.analog
                                       for value in row})}
    try:
        frame = block.to_pandas()
        out["frame"] = {"columns": list(frame.columns), "rows": frame.values.tolist(),
                        "time": plain(block.time), "end": plain(block.end),
                        "scan": plain(block.scan)}
    except ImportError as error:
        out["frame"] = str(error)
print(json.dumps(out))
"""


def numpy_installed():
    return subprocess.run([sys.executable, "-c", "import numpy"],
                          capture_output=True).returncode == 0


def pandas_installed():
    return subprocess.run([sys.executable, "-c", "import pandas"],
                          capture_output=True).returncode == 0


# ScanStats of 1.0.0, which 1.1.0 only adds to.
OLD_STATS_FIELDS = ["scans", "skipped", "dropped", "gaps", "unread", "max_late_ns", "elapsed_s",
                    "achieved_rate", "last_error"]


def has_scan_engine():
    return os.path.isfile(LIBRARY) and hasattr(ctypes.CDLL(LIBRARY), "kestrova_scan_start_ex")


@unittest.skipUnless(has_scan_engine(), "this KestrovaBoard has no kestrova_scan_start_ex")
class SimulatedScanTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(SIM), "set KESTROVA_SIM to kestrova-sim")

    def run_script(self, script, *arguments, sim=()):
        """Runs a script under kestrova-sim (with its options `sim`); its standard output."""
        result = subprocess.run([SIM, *sim, "--", sys.executable, "-B", "-c", script,
                                 *arguments],
                                env=dict(os.environ, PYTHONPATH=HERE,
                                         KESTROVA_BOARD_LIBRARY=LIBRARY),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return result.stdout

    def scan(self, numpy_mode):
        return json.loads(self.run_script(SCRIPT, numpy_mode))

    def check_samples(self, got):
        count = len(got["scan"])
        self.assertGreater(count, 50)  # 0.5 s at 200 Hz is about 100 scans
        self.assertEqual(got["columns"], [[3, 0], "BA"])
        self.assertEqual(got["analog"], [[112, 16]] * count)
        self.assertEqual(got["ports"], [[0, 0x5A]] * count)
        self.assertEqual(got["scan"], sorted(set(got["scan"])))
        self.assertEqual(got["time"], sorted(got["time"]))
        self.assertTrue(all(0 <= t < 5 for t in got["time"]), got["time"][:5])
        self.assertEqual(sum(got["lengths"]), count)
        stats = got["stats"]
        # Every scan taken was read or is counted unread; every slot up to the last one read
        # was read, skipped or dropped.
        self.assertEqual(stats["scans"], count + stats["unread"])
        self.assertLessEqual(got["scan"][-1] + 1 - count, stats["skipped"] + stats["dropped"])
        self.assertEqual(got["after"], "the scan is stopped")

    @unittest.skipUnless(numpy_installed(), "numpy is not installed")
    def test_blocks_are_numpy_arrays_with_numpy(self):
        got = self.scan("numpy")
        self.assertEqual(got["types"], ["ndarray"])
        self.assertEqual(got["shape"][0][1:], [2])
        self.assertEqual(got["shape"][1][1:], [2])
        self.check_samples(got)

    def test_a_reader_that_falls_behind_gets_the_oldest_scans_and_a_count_of_the_dropped(self):
        got = json.loads(self.run_script(BEHIND_SCRIPT))
        # The ring was not overwritten: it holds the first ten scans taken, in order (a loaded
        # machine may skip a slot between them), then only drops.
        slots = got["slots"]
        self.assertEqual(len(slots), 10)
        self.assertEqual(slots, sorted(set(slots)))
        self.assertLessEqual(slots[-1] + 1, 10 + got["stats"]["skipped"])
        self.assertEqual(got["analog"], [[48]] * 10)
        self.assertGreater(got["stats"]["dropped"], 0)
        self.assertTrue(got["closed"], "closing the board left its scan running")
        self.assertGreaterEqual(got["blocks"], 1)

    def test_an_unplugged_board_ends_the_iteration_with_disconnected(self):
        import tempfile
        for style in ("iteration", "async for", "async for, helper thread"):
            with self.subTest(style), tempfile.TemporaryDirectory() as folder:
                fifo, log = os.path.join(folder, "control"), os.path.join(folder, "log")
                got = json.loads(self.run_script(UNPLUG_SCRIPT, fifo, log, style,
                                                 sim=["--control", fifo, "--log", log]))
                self.assertGreaterEqual(got["samples"], 20)
                self.assertEqual(got["error"], ["BoardDisconnected", -6])

    def test_a_forked_child_cannot_read_the_scan_and_stops_its_copy_at_once(self):
        child, parent = [json.loads(line)
                         for line in self.run_script(FORK_SCRIPT).splitlines()]
        self.assertEqual(child, ["read refused", "stats refused", "stop gave 0 scans"])
        self.assertFalse(parent["hung"])
        self.assertGreater(parent["taken after"], 0)
        self.assertGreater(parent["scans"], parent["taken after"])

    def test_a_scan_holding_the_last_reference_to_its_board_stops(self):
        self.assertEqual(self.run_script(LAST_REFERENCE_SCRIPT), "True True True\n")

    def test_reading_a_slow_scan_in_a_loop_waits_instead_of_polling(self):
        for style, (wall, cpu) in json.loads(self.run_script(POLLING_SCRIPT)).items():
            with self.subTest(style):
                self.assertGreaterEqual(wall, 2.0)
                self.assertLess(cpu, wall / 4, "busy: %.2f s of CPU in %.2f s" % (cpu, wall))

    def test_a_stop_from_another_thread_ends_the_readers_wait_at_once(self):
        got = json.loads(self.run_script(STOP_WHILE_WAITING_SCRIPT))
        self.assertGreaterEqual(got["blocks"], 1)
        self.assertFalse(got["reader_alive"])
        # The reader waits in steps of 0.1 s; a stop that waited for the next block would
        # take 0.85 s.
        self.assertLess(got["stop_s"], 0.5, got)
        self.assertLess(got["reader_s"], 0.5, got)

    def test_blocks_are_lists_without_numpy(self):
        got = self.scan("hide")
        self.assertEqual(got["types"], ["list"])
        self.check_samples(got)

    def test_async_for_receives_every_scan_without_blocking_the_loop(self):
        for mode in ("descriptor", "thread"):
            with self.subTest(mode):
                got = json.loads(self.run_script(ASYNC_SCRIPT, mode))
                run = got["every scan"]
                stats = run["stats"]
                # 2 s at 100 Hz are slots 0 to 199: each one taken and received once, or
                # skipped.
                self.assertEqual(stats["slots"], 200)
                self.assertTrue(stats["ended"])
                self.assertEqual(stats["scans"] + stats["skipped"] + stats["dropped"], 200)
                self.assertEqual(stats["dropped"], 0)
                self.assertEqual(len(run["slots"]), stats["scans"])
                self.assertEqual(run["slots"], sorted(set(run["slots"])))
                self.assertTrue(set(run["slots"]) <= set(range(200)))
                self.assertEqual(run["values"], [[112, 16]])
                # The ticker ran beside the loop: about 40 ticks in 2 s.
                self.assertGreater(run["ticks"], 10)
                self.assertGreater(got["stopped"]["received"], 0)
                self.assertLessEqual(got["stopped"]["received"], got["stopped"]["scans"])
                cut = got["timeouts"]
                self.assertGreater(cut["timeouts"], 0)
                self.assertEqual(len(cut["slots"]), cut["stats"]["scans"])
                self.assertEqual(cut["slots"], sorted(set(cut["slots"])))
                self.assertEqual(cut["stats"]["scans"] + cut["stats"]["skipped"], 20)

    def test_limits_end_the_scan_and_its_counters_add_up(self):
        got = json.loads(self.run_script(LIMITS_SCRIPT))
        expected_slots = {"duration": 25, "slots": 50}  # 0.25 s at 100 Hz: slots 0 to 24
        for name in ("duration", "scans", "slots"):
            with self.subTest(name):
                run, stats = got[name], got[name]["stats"]
                self.assertTrue(stats["ended"])
                self.assertEqual(stats["end_error"], 0)
                self.assertEqual(len(run["slots"]), stats["scans"])
                self.assertEqual(run["slots"], sorted(set(run["slots"])))
                self.assertEqual(stats["scans"] + stats["skipped"] + stats["dropped"],
                                 stats["slots"])
                if name == "scans":
                    self.assertEqual(stats["scans"], 30)
                else:
                    self.assertEqual(stats["slots"], expected_slots[name])
                self.assertEqual(run["after"][0], -9)
                self.assertEqual(run["final"], stats)  # stop() after the end changes nothing
                self.assertAlmostEqual(stats["elapsed_s"], stats["slots"] / 100.0)
                self.assertEqual(stats["rate"], 100.0)
                self.assertEqual(stats["failed"], 0)
                self.assertGreaterEqual(stats["anchors"], 1)
                self.assertLessEqual(stats["late_p50_ns"], stats["late_p99_ns"])
                self.assertLessEqual(stats["late_p99_ns"], stats["late_p999_ns"])
                self.assertLessEqual(stats["late_p999_ns"], stats["max_late_ns"])
                self.assertLessEqual(stats["scan_p50_ns"], stats["scan_p99_ns"])
                self.assertLessEqual(stats["scan_p99_ns"], stats["scan_max_ns"])
                self.assertGreater(stats["scan_p50_ns"], 0)
                self.assertLess(abs(stats["rate_error_ppm"]), 1e6)
                # The counters of 1.0.0 first, in their order, then the report's.
                self.assertEqual(list(stats)[:9], OLD_STATS_FIELDS)
        exactly = got["exactly"]
        self.assertEqual(exactly[:2], [100, 3])
        self.assertLess(exactly[2], 50)  # 20 ms at 200 Hz: about 4
        self.assertTrue(1 <= exactly[3] <= 4)
        self.assertRegex(got["both"], "scans and max_scans exclude each other")
        self.assertEqual(got["big"], [4100, True])
        self.assertEqual(got["past the end"], [30, "ScanEnded"])
        anchors = got["anchors"]
        self.assertTrue(anchors["utc"])
        # The scan started between the two readings of the wall clock around Board.scan.
        self.assertGreater(anchors["started"][0], -0.01)
        self.assertGreater(anchors["started"][1], -0.01)
        self.assertEqual(anchors["count"], 1)  # one at the start, the next after 10 s
        self.assertTrue(anchors["kept"] and anchors["same start"])
        scan_ns, utc_ns, width_ns = anchors["anchor 0"]
        self.assertTrue(0 <= scan_ns < 10 ** 9 and utc_ns > 0 and width_ns >= 0)

    def check_scales(self, got):
        cases = {"raw": ([[112, 16]], [None, None]),
                 "scale": ([[57.0, 16.0]], ["V", None]),
                 "vref": ([[112 * 5 / 256, 16 * 5 / 256]], ["V", "V"]),
                 "both": ([[112 * 5 / 256, 32.0]], ["V", ""])}
        for label, (analog, units) in cases.items():
            with self.subTest(label):
                self.assertEqual(got[label]["analog"], analog * 5)
                self.assertEqual(got[label]["units"], units)
                self.assertEqual(got[label]["scan units"], units)
                self.assertEqual(len(got[label]["kinds"]), 1)
                self.assertEqual(got[label]["kinds"][0] in ("int", "uint8"), label == "raw")

    @unittest.skipUnless(numpy_installed() and pandas_installed(), "no numpy or no pandas")
    def test_scales_and_the_pandas_frame_with_numpy(self):
        got = json.loads(self.run_script(SCALES_SCRIPT, "numpy"))
        self.check_scales(got)
        frame = got["frame"]
        # kestrova record's CSV columns; the last block was scaled by "both".
        self.assertEqual(frame["columns"], ["time_s", "scan", "a3", "a0", "port_b", "port_a",
                                            "end_s"])
        self.assertEqual([row[2:6] for row in frame["rows"]], [[112 * 5 / 256, 32.0, 0, 0x5A]] * 5)
        self.assertEqual([row[0] for row in frame["rows"]], frame["time"])
        self.assertEqual([row[1] for row in frame["rows"]], frame["scan"])
        self.assertEqual([row[6] for row in frame["rows"]], frame["end"])
        for start, end in zip(frame["time"], frame["end"]):
            self.assertTrue(0 <= start < end < start + 1, (start, end))

    def test_scales_without_numpy_and_a_clear_error_without_pandas(self):
        got = json.loads(self.run_script(SCALES_SCRIPT, "hide"))
        self.check_scales(got)
        self.assertIn("ScanBlock.to_pandas needs pandas, which is not installed",
                      got["frame"])


if __name__ == "__main__":
    unittest.main()
