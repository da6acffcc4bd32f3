"""`kestrova record --format h5` under kestrova-sim (KESTROVA_CLI and KESTROVA_SIM name the
programs), the files read back with h5py: the datasets and their attributes, the metadata as
the file's attributes, scaled channels, --rotate, a reader that follows the file while it is
recorded (SWMR), recorders killed with SIGKILL at random moments, and a write that fails.
"""

import json
import os
import random
import signal
import subprocess
import time
import unittest

from test_record import CLI, FIXED, SIM, Recording, check_slots, summary
from request_log import transfers

try:
    import h5py
    import numpy
except ImportError:  # Debian's python3-h5py (and its numpy) are for Debian's python3
    h5py = None

LATE, AFTER_GAP = 1, 2
COLUMNS = {"time_s": "float64", "end_s": "float64", "scan": "int64", "analog": "uint8",
           "ports": "uint8", "flags": "uint32"}


def open_swmr(path):
    """The file as a reader opens it while it is recorded, or after its recorder was killed
    (whose file still says it is open for writing)."""
    return h5py.File(path, "r", swmr=True)


def scalar_members(metadata, prefix=""):
    """The attributes that the metadata's scalars and plain arrays become: NAME.MEMBER for an
    object's members, arrays of objects left out."""
    for key, value in metadata.items():
        name = prefix + key
        if isinstance(value, dict):
            yield from scalar_members(value, name + ".")
        elif isinstance(value, list):
            if value and all(not isinstance(v, (dict, list)) for v in value):
                yield name, value
        elif value is not None:
            yield name, value


def check_rows(test, h5, rows=None):
    """The first `rows` rows (all of `scan` by default) of a file (or of its datasets by name):
    every dataset holds them, slots rising, each jump after a gap flagged, times rising and
    each scan ending before the next starts. Returns rows."""
    slots = h5["scan"][:] if rows is None else h5["scan"][:rows]
    rows = len(slots)
    for name in h5:
        test.assertGreaterEqual(h5[name].shape[0], rows, name)
    flags = h5["flags"][:rows]
    times, ends = h5["time_s"][:rows], h5["end_s"][:rows]
    test.assertTrue(numpy.all(numpy.diff(slots) > 0), slots)
    jumps = numpy.nonzero(numpy.diff(slots) > 1)[0] + 1
    test.assertTrue(numpy.all(flags[jumps] & AFTER_GAP), (slots, flags))
    test.assertTrue(numpy.all(times <= ends))
    test.assertTrue(numpy.all(ends[:-1] <= times[1:]))
    return rows


@unittest.skipIf(h5py is None, "h5py is not installed (python3-h5py)")
class Hdf5RecordTest(unittest.TestCase):
    def setUp(self):
        self.rec = Recording(self)

    def pid(self, pid_file):
        """The recorder's pid, which its shell writes before it becomes the recorder."""
        with open(pid_file) as text:
            return int(text.read())

    def remove_outputs(self):
        """Removes what a recording before left: its files and its pid file."""
        for name in os.listdir(self.rec.folder):
            if name.startswith("run") or name == "pid":
                os.remove(self.rec.path(name))

    def wait_for_file(self, name, process, deadline=30.0):
        """Waits until the recording's file is there; it is a SWMR file from the start."""
        end = time.monotonic() + deadline
        while not os.path.exists(self.rec.path(name)):
            if time.monotonic() > end or process.poll() is not None:
                raise AssertionError("%s never appeared" % name)
            time.sleep(0.005)

    def test_datasets_and_attributes_read_back(self):
        # Channel 2 constant, port B set to 0xa5: what was recorded is known.
        status, out, err, _ = self.rec.run(
            ["--analog", "0,2", "--ports", "AB", "--rate", "100", "--scans", "50", "-o",
             "run.h5"], sim=["--analog", "2=const:200"],
            before='"$K" on-off-all-port 1 0xa5 >/dev/null;')
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"")
        counts = summary(err)
        self.assertEqual(sorted(os.listdir(self.rec.folder)), ["requests.log", "run.h5"])
        with h5py.File(self.rec.path("run.h5"), "r") as h5:  # closed whole: no swmr needed
            self.assertEqual({name: str(h5[name].dtype) for name in h5}, COLUMNS)
            self.assertEqual(check_rows(self, h5), 50)
            self.assertEqual(h5["analog"].shape, (50, 2))
            self.assertEqual(h5["ports"].shape, (50, 2))
            self.assertEqual(counts["scans"], 50)
            check_slots(self, list(h5["scan"][:]), counts["skipped"])
            self.assertEqual(h5["analog"][:].tolist(), [[FIXED[0], 200]] * 50)
            self.assertEqual(h5["ports"][:].tolist(), [[0, 0xA5]] * 50)
            self.assertEqual(h5["time_s"].attrs["units"], "s")
            self.assertEqual(h5["end_s"].attrs["units"], "s")
            self.assertEqual((h5["flags"].attrs["late"], h5["flags"].attrs["after_gap"]),
                             (LATE, AFTER_GAP))
            analog = h5["analog"].attrs
            self.assertEqual(list(analog["channels"]), [0, 2])
            self.assertEqual(list(analog["columns"]), ["a0", "a2"])
            self.assertEqual(list(analog["units"]), ["count", "count"])
            self.assertEqual((list(analog["gain"]), list(analog["offset"])), ([1, 1], [0, 0]))
            self.assertEqual(list(h5["ports"].attrs["ports"]), ["A", "B"])
            # The metadata: whole as JSON, each scalar and plain array as an attribute.
            attributes = h5.attrs
            metadata = json.loads(attributes["metadata"])
            self.assertIs(metadata["complete"], True)
            self.assertIsInstance(attributes["complete"], numpy.bool_)
            self.assertTrue(attributes["complete"])
            self.assertEqual((attributes["format"], attributes["end"]), ("h5", "done"))
            self.assertEqual(attributes["file.scans"], 50)
            self.assertEqual(attributes["file.first_slot"], h5["scan"][0])
            self.assertEqual(attributes["file.last_slot"], h5["scan"][-1])
            self.assertEqual(attributes["rate.asked"], 100.0)
            self.assertEqual(attributes["board.serial"], "KD-0001")
            self.assertEqual(list(attributes["command"]),
                             ["kestrova", "record", "--analog", "0,2", "--ports", "AB",
                              "--rate", "100", "--scans", "50", "-o", "run.h5"])
            self.assertEqual([c["unit"] for c in metadata["channels"]], ["count", "count"])
            members = dict(scalar_members(metadata))
            self.assertIn("timing.lateness_p99_ns", members)
            self.assertEqual(set(attributes) - {"metadata"}, set(members))
            for name, value in members.items():
                with self.subTest(attribute=name):
                    stored = attributes[name]
                    if isinstance(value, list):
                        self.assertEqual(list(stored), value)
                    else:
                        self.assertEqual(stored, value)
                        self.assertEqual(type(stored.item() if hasattr(stored, "item")
                                              else stored), type(value))

    def test_scaled_channels_are_float64_with_their_units(self):
        # --vref scales every channel, --scale one over it; without a unit the unit is empty.
        cases = [
            (["--vref", "5", "--scale", "1=0.5,1,mV"],
             [FIXED[0] * 5 / 256, FIXED[1] * 0.5 + 1], ["V", "mV"], [5 / 256, 0.5], [0, 1]),
            (["--scale", "1=-0.25,2.5"], [FIXED[0], FIXED[1] * -0.25 + 2.5], ["count", ""],
             [1, -0.25], [0, 2.5]),
        ]
        for options, values, units, gains, offsets in cases:
            with self.subTest(options=options):
                status, _, err, _ = self.rec.run(["--analog", "0,1", "--rate", "100", "--scans",
                                                  "10", "-o", "run.h5"] + options)
                self.assertEqual(status, 0, err)
                with h5py.File(self.rec.path("run.h5"), "r") as h5:
                    analog = h5["analog"]
                    self.assertEqual(analog.dtype, numpy.float64)
                    self.assertEqual(analog[:].tolist(), [values] * 10)
                    self.assertEqual(list(analog.attrs["units"]), units)
                    self.assertEqual(list(analog.attrs["gain"]), gains)
                    self.assertEqual(list(analog.attrs["offset"]), offsets)
                    channels = json.loads(h5.attrs["metadata"])["channels"]
                    self.assertEqual([c["unit"] for c in channels], units)

    def test_device_strings_that_are_no_utf8_read_as_text(self):
        # A serial number ending in the Latin-1 byte 0xe9: no UTF-8, so U+FFFD, as in the JSON.
        status, _, err, _ = self.rec.run(["--analog", "0", "--rate", "100", "--scans", "3",
                                          "-o", "run.h5"], sim=[b"--board", b"1:serial=KD-\xe9"])
        self.assertEqual(status, 0, err)
        with h5py.File(self.rec.path("run.h5"), "r") as h5:
            self.assertEqual(h5.attrs["board.serial"], "KD-\ufffd")
            self.assertEqual(json.loads(h5.attrs["metadata"])["board"]["serial"], "KD-\ufffd")

    def test_rotated_files_are_whole_and_the_slots_run_on(self):
        status, _, err, _ = self.rec.run(["--analog", "0", "--ports", "A", "--rate", "50",
                                          "--duration", "2.5", "--rotate", "1s", "-o", "run.h5"])
        self.assertEqual(status, 0, err)
        names = sorted(name for name in os.listdir(self.rec.folder) if name.endswith(".h5"))
        self.assertEqual(names, ["run-0001.h5", "run-0002.h5", "run-0003.h5"])
        slots = []
        for index, name in enumerate(names, 1):
            with self.subTest(file=name), h5py.File(self.rec.path(name), "r") as h5:
                rows = check_rows(self, h5)
                scan = list(h5["scan"][:])
                self.assertEqual({slot // 50 for slot in scan}, {index - 1})  # its second
                attributes = h5.attrs
                self.assertTrue(attributes["complete"])
                self.assertEqual(attributes["end"], "rotated" if index < 3 else "done")
                self.assertEqual(attributes["file.index"], index)
                self.assertEqual(attributes["file.scans"], rows)
                self.assertEqual((attributes["file.first_slot"], attributes["file.last_slot"]),
                                 (scan[0], scan[-1]))
                self.assertEqual(json.loads(attributes["metadata"])["file"]["index"], index)
                self.assertEqual(list(h5["analog"].attrs["units"]), ["count"])
                slots += scan
        counts = summary(err)
        self.assertEqual(len(slots), counts["scans"])
        check_slots(self, slots, counts["skipped"])
        self.assertEqual(counts["scans"] + counts["skipped"] + counts["dropped"], 125)

    def test_a_reader_follows_the_file_while_it_is_recorded(self):
        process, _, _ = self.rec.start(["--analog", "0,1", "--ports", "A", "--rate", "200",
                                        "--duration", "4", "-o", "run.h5"])
        self.wait_for_file("run.h5", process)
        h5 = open_swmr(self.rec.path("run.h5"))
        try:
            datasets = {name: h5[name] for name in h5}
            seen = []  # (the reader's clock, rows, time_s of the last row)
            end = time.monotonic() + 60
            while len({rows for _, rows, _ in seen}) < 20 and time.monotonic() < end:
                datasets["scan"].refresh()  # first: every other one holds at least its rows
                for name, dataset in datasets.items():
                    if name != "scan":
                        dataset.refresh()
                rows = check_rows(self, datasets)
                if rows > 0:
                    seen.append((time.monotonic(), rows, datasets["time_s"][rows - 1]))
                time.sleep(0.01)
            counts = [rows for _, rows, _ in seen]
            self.assertGreaterEqual(len(set(counts)), 20, counts)
            self.assertEqual(counts, sorted(counts))
            # How far the newest row is behind the reader's clock, against the best seen: a
            # file flushed block by block is behind by a block, not by seconds.
            lags = sorted(now - newest for now, _, newest in seen)
            self.assertLess(lags[len(lags) // 2] - lags[0], 0.25, lags)
            _, err = process.communicate(timeout=60)
        finally:
            h5.close()  # held open to the end: the close's metadata get in all the same
        err = err.decode()
        self.assertEqual(process.returncode, 0, err)
        with h5py.File(self.rec.path("run.h5"), "r") as h5:
            self.assertTrue(h5.attrs["complete"])
            self.assertEqual(check_rows(self, h5), summary(err)["scans"])

    def test_a_recorder_killed_leaves_every_block_flushed_before(self):
        seed = random.randrange(1 << 30)
        chooser = random.Random(seed)
        for run in range(6):
            delay = chooser.uniform(0, 1.5)
            with self.subTest(run=run, seed=seed, delay=delay):
                self.remove_outputs()
                process, pid_file, _ = self.rec.start(["--analog", "0-3", "--ports", "A",
                                                       "--rate", "200", "-o", "run.h5"])
                self.wait_for_file("run.h5", process)
                pid = self.pid(pid_file)
                h5 = open_swmr(self.rec.path("run.h5"))
                flushed = 0
                end = time.monotonic() + delay
                while time.monotonic() < end:
                    h5["scan"].refresh()
                    flushed = h5["scan"].shape[0]
                    time.sleep(0.005)
                os.kill(pid, signal.SIGKILL)
                process.communicate(timeout=60)
                h5.close()
                self.assertEqual([name for name in os.listdir(self.rec.folder) if "run" in name],
                                 ["run.h5"])  # no file left half made
                with open_swmr(self.rec.path("run.h5")) as h5:
                    rows = check_rows(self, h5)
                    self.assertGreaterEqual(rows, flushed)
                    self.assertEqual(h5["analog"][:rows].tolist(), [FIXED[:4]] * rows)
                    self.assertIs(json.loads(h5.attrs["metadata"])["complete"], False)

    def test_a_write_that_fails_leaves_a_valid_file_and_status_3(self):
        # The file may not grow past 64 blocks of 512 bytes (dash's ulimit): a flush fails
        # part-way. With 16 not even the empty file fits: nothing is left at all.
        for blocks in (64, 16):
            with self.subTest(blocks=blocks):
                self.remove_outputs()
                status, _, err, _ = self.rec.run(
                    ["--analog", "0-7", "--rate", "300", "--scans", "100000", "-o", "run.h5"],
                    before="trap '' XFSZ; ulimit -f %d;" % blocks)
                self.assertEqual(status, 3, err)
                self.assertIn("kestrova: record: cannot write 'run.h5': File too large", err)
                counts = summary(err)
                left = sorted(name for name in os.listdir(self.rec.folder) if "run" in name)
                if blocks == 16:
                    self.assertEqual(left, [])
                    self.assertEqual(counts["scans"], 0)
                    continue
                self.assertEqual(left, ["run.h5"])
                self.assertLessEqual(os.path.getsize(self.rec.path("run.h5")), blocks * 512)
                with open_swmr(self.rec.path("run.h5")) as h5:
                    rows = check_rows(self, h5)
                    self.assertGreater(rows, 10)
                    self.assertEqual(rows, counts["scans"], err)
                    self.assertEqual(h5["analog"][:rows].tolist(), [FIXED] * rows)
                    self.assertIs(json.loads(h5.attrs["metadata"])["complete"], False)


class RefusedHdf5Test(unittest.TestCase):
    def setUp(self):
        self.rec = Recording(self)

    def test_no_hdf5_file_to_standard_output_or_a_terminal(self):
        status, out, err, log = self.rec.run(["--rate", "10", "--format", "h5"])
        self.assertEqual((status, out), (2, b""))
        self.assertEqual(err, "kestrova: record: --format h5 needs -o FILE, not standard output "
                              "(see kestrova --help)\n")
        self.assertEqual(transfers(log), [])
        import pty
        master, terminal = pty.openpty()
        try:
            result = subprocess.run([SIM, "--", CLI, "record", "--rate", "10", "-o",
                                     "/dev/stdout", "--format", "h5"], stdout=terminal,
                                    stderr=subprocess.PIPE, text=True, timeout=60)
        finally:
            os.close(terminal)
            os.close(master)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("an HDF5 file is binary, not for a terminal", result.stderr)


if __name__ == "__main__":
    unittest.main()
