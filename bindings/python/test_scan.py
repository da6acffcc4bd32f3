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
        from kestrova_daq import _scan
        self.assertTrue(os.path.isfile(LAYOUT), "set KESTROVA_TEST_LAYOUT")
        layout = json.loads(subprocess.run([LAYOUT], check=True, capture_output=True,
                                           text=True).stdout)
        for name in ("ScanConfig", "Sample", "Stats"):
            with self.subTest(name):
                struct = getattr(_scan, name)
                self.assertEqual(ctypes.sizeof(struct), layout[name]["size"])
                self.assertEqual({field: getattr(struct, field).offset
                                  for field, _ in struct._fields_}, layout[name]["fields"])
        self.assertEqual({"CHANNELS": _scan.CHANNELS, "PORTS": _scan.PORTS,
                          "SAMPLE_LATE": _scan.SAMPLE_LATE,
                          "SAMPLE_AFTER_GAP": _scan.SAMPLE_AFTER_GAP}, layout["constants"])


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

# The board unplugged under a scan without reconnect: the samples taken, then the error.
UNPLUG_SCRIPT = """
import json, sys, time
import kestrova_daq
fifo, log = sys.argv[1:3]
samples, error = 0, None
with kestrova_daq.Board() as board:
    with board.scan(analog=[0], rate=100.0) as scan:
        try:
            for block in scan:
                samples += len(block)
                if samples >= 20 and fifo:
                    with open(fifo, "w") as pipe:
                        pipe.write("unplug 1\\n")
                    fifo = None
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
time.sleep(0.2)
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


# A scan at 2 Hz read for 2 s in a loop, once with short timeouts and once by iteration:
# the wall time and the CPU time of each (the process's, the scanner's thread included).
POLLING_SCRIPT = """
import json, time
import kestrova_daq
times = {}
with kestrova_daq.Board() as board:
    for style in ("read(timeout=0.002)", "iteration"):
        with board.scan(analog=[0], rate=2.0) as scan:
            wall, cpu = time.monotonic(), time.process_time()
            if style == "iteration":
                for block in scan:
                    if time.monotonic() - wall >= 2:
                        break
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


def numpy_installed():
    return subprocess.run([sys.executable, "-c", "import numpy"],
                          capture_output=True).returncode == 0


def has_scan_engine():
    return os.path.isfile(LIBRARY) and hasattr(ctypes.CDLL(LIBRARY), "kestrova_scan_start")


@unittest.skipUnless(has_scan_engine(), "this KestrovaBoard has no kestrova_scan_start yet")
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
        with tempfile.TemporaryDirectory() as folder:
            fifo, log = os.path.join(folder, "control"), os.path.join(folder, "log")
            got = json.loads(self.run_script(UNPLUG_SCRIPT, fifo, log,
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


if __name__ == "__main__":
    unittest.main()
