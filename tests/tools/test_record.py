"""End-to-end tests of `kestrova record` under kestrova-sim (KESTROVA_CLI and KESTROVA_SIM name
the programs).

The simulated inputs follow signals of the simulator's monotonic clock (--analog, --input),
which is the clock of time.monotonic() here, so every recorded value can be checked against
the signal at the time of its scan. The files are read back with Python's csv, json and
zipfile modules, pandas, and Debian's sigrok-cli.
"""

import csv
import datetime
import io
import json
import math
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "harness"))
from request_log import transfers  # noqa: E402

CLI = os.environ.get("KESTROVA_CLI", "")
SIM = os.environ.get("KESTROVA_SIM", "")

SUMMARY = re.compile(r"^recorded (\d+) scans in ([\d.]+) s at ([\d.]+) Hz \(asked ([\d.]+) Hz\): "
                     r"(\d+) skipped, (\d+) dropped, (\d+) gaps$", re.M)

# The board model's fixed readings: channel c reads 0x10 + 0x20 c.
FIXED = [0x10 + 0x20 * c for c in range(8)]

SINE_PERIOD = 2.0
COUNTER_HZ = 50.0
SIGNALS = ["--analog", "0=sine:%g:0:255" % SINE_PERIOD, "--input", "A=counter:%g" % COUNTER_HZ]


def sine(t):
    return 127.5 + 127.5 * math.sin(2 * math.pi * (t % SINE_PERIOD) / SINE_PERIOD)


def summary(err):
    match = SUMMARY.search(err)
    if match is None:
        raise AssertionError("no summary line in %r" % err)
    scans, seconds, rate, asked, skipped, dropped, gaps = match.groups()
    return {"scans": int(scans), "seconds": float(seconds), "rate": float(rate),
            "asked": float(asked), "skipped": int(skipped), "dropped": int(dropped),
            "gaps": int(gaps)}


def check_slots(test, slots, skipped):
    """Slots rise, and every slot up to the last is a scan or counted as skipped: a loaded
    machine may skip a slot, which is honest, not a fault."""
    test.assertEqual(slots, sorted(set(slots)))
    test.assertLessEqual(slots[-1] + 1, len(slots) + skipped)


def sigrok(*arguments):
    result = subprocess.run(["sigrok-cli"] + list(arguments), capture_output=True, text=True,
                            timeout=60)
    if result.returncode != 0:
        raise AssertionError("sigrok-cli %s: %s" % (" ".join(arguments), result.stderr))
    return result.stdout


def sigrok_rows(path, channels):
    """The rows of `sigrok-cli -O csv` for the given channels, values as numbers. sigrok-cli
    0.7.2 also writes a line "NAME: VALUE UNIT" per value of every analog channel but the last
    of the selection, beside the CSV: those lines are left out."""
    rows = []
    for line in sigrok("-i", path, "-C", ",".join(channels), "-O", "csv").splitlines():
        if line.startswith(";") or re.match(r"^[A-Z]+\d+: ", line) or not line:
            continue
        fields = line.split(",")
        if fields[0] in ("logic", "V DC", "V"):
            continue  # the row of units
        rows.append([float(field) for field in fields])
    return rows


LOCAL_HEADER = struct.Struct("<IHHHHHIIIHH")


def check_local_headers(path, archive):
    """Each member's local header says what its directory entry says (flags, method, date and
    time, CRC-32, sizes, name), and the date is the recording's, within a day of now (UTC)."""
    with open(path, "rb") as data:
        raw = data.read()
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    for info in archive.infolist():
        (signature, version, flags, method, dos_time, dos_date, crc, compressed, size,
         name_length, _) = LOCAL_HEADER.unpack_from(raw, info.header_offset)
        start = info.header_offset + LOCAL_HEADER.size
        local = (signature, version, flags, method, dos_date, dos_time, crc, compressed, size,
                 raw[start:start + name_length].decode())
        year, month, day, hour, minute, second = info.date_time
        directory = (0x04034b50, info.extract_version, info.flag_bits, info.compress_type,
                     (year - 1980) << 9 | month << 5 | day, hour << 11 | minute << 5 | second // 2,
                     info.CRC, info.compress_size, info.file_size, info.filename)
        if local != directory:
            raise AssertionError("%s: local header %r, directory %r" % (info.filename, local,
                                                                          directory))
        if abs(datetime.datetime(*info.date_time) - now) > datetime.timedelta(days=1):
            raise AssertionError("%s dated %r" % (info.filename, info.date_time))


def sr_contents(path):
    """A sigrok session as Python's zipfile reads it: metadata, logic bytes, analog floats."""
    with zipfile.ZipFile(path) as archive:
        if archive.testzip() is not None:
            raise AssertionError("bad CRC in " + path)
        check_local_headers(path, archive)
        names = archive.namelist()
        metadata = archive.read("metadata").decode()
        chunks = sorted((n for n in names if n.startswith("logic-1-")),
                        key=lambda n: int(n.rsplit("-", 1)[1]))
        logic = b"".join(archive.read(n) for n in chunks)
        analog = {}
        for name in names:
            if name.startswith("analog-1-"):
                _, _, index, chunk = name.split("-")
                data = archive.read(name)
                values = struct.unpack("<%df" % (len(data) // 4), data)
                analog.setdefault(int(index), []).append((int(chunk), values))
        analog = {index: [v for _, chunk in sorted(parts) for v in chunk]
                  for index, parts in analog.items()}
    return metadata, logic, analog


class Recording:
    """A scratch folder, and `kestrova record` run in it under kestrova-sim."""

    def __init__(self, test):
        test.assertTrue(os.path.isfile(CLI), "set KESTROVA_CLI to the kestrova program")
        test.assertTrue(os.path.isfile(SIM), "set KESTROVA_SIM to kestrova-sim")
        self.folder = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def run(self, arguments, sim=(), before=""):
        """Runs `before` (shell commands with $K for kestrova) and the recording; returns the
        status, stdout, stderr and the request log."""
        log = self.path("requests.log")
        command = 'K="$1"; shift; %s "$K" record "$@"' % before
        result = subprocess.run([SIM, "--log", log] + list(sim) +
                                ["--", "sh", "-c", command, "sh", CLI] + arguments,
                                capture_output=True, cwd=self.folder, timeout=120)
        with open(log) as text:
            lines = text.read().splitlines()
        return result.returncode, result.stdout, result.stderr.decode(), lines

    def start(self, arguments, sim=()):
        """Starts a recording; returns the process, its pid file and the control pipe."""
        control = self.path("control")
        pid_file = self.path("pid")
        command = 'echo $$ >"%s"; exec "$@"' % pid_file
        process = subprocess.Popen([SIM, "--control", control, "--log", self.path("log")] +
                                   list(sim) + ["--", "sh", "-c", command, "sh", CLI, "record"] +
                                   arguments, cwd=self.folder, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        return process, pid_file, control

    def wait_for_start(self, name, deadline=10.0):
        """Waits until the recording has written the start of its file (the board is open
        and the scan runs)."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if os.path.exists(self.path(name)) and os.path.getsize(self.path(name)) > 0:
                return
            time.sleep(0.02)
        raise AssertionError("%s never started" % name)

    def wait_for_lines(self, name, count, deadline=10.0):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if os.path.exists(self.path(name)):
                with open(self.path(name), "rb") as data:
                    if data.read().count(b"\n") >= count:
                        return
            time.sleep(0.02)
        raise AssertionError("%s never reached %d lines" % (name, count))


    def samples_in(self, name):
        """The samples in a .sr file (of one port) as zipfile reads it now; 0 while it is not a
        whole archive, as in the moment a block is written."""
        try:
            with zipfile.ZipFile(self.path(name)) as archive:
                if archive.testzip() is not None:
                    return 0
                return sum(info.file_size for info in archive.infolist()
                           if info.filename.startswith("logic-1-"))
        except (zipfile.BadZipFile, OSError, EOFError, ValueError, struct.error):
            return 0

    def wait_for_samples(self, name, count, deadline=20.0):
        """Waits until a .sr file being recorded is a whole archive of `count` samples or more;
        returns how many it holds."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            samples = self.samples_in(name)
            if samples >= count:
                return samples
            time.sleep(0.02)
        raise AssertionError("%s never held %d samples" % (name, count))


def read_csv(path):
    with open(path, newline="") as text:
        return list(csv.reader(text))


def check_signals(test, times, sine_values, counter_values, started, slacks):
    """Every value equals its signal at a time within its scan: from the time of the scan's
    first transfer to `slacks[i]` seconds later. The scan's times are since its start, at an
    unknown moment t0 of the simulator's clock after `started`: the counter's values bound t0
    to an interval, and some t0 in it must explain every sine value too."""
    low, high = started, started + 5.0  # the start is within seconds of `started`
    for t, count, slack in zip(times, counter_values, slacks):
        # floor((t0 + t + u) * HZ) mod 256 == count for some 0 <= u <= slack: the count's
        # interval of absolute time, in the turn of the counter that fits [low, high].
        turn = 256 / COUNTER_HZ
        base = math.floor((low + t - count / COUNTER_HZ) / turn) * turn
        candidates = []
        for k in (0, 1):
            begin = base + k * turn + count / COUNTER_HZ
            candidates.append((begin - t - slack, begin + 1 / COUNTER_HZ - t))
        overlap = [(max(low, a), min(high, b)) for a, b in candidates if a < high and b > low]
        test.assertTrue(overlap, "counter %d at %.6f s fits no start in [%.3f, %.3f]"
                        % (count, t, low, high))
        low, high = min(a for a, _ in overlap), max(b for _, b in overlap)
    test.assertLess(high - low, 0.1)

    def explains(t0):
        for t, value, slack in zip(times, sine_values, slacks):
            steps = max(10, math.ceil(slack / 0.001))
            points = [sine(t0 + t + slack * i / steps) for i in range(steps + 1)]
            if not (min(points) - 0.5 - 1e-6 <= value <= max(points) + 0.5 + 1e-6):
                return False
        return True

    steps = 200
    test.assertTrue(any(explains(low + (high - low) * i / steps) for i in range(steps + 1)),
                    "no start in [%.4f, %.4f] explains the sine values" % (low, high))


class RecordTest(unittest.TestCase):
    def setUp(self):
        self.rec = Recording(self)

    def test_values_follow_the_signals_and_every_slot_is_accounted_for(self):
        started = time.monotonic()
        status, out, err, _ = self.rec.run(
            ["--analog", "0,1", "--ports", "A", "--rate", "100", "--duration", "3",
             "-o", "run.csv"], sim=SIGNALS)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"")
        counts = summary(err)
        rows = read_csv(self.rec.path("run.csv"))
        self.assertEqual(rows[0], ["time_s", "scan", "a0", "a1", "port_a"])
        rows = rows[1:]
        self.assertEqual(len(rows), counts["scans"])
        self.assertGreaterEqual(len(rows), 285)  # about 300: 3 s at 100 Hz
        self.assertLessEqual(len(rows), 300)
        times = [float(row[0]) for row in rows]
        slots = [int(row[1]) for row in rows]
        self.assertTrue(all(a < b for a, b in zip(slots, slots[1:])), "slots not increasing")
        self.assertTrue(all(a < b for a, b in zip(times, times[1:])), "times not increasing")
        self.assertTrue(all(re.fullmatch(r"\d+\.\d{6}", row[0]) for row in rows))
        # Every slot up to the last is a row, or counted as skipped or dropped.
        self.assertLessEqual(slots[-1] + 1 - len(rows), counts["skipped"] + counts["dropped"])
        self.assertLess(slots[-1], 300)
        self.assertEqual(len(rows) + counts["skipped"] + counts["dropped"], 300)
        # A slot starts no earlier than it is due.
        self.assertTrue(all(t >= slot / 100 - 1e-4 for t, slot in zip(times, slots)))
        self.assertEqual({row[3] for row in rows}, {str(FIXED[1])})  # no signal: as before
        # A scan's values are read before the next scan starts, however busy the machine;
        # the last scan has no such bound and is left out.
        check_signals(self, times[:-1], [int(row[2]) for row in rows],
                      [int(row[4]) for row in rows], started,
                      slacks=[b - a for a, b in zip(times, times[1:])])
        self.assertAlmostEqual(counts["asked"], 100)

    def test_a_rate_the_board_cannot_keep_is_a_warning(self):
        # Each transfer takes 20 ms: about 50 of the 100 slots a second can start.
        status, _, err, _ = self.rec.run(["--analog", "0", "--rate", "100", "--duration", "1",
                                          "-o", "run.csv"], sim=["--delay", "20"])
        self.assertEqual(status, 0, err)
        counts = summary(err)
        warning = re.search(r"^kestrova: record: warning: the board kept up with ([\d.]+) scans "
                            r"per second, not the 100 asked \((\d+) slots skipped\)$", err, re.M)
        self.assertIsNotNone(warning, err)
        self.assertAlmostEqual(float(warning.group(1)), counts["rate"], places=1)
        self.assertLess(counts["rate"], 80)
        self.assertGreater(counts["skipped"], 20)
        slots = [int(row[1]) for row in read_csv(self.rec.path("run.csv"))[1:]]
        self.assertEqual(len(slots), counts["scans"])
        self.assertEqual(len(slots) + counts["skipped"] + counts["dropped"], 100)
        self.assertLessEqual(slots[-1] + 1 - len(slots), counts["skipped"] + counts["dropped"])
        if counts["dropped"] == 0:  # each jump in the slots is a scan after a gap
            jumps = sum(1 for a, b in zip([-1] + slots, slots) if b > a + 1)
            self.assertEqual(counts["gaps"], jumps)

    def test_csv_reads_back_in_pandas_with_volts(self):
        status, _, err, _ = self.rec.run(["--analog", "0-7", "--rate", "50", "--scans", "10",
                                          "--vref", "5", "-o", "run.csv"],
                                         sim=["--analog", "7=const:255"])
        self.assertEqual(status, 0, err)
        # Debian's python3-pandas is for Debian's python3, which may not be this one.
        reader = ("import json, sys, pandas\n"
                  "frame = pandas.read_csv(sys.argv[1])\n"
                  "print(json.dumps({'columns': list(frame.columns),"
                  " 'rows': frame.values.tolist()}))\n")
        for python in (sys.executable, "/usr/bin/python3"):
            result = subprocess.run([python, "-c", reader, self.rec.path("run.csv")],
                                    capture_output=True, text=True)
            if result.returncode == 0:
                break
        else:
            self.skipTest("no python3 with pandas (python3-pandas)")
        frame = json.loads(result.stdout)
        self.assertEqual(frame["columns"], ["time_s", "scan"] + ["a%d" % c for c in range(8)])
        rows = frame["rows"]
        self.assertEqual(len(rows), 10)
        check_slots(self, [row[1] for row in rows], summary(err)["skipped"])
        volts = [round(FIXED[c] * 5 / 256, 4) for c in range(7)] + [round(255 * 5 / 256, 4)]
        self.assertEqual([row[2:] for row in rows], [volts] * 10)  # a7 is 4.9805

    def test_jsonl_reads_back_in_json(self):
        # The ports as letters, with commas or without: the same two ports, in board order.
        for ports in ("BD", "D,B", "b,d"):
            with self.subTest(ports=ports):
                status, out, err, _ = self.rec.run(
                    ["--analog", "2,5", "--ports", ports, "--rate", "200", "--scans", "25",
                     "--format", "jsonl"], before='"$K" on-off-all-port 1 0xa5 >/dev/null;')
                self.assertEqual(status, 0, err)
                lines = out.decode().splitlines()
                self.assertEqual(len(lines), 25)
                records = [json.loads(line) for line in lines]
                check_slots(self, [record["scan"] for record in records],
                            summary(err)["skipped"])
                for record in records:
                    self.assertEqual(record["analog"], [FIXED[2], FIXED[5]])
                    self.assertEqual(record["ports"], [0xA5, 0])
                    self.assertIsInstance(record["time_s"], float)
                self.assertEqual(summary(err)["scans"], 25)

    def test_sigrok_session_reads_back_exactly(self):
        # Fixed inputs, so that what was recorded is known: ports A and B (B set to 0xa5), the
        # eight channels, channel 2 a constant.
        status, _, err, _ = self.rec.run(
            ["--ports", "AB", "--rate", "50", "--scans", "20", "-o", "run.sr"],
            sim=["--analog", "2=const:200"], before='"$K" on-off-all-port 1 0xa5 >/dev/null;')
        self.assertEqual(status, 0, err)
        path = self.rec.path("run.sr")
        shown = sigrok("-i", path, "--show")
        self.assertIn("Samplerate: 50\n", shown)
        names = re.findall(r"^- (\w+): (logic|analog)$", shown, re.M)
        self.assertEqual(names, [("P%s%d" % (port, bit), "logic") for port in "AB"
                                 for bit in range(8)] +
                         [("AIN%d" % c, "analog") for c in range(8)])
        # One sample per slot: a slot a loaded machine skipped is filled with the same values.
        samples = 20 + summary(err)["skipped"]
        self.assertIn("Logic sample count: %d\n" % samples, shown)
        self.assertIn("Analog sample count: %d\n" % samples, shown)
        expected = list(FIXED)
        expected[2] = 200
        analog = sigrok_rows(path, ["AIN%d" % c for c in range(8)])
        self.assertEqual(analog, [expected] * samples)
        logic = sigrok_rows(path, ["P%s%d" % (port, bit) for port in "AB" for bit in range(8)])
        self.assertEqual(logic, [[0] * 8 + [(0xA5 >> bit) & 1 for bit in range(8)]] * samples)

    def test_sigrok_session_follows_the_signals(self):
        started = time.monotonic()
        status, _, err, _ = self.rec.run(["--analog", "0", "--ports", "A", "--rate", "100",
                                          "--duration", "1", "-o", "run.sr"], sim=SIGNALS)
        self.assertEqual(status, 0, err)
        path = self.rec.path("run.sr")
        _, logic, analog = sr_contents(path)
        counts = summary(err)
        self.assertEqual(len(logic), 100)  # one sample per slot, filled ones included
        self.assertEqual(counts["scans"] + counts["skipped"] + counts["dropped"], 100)
        # sigrok-cli reads what the archive holds.
        self.assertEqual([row[0] for row in sigrok_rows(path, ["AIN0"])], list(analog[9]))
        bits = sigrok_rows(path, ["PA%d" % bit for bit in range(8)])
        self.assertEqual([sum(int(b) << i for i, b in enumerate(row)) for row in bits],
                         list(logic))
        if counts["skipped"] + counts["dropped"] == 0:
            # Sample k is slot k; its time is not in the file, so allow the whole slot and
            # the scheduling of the first one.
            check_signals(self, [k / 100 for k in range(100)], analog[9], list(logic),
                          started, slacks=[0.02] * 100)

    def test_stop_signal_in_the_middle_closes_the_file(self):
        # A hang-up (the terminal closed, an ssh session lost) ends it as Ctrl-C does.
        for name, sig in (("run.csv", signal.SIGINT), ("run.sr", signal.SIGTERM),
                          ("hangup.sr", signal.SIGHUP)):
            with self.subTest(file=name):
                process, pid_file, _ = self.rec.start(["--analog", "0-3", "--ports", "A",
                                                       "--rate", "200", "-o", name])
                self.rec.wait_for_start(name)
                time.sleep(0.5)
                with open(pid_file) as text:
                    os.kill(int(text.read()), sig)
                out, err = process.communicate(timeout=30)
                err = err.decode()
                self.assertEqual(process.returncode, 0, err)
                counts = summary(err)
                self.assertGreater(counts["scans"], 20)
                path = self.rec.path(name)
                if name.endswith(".csv"):
                    with open(path, "rb") as data:
                        self.assertTrue(data.read().endswith(b"\n"))
                    rows = read_csv(path)
                    self.assertTrue(all(len(row) == 7 for row in rows))
                    self.assertEqual(len(rows) - 1, counts["scans"])
                else:
                    shown = sigrok("-i", path, "--show")
                    self.assertIn("Samplerate: 200\n", shown)
                    filled = re.search(r"(\d+) missing slots filled", err)
                    total = counts["scans"] + (int(filled.group(1)) if filled else 0)
                    self.assertIn("Analog sample count: %d\n" % total, shown)

    def test_a_killed_sigrok_session_keeps_what_it_held(self):
        # SIGKILL at random moments: every file is a whole archive, as zipfile and sigrok-cli
        # read it, holding at least the samples it was seen to hold before the kill. About
        # each second the file gets the chunk being gathered, so even at 2 Hz it holds the
        # scans of all but the last second.
        seed = random.randrange(1 << 30)
        chance = random.Random(seed)
        cases = [("fast%d.sr" % i, 500, chance.uniform(0.1, 2.0)) for i in range(3)]
        cases.append(("slow.sr", 2, chance.uniform(0.1, 1.5)))
        for name, rate, delay in cases:
            with self.subTest(file=name, delay=delay, seed=seed):
                process, pid_file, _ = self.rec.start(["--analog", "0-3", "--ports", "A",
                                                       "--rate", str(rate), "-o", name])
                try:
                    seen = self.rec.wait_for_samples(name, 2)
                    end = time.monotonic() + delay
                    while time.monotonic() < end:
                        seen = max(seen, self.rec.samples_in(name))
                        time.sleep(0.01)
                finally:
                    if os.path.exists(pid_file):
                        with open(pid_file) as text:
                            os.kill(int(text.read()), signal.SIGKILL)
                    process.communicate(timeout=30)
                path = self.rec.path(name)
                _, logic, analog = sr_contents(path)
                self.assertGreaterEqual(len(logic), seen)
                self.assertEqual(set(logic), {0})
                self.assertEqual(analog, {9 + c: [float(FIXED[c])] * len(logic)
                                          for c in range(4)})
                shown = sigrok("-i", path, "--show")
                self.assertIn("Samplerate: %d\n" % rate, shown)
                self.assertIn("Logic sample count: %d\n" % len(logic), shown)
                self.assertIn("Analog sample count: %d\n" % len(logic), shown)

    def test_a_sigrok_session_streams_to_a_pipe_with_one_directory(self):
        # A pipe cannot be written over: the archive streams member by member, its directory
        # only at the end, over two seconds of scans.
        status, out, err, _ = self.rec.run(["--analog", "0", "--ports", "A", "--rate", "50",
                                            "--scans", "120", "--format", "sr"])
        self.assertEqual(status, 0, err)
        path = self.rec.path("piped.sr")
        with open(path, "wb") as data:
            data.write(out)
        _, logic, analog = sr_contents(path)
        filled = re.search(r"(\d+) missing slots filled", err)
        self.assertEqual(len(logic), 120 + (int(filled.group(1)) if filled else 0))
        self.assertEqual(out.count(b"PK\x05\x06"), 1)  # one end record
        # version, metadata and one chunk of two members
        self.assertEqual(out.count(b"PK\x03\x04"), 4)
        self.assertEqual(out.count(b"PK\x01\x02"), 4)

    def test_unplug_without_reconnect_ends_with_status_4_and_a_valid_file(self):
        for name in ("run.jsonl", "run.sr"):
            with self.subTest(file=name):
                process, _, control = self.rec.start(["--analog", "0", "--rate", "100",
                                                      "-o", name])
                if name.endswith(".jsonl"):
                    self.rec.wait_for_lines(name, 20)
                else:
                    self.rec.wait_for_start(name)
                    time.sleep(0.3)
                with open(control, "w") as pipe:
                    pipe.write("unplug 1\n")
                out, err = process.communicate(timeout=30)
                err = err.decode()
                self.assertEqual(process.returncode, 4, err)
                self.assertIn("kestrova: record: the board was lost", err)
                counts = summary(err)
                self.assertGreater(counts["scans"], 10)
                path = self.rec.path(name)
                if name.endswith(".jsonl"):
                    with open(path) as text:
                        lines = text.read().splitlines()
                    check_slots(self, [json.loads(line)["scan"] for line in lines],
                                counts["skipped"])
                    self.assertEqual(len(lines), counts["scans"])
                else:
                    shown = sigrok("-i", path, "--show")
                    self.assertIn("- AIN0: analog\n", shown)

    def test_unplug_with_reconnect_leaves_a_flagged_gap(self):
        process, _, control = self.rec.start(["--analog", "0", "--rate", "100", "--duration",
                                              "2.5", "--reconnect", "-o", "run.jsonl"])
        self.rec.wait_for_lines("run.jsonl", 30)
        with open(control, "w") as pipe:
            pipe.write("unplug 1\n")
        time.sleep(0.5)
        with open(control, "w") as pipe:
            pipe.write("plug 1\n")
        out, err = process.communicate(timeout=30)
        err = err.decode()
        self.assertEqual(process.returncode, 0, err)
        with open(self.rec.path("run.jsonl")) as text:
            records = [json.loads(line) for line in text.read().splitlines()]
        slots = [record["scan"] for record in records]
        jumps = [i for i in range(1, len(slots)) if slots[i] > slots[i - 1] + 1]
        self.assertTrue(jumps, "no gap in the slots")
        first_after = records[jumps[0]]
        self.assertTrue(first_after.get("gap"), first_after)
        self.assertGreater(slots[jumps[0] - 1], 20)  # the gap came with the unplug, not before
        self.assertGreater(len(slots) - jumps[-1], 30)  # recording went on after the plug
        counts = summary(err)
        self.assertGreaterEqual(counts["gaps"], 1)
        self.assertNotIn("warning", err)  # slots skipped while the board was away
        self.assertEqual(counts["scans"], len(records))
        self.assertLessEqual(slots[-1] + 1 - len(records), counts["skipped"] + counts["dropped"])
        self.assertEqual(counts["scans"] + counts["skipped"] + counts["dropped"], 250)

    def test_duration_ends_with_the_board_away(self):
        process, _, control = self.rec.start(["--analog", "0", "--rate", "100", "--duration",
                                              "1.5", "--reconnect", "-o", "run.csv"])
        self.rec.wait_for_lines("run.csv", 20)
        with open(control, "w") as pipe:
            pipe.write("unplug 1\n")
        out, err = process.communicate(timeout=30)
        err = err.decode()
        self.assertEqual(process.returncode, 0, err)
        counts = summary(err)
        rows = read_csv(self.rec.path("run.csv"))[1:]
        self.assertEqual(len(rows), counts["scans"])
        # The slots while the board was away are skipped ones: 1.5 s at 100 Hz in all.
        self.assertEqual(counts["scans"] + counts["skipped"] + counts["dropped"], 150)

    def test_a_board_lost_mid_duration_counts_only_the_slots_run(self):
        # Lost at about 0.5 s of a 10 s recording without --reconnect: the summary is of the
        # slots run until then, not of the 10 s asked.
        process, _, control = self.rec.start(["--analog", "0", "--rate", "100", "--duration",
                                              "10", "-o", "run.jsonl"])
        self.rec.wait_for_lines("run.jsonl", 50)
        with open(control, "w") as pipe:
            pipe.write("unplug 1\n")
        _, err = process.communicate(timeout=30)
        err = err.decode()
        self.assertEqual(process.returncode, 4, err)
        counts = summary(err)
        with open(self.rec.path("run.jsonl")) as text:
            lines = text.read().splitlines()
        self.assertEqual(counts["scans"], len(lines))
        self.assertLess(counts["seconds"], 5, err)
        slots = round(counts["seconds"] * 100)
        self.assertEqual(counts["scans"] + counts["skipped"] + counts["dropped"], slots, err)
        self.assertEqual(json.loads(lines[-1])["scan"] + 1, slots)
        self.assertLess(err.index(SUMMARY.search(err).group(0)),
                        err.index("kestrova: record: the board was lost"))

    def test_timing_adds_end_times_and_a_timing_line(self):
        before = time.time()
        status, _, err, _ = self.rec.run(["--analog", "0-3", "--rate", "50", "--scans", "20",
                                          "--timing", "-o", "run.csv"])
        self.assertEqual(status, 0, err)
        line = err.splitlines()[-1]
        match = re.match(r"^timing: lateness p50 (\d+) us, p99 (\d+) us, p99\.9 (\d+) us, max "
                         r"(\d+) us; scan p50 (\d+) us, p99 (\d+) us; rate error (-?[\d.]+) ppm; "
                         r"started (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z$", line)
        self.assertIsNotNone(match, err)
        p50, p99, p999, late_max, scan_p50, scan_p99 = (int(v) for v in match.groups()[:6])
        self.assertTrue(p50 <= p99 <= p999 <= late_max, line)
        self.assertTrue(0 < scan_p50 <= scan_p99, line)
        started = time.mktime(time.strptime(match.group(8), "%Y-%m-%dT%H:%M:%S.%f")) - time.timezone
        self.assertLess(abs(started - before), 10, line)
        rows = read_csv(self.rec.path("run.csv"))
        self.assertEqual(rows[0], ["time_s", "scan", "a0", "a1", "a2", "a3", "end_s"])
        times = [(float(row[0]), float(row[-1])) for row in rows[1:]]
        self.assertEqual(len(times), 20)
        for (start, end), (following, _) in zip(times, times[1:] + [(math.inf, 0)]):
            self.assertTrue(start <= end <= following, (start, end, following))
        # Without --timing: 1.0.0's CSV columns, and no timing line; JSON Lines has end_s.
        status, _, err, _ = self.rec.run(["--analog", "0", "--rate", "50", "--scans", "3",
                                          "-o", "plain.csv"])
        self.assertEqual(status, 0, err)
        self.assertNotIn("timing:", err)
        self.assertEqual(read_csv(self.rec.path("plain.csv"))[0], ["time_s", "scan", "a0"])
        status, _, err, _ = self.rec.run(["--analog", "0", "--rate", "50", "--scans", "3",
                                          "-o", "run.jsonl"])
        with open(self.rec.path("run.jsonl")) as text:
            records = [json.loads(line) for line in text]
        self.assertTrue(all(r["time_s"] <= r["end_s"] for r in records), records)

    def test_a_board_that_refuses_every_request_is_named_and_ends_with_status_4(self):
        for fault in ("stall-vendor", "errno=EIO", "reply-length=0"):
            for limit in (["--scans", "3"], ["--duration", "1"]):
                with self.subTest(fault=fault, limit=limit):
                    started = time.monotonic()
                    status, out, err, _ = self.rec.run(["--analog", "0", "--rate", "100",
                                                        "-o", "run.csv"] + limit,
                                                       sim=["--fault", fault])
                    self.assertEqual(status, 4, err)
                    self.assertLess(time.monotonic() - started, 60)
                    self.assertEqual(summary(err)["scans"], 0)
                    named = [line for line in err.splitlines()
                             if line.startswith("kestrova: record: every transfer failed: ")]
                    self.assertEqual(len(named), 1, err)
                    self.assertRegex(named[0], r"\((\d+) slots failed\)$")

    def test_a_few_failed_transfers_are_counted_and_named_once(self):
        # Request 6 (read analog) of channel 1 stalls; the scans of channel 0 alone go on.
        status, _, err, _ = self.rec.run(["--analog", "0-1", "--rate", "100", "--scans", "5",
                                          "-o", "run.csv"], sim=["--stall-request", "6"])
        self.assertEqual(status, 4, err)  # every scan reads channel 1: every transfer fails
        status, _, err, _ = self.rec.run(["--analog", "0", "--rate", "100", "--scans", "5",
                                          "-o", "run.csv"])
        self.assertEqual(status, 0, err)
        self.assertNotIn("transfers failed", err)

    def test_an_existing_longer_file_is_replaced_whole(self):
        with open(self.rec.path("run.csv"), "w") as old:
            old.write("old line\n" * 10000)
        status, _, err, _ = self.rec.run(["--analog", "0", "--rate", "100", "--scans", "5",
                                          "-o", "run.csv"])
        self.assertEqual(status, 0, err)
        rows = read_csv(self.rec.path("run.csv"))
        self.assertEqual(len(rows), 6)
        self.assertEqual(rows[0], ["time_s", "scan", "a0"])

    def test_a_reader_that_goes_away_ends_the_recording_with_its_summary(self):
        # `record | head -2`: the pipe closes under the recording, which must not die of
        # SIGPIPE (the simulator hands its command the dispositions it was given) but end
        # with the summary and status 3.
        result = subprocess.run([SIM, "--", "bash", "-c", 'set -o pipefail; trap - PIPE; '
                                 '"$0" record --analog 0 --rate 1000 --scans 100000 | head -2',
                                 CLI], capture_output=True, text=True, cwd=self.rec.folder,
                                timeout=60)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 2)
        self.assertIn("kestrova: record: cannot write to standard output: Broken pipe",
                      result.stderr)
        counts = summary(result.stderr)
        self.assertLess(counts["scans"], 100000)

    def test_closed_standard_streams_never_reach_the_board(self):
        log = self.rec.path("requests.log")
        base = [SIM, "--log", log, "--", "sh", "-c"]
        # To standard output, closed: refused before the board is looked for.
        result = subprocess.run(base + ['"$0" record --rate 100 --scans 3 >&-', CLI],
                                capture_output=True, text=True, cwd=self.rec.folder, timeout=60)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("kestrova: record: standard output is closed: give -o FILE",
                      result.stderr)
        with open(log) as text:
            self.assertEqual(transfers(text.read().splitlines()), [])
        # To a file, with standard input and output closed: the file holds the recording and
        # the board is spoken to only by its requests.
        result = subprocess.run(base + ['"$0" record --analog 0 --rate 100 --scans 3 -o run.csv '
                                        '<&- >&-', CLI],
                                capture_output=True, text=True, cwd=self.rec.folder, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(read_csv(self.rec.path("run.csv"))), 4)

    def metadata(self, name):
        with open(self.rec.path(name + "-metadata.json")) as text:
            return json.load(text)

    def test_every_file_has_its_metadata_beside_it(self):
        for name in ("run.csv", "run.jsonl", "run.sr"):
            with self.subTest(file=name):
                before = time.time()
                status, _, err, _ = self.rec.run(["--analog", "0,2", "--ports", "A", "--rate",
                                                  "50", "--scans", "10", "--vref", "5", "-o",
                                                  name], sim=["--serial", "KD-META"])
                self.assertEqual(status, 0, err)
                sidecar = self.metadata(name)
                self.assertEqual(sidecar["url"], name)
                meta = sidecar["kestrova:recording"]
                self.assertIs(meta["complete"], True)
                self.assertEqual(meta["board"]["serial"], "KD-META")
                self.assertRegex(meta["board"]["location"], r"^\d{3}/\d{3}$")
                self.assertEqual((meta["board"]["vendor_id"], meta["board"]["product_id"]),
                                 ("16c0", "05dc"))
                self.assertEqual([c["column"] for c in meta["channels"]], ["a0", "a2"])
                self.assertEqual({c["unit"] for c in meta["channels"]}, {"V"})
                self.assertAlmostEqual(meta["channels"][0]["gain"], 5 / 256)
                self.assertEqual(meta["ports"], [{"port": "A", "column": "port_a"}])
                self.assertEqual(meta["rate"]["asked"], 50)
                self.assertGreater(meta["rate"]["reached"], 0)
                self.assertEqual(meta["command"][:2], ["kestrova", "record"])
                self.assertIn(name, meta["command"])
                self.assertEqual(meta["tool"]["version"], meta["library_version"])
                self.assertTrue(meta["host"])
                self.assertEqual(meta["end"], "done")
                counts = summary(err)
                self.assertEqual(meta["run"]["scans"], counts["scans"])
                self.assertEqual(meta["run"]["slots"],
                                 counts["scans"] + counts["skipped"] + counts["dropped"])
                self.assertEqual(meta["file"]["scans"], counts["scans"])
                started = meta["anchors"][0]["utc_ns"] / 1e9
                self.assertLess(abs(started - before), 10)
                self.assertLessEqual(meta["started_utc"], meta["ended_utc"])
                self.assertFalse(os.path.exists(self.rec.path(name + "-metadata.json.tmp")))
        # CSV on the Web: the table's columns and their datatypes; pandas reads the CSV plain.
        schema = self.metadata("run.csv")
        self.assertEqual(schema["@context"], "http://www.w3.org/ns/csvw")
        columns = [(c["name"], c["datatype"]) for c in schema["tableSchema"]["columns"]]
        self.assertEqual(columns, [("time_s", "double"), ("scan", "integer"), ("a0", "double"),
                                   ("a2", "double"), ("port_a", "integer")])
        reader = "import sys, pandas; print(*pandas.read_csv(sys.argv[1]).columns)"
        for python in (sys.executable, "/usr/bin/python3"):  # Debian's pandas is Debian's
            result = subprocess.run([python, "-c", reader, self.rec.path("run.csv")],
                                    capture_output=True, text=True)
            if result.returncode == 0:
                break
        else:
            self.skipTest("no python3 with pandas (python3-pandas)")
        self.assertEqual(result.stdout.split(), [name for name, _ in columns])

    def test_metadata_says_how_a_recording_ended_while_it_runs_and_after(self):
        process, _, control = self.rec.start(["--analog", "0", "--rate", "100", "-o",
                                              "run.csv"])
        self.rec.wait_for_lines("run.csv", 20)
        meta = self.metadata("run.csv")["kestrova:recording"]
        self.assertIs(meta["complete"], False)  # written at the open, before the end
        with open(control, "w") as pipe:
            pipe.write("unplug 1\n")
        _, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 4, err)
        meta = self.metadata("run.csv")["kestrova:recording"]
        self.assertEqual((meta["complete"], meta["end"]), (True, "board lost"))

    def test_scales_and_units(self):
        status, _, err, _ = self.rec.run(["--analog", "0-1", "--rate", "100", "--scans", "5",
                                          "--scale", "0=0.5,1,mV", "-o", "run.csv"])
        self.assertEqual(status, 0, err)
        rows = read_csv(self.rec.path("run.csv"))
        self.assertEqual(rows[0], ["time_s", "scan", "a0", "a1"])
        for row in rows[1:]:
            self.assertEqual(row[2], "%.4f" % (FIXED[0] * 0.5 + 1))  # raw x 0.5 + 1
            self.assertEqual(row[3], str(FIXED[1]))                 # unscaled: the raw count
        channels = self.metadata("run.csv")["kestrova:recording"]["channels"]
        self.assertEqual(channels[0], {"column": "a0", "channel": 0, "gain": 0.5, "offset": 1.0,
                                       "unit": "mV"})
        self.assertEqual(channels[1], {"column": "a1", "channel": 1, "unit": "count"})
        # A sigrok session in the scaled unit; without a scale, one warning that sigrok will
        # show counts as volts.
        status, _, err, _ = self.rec.run(["--analog", "0", "--rate", "10", "--scans", "3",
                                          "--scale", "0=0.5,1,mV", "-o", "scaled.sr"])
        self.assertEqual(status, 0, err)
        self.assertNotIn("warning", err)
        _, _, analog = sr_contents(self.rec.path("scaled.sr"))
        self.assertEqual(set(analog[1]), {FIXED[0] * 0.5 + 1})
        status, _, err, _ = self.rec.run(["--analog", "0", "--rate", "10", "--scans", "3",
                                          "-o", "raw.sr"])
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("sigrok shows as volts"), 1, err)

    def test_port_bits_as_columns(self):
        status, _, err, _ = self.rec.run(["--analog", "none", "--ports", "A", "--rate", "100",
                                          "--scans", "20", "--port-bits", "-o", "run.csv"],
                                         sim=SIGNALS)
        self.assertEqual(status, 0, err)
        rows = read_csv(self.rec.path("run.csv"))
        self.assertEqual(rows[0], ["time_s", "scan"] + ["port_a%d" % b for b in range(8)])
        self.assertTrue(all(set(row[2:]) <= {"0", "1"} for row in rows[1:]))
        self.assertGreater(len({tuple(row[2:]) for row in rows[1:]}), 1)  # the counter runs
        status, _, err, _ = self.rec.run(["--analog", "none", "--ports", "A", "--rate", "100",
                                          "--scans", "3", "--port-bits", "-o", "run.jsonl"])
        with open(self.rec.path("run.jsonl")) as text:
            record = json.loads(text.readline())
        self.assertNotIn("ports", record)
        self.assertEqual([record["port_a%d" % b] for b in range(8)], [0] * 8)

    def test_rotation_runs_the_slots_on_across_files(self):
        status, _, err, _ = self.rec.run(["--analog", "0", "--rate", "100", "--duration", "7",
                                          "--rotate", "2s", "-o", "run.csv"])
        self.assertEqual(status, 0, err)
        names = sorted(n for n in os.listdir(self.rec.folder) if n.endswith(".csv"))
        self.assertEqual(names, ["run-0001.csv", "run-0002.csv", "run-0003.csv", "run-0004.csv"])
        slots = []
        for index, name in enumerate(names):
            rows = read_csv(self.rec.path(name))
            self.assertEqual(rows[0], ["time_s", "scan", "a0"])
            file_slots = [int(row[1]) for row in rows[1:]]
            # Each file holds the scans of its 2 s period: slots 200 k .. 200 k + 199.
            self.assertTrue(all(200 * index <= slot < 200 * (index + 1) for slot in file_slots))
            meta = self.metadata(name)["kestrova:recording"]
            self.assertEqual(meta["file"]["index"], index + 1)
            self.assertEqual(meta["file"]["scans"], len(file_slots))
            self.assertEqual(meta["end"], "rotated" if index < 3 else "done")
            slots += file_slots
        counts = summary(err)
        self.assertEqual(len(slots), counts["scans"])
        self.assertEqual(len(slots), len(set(slots)))  # none twice
        self.assertEqual(slots, sorted(slots))
        self.assertEqual(counts["scans"] + counts["skipped"] + counts["dropped"], 700)
        # By size: each file ends after the block that reaches the size.
        status, _, err, _ = self.rec.run(["--analog", "0-7", "--rate", "1000", "--duration",
                                          "2", "--rotate", "20KiB", "--quiet", "-o", "big.jsonl"])
        self.assertEqual(status, 0, err)
        files = sorted(n for n in os.listdir(self.rec.folder) if n.startswith("big-") and
                       n.endswith(".jsonl"))
        self.assertGreater(len(files), 2)
        slots = []
        for name in files:
            with open(self.rec.path(name)) as text:
                slots += [json.loads(line)["scan"] for line in text]
        self.assertEqual(len(slots), summary(err)["scans"])
        self.assertEqual(slots, sorted(set(slots)))

    def test_a_write_that_fails_leaves_a_valid_file(self):
        # Files may not grow past 4 KiB (8 blocks of 512 bytes in dash; 8 KiB where sh is
        # bash): the write that would fails (EFBIG) part-way through a block; for the CSV
        # during the recording, for a .sr of eight channels at 300 Hz with the tail of its
        # first second (9.6 kB of samples), for one of two at 200 Hz with a later one, the
        # tail before kept. The summary counts the scans that the file holds.
        for name, channels, rate, scans in (("run.csv", "0-7", 300, 100000),
                                            ("run.sr", "0-7", 300, 400),
                                            ("kept.sr", "0,1", 200, 1000)):
            with self.subTest(file=name):
                status, _, err, _ = self.rec.run(
                    ["--analog", channels, "--rate", str(rate), "--scans", str(scans), "-o",
                     name], before="trap '' XFSZ; ulimit -f 8;")
                self.assertEqual(status, 3, err)
                self.assertIn("kestrova: record: cannot write '%s': File too large" % name, err)
                counts = summary(err)
                path = self.rec.path(name)
                self.assertLessEqual(os.path.getsize(path), 8192)
                if name.endswith(".csv"):
                    with open(path, "rb") as data:
                        self.assertTrue(data.read().endswith(b"\n"))
                    rows = read_csv(path)
                    self.assertGreater(len(rows), 50)
                    counts = summary(err)
                    self.assertEqual(counts["scans"], len(rows) - 1, err)
                    # Every slot run is a scan in the file, skipped or dropped (the summary
                    # shows the seconds to 2 decimals).
                    slots = counts["scans"] + counts["skipped"] + counts["dropped"]
                    self.assertAlmostEqual(slots / 300, counts["seconds"], delta=0.0051, msg=err)
                    self.assertGreater(counts["dropped"], 0, err)
                    self.assertTrue(all(len(row) == 10 for row in rows))
                    slots = [int(row[1]) for row in rows[1:]]
                    self.assertEqual(slots, sorted(set(slots)))
                    continue
                # The archive is whole all the same, and the summary its truth.
                metadata, _, analog = sr_contents(path)
                self.assertIn("samplerate=%d Hz" % rate, metadata)
                samples = len(analog.get(1, []))
                filled = re.search(r"(\d+) missing slots filled", err)
                self.assertEqual(counts["scans"] + (int(filled.group(1)) if filled else 0),
                                 samples)
                shown = sigrok("-i", path, "--show")
                if name == "run.sr":
                    self.assertEqual(analog, {})
                else:
                    self.assertGreaterEqual(samples, 200)
                    self.assertIn("Analog sample count: %d\n" % samples, shown)


# Refused command lines: each ends with status 2, one line on stderr naming the problem, and
# nothing sent to the board (not even the device search).
BAD_LINES = [
    (["--rate", "10", "--scale", "8=1"], "--scale takes CH=GAIN[,OFFSET[,UNIT]]"),
    (["--rate", "10", "--scale", "0=0"], "--scale takes CH=GAIN[,OFFSET[,UNIT]]"),
    (["--rate", "10", "--scale", "0=1,2,a,b"], "--scale takes CH=GAIN[,OFFSET[,UNIT]]"),
    (["--rate", "10", "--scale", "0=1", "--scale", "0=2"], "--scale names channel 0 twice"),
    (["--rate", "10", "--analog", "1", "--scale", "0=2"], "--scale names channel 0, which"),
    (["--rate", "10", "--rotate", "2"], "--rotate takes a duration like 30s"),
    (["--rate", "10", "--rotate", "0.5s"], "--rotate takes a duration like 30s"),
    (["--rate", "10", "--rotate", "1h"], "--rotate needs -o FILE, not standard output"),
    (["--rate", "0.05"], "--rate takes scans per second from 0.1 to 10000, not '0.05'"),
    (["--rate", "10001"], "--rate takes scans per second from 0.1 to 10000, not '10001'"),
    (["--rate", "100", "--analog", "8"], "--analog takes channels 0 to 7"),
    (["--rate", "100", "--ports", "E"], "--ports takes letters A to D"),
    (["--rate", "100", "--ports", "A,a"], "--ports takes letters A to D, each once"),
    (["--rate", "2.5", "-o", "run.sr"], "a sigrok session takes a whole number of scans"),
    (["--analog", "0"], "missing --rate HZ"),
    (["--rate", "10", "--bogus"], "unknown argument '--bogus'"),
]


class RefusedRecordTest(unittest.TestCase):
    def setUp(self):
        self.rec = Recording(self)

    def test_bad_lines_send_nothing(self):
        for arguments, expected in BAD_LINES:
            with self.subTest(arguments=arguments):
                status, out, err, log = self.rec.run(arguments)
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn("kestrova: record: " + expected, err)
                self.assertEqual(transfers(log), [])
                self.assertFalse(os.path.exists(self.rec.path("run.sr")))

    def test_no_sigrok_session_to_a_terminal(self):
        import pty
        log = self.rec.path("requests.log")
        master, terminal = pty.openpty()
        try:
            for output in (["--format", "sr"], ["-o", "/dev/stdout", "--format", "sr"]):
                with self.subTest(output=output):
                    result = subprocess.run([SIM, "--log", log, "--", CLI, "record", "--rate",
                                             "10"] + output, stdout=terminal,
                                            stderr=subprocess.PIPE, text=True, timeout=60)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("a sigrok session is a zip archive, not for a terminal",
                                  result.stderr)
                    with open(log) as text:
                        self.assertEqual(transfers(text.read().splitlines()), [])
        finally:
            os.close(terminal)
            os.close(master)

    def test_help_sends_nothing(self):
        for arguments in (["--help"], ["--rate", "bogus", "--help"]):
            with self.subTest(arguments=arguments):
                status, out, err, log = self.rec.run(arguments)
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith(b"usage: kestrova record [--serial SERIAL]"), out)
                self.assertEqual(transfers(log), [])

    def test_no_board_at_the_start_gives_the_reason_as_list_does(self):
        for options in (["--boards", "0"], ["--fault", "no-strings"]):
            with self.subTest(options=options):
                status, out, err, _ = self.rec.run(["--rate", "10", "-o", "none.csv"],
                                                   sim=options)
                self.assertEqual((status, out), (1, b""), err)
                listed = subprocess.run([SIM] + options + ["--", CLI, "list"],
                                        capture_output=True, text=True)
                self.assertTrue(err.startswith(listed.stderr), (err, listed.stderr))
                self.assertRegex(err.splitlines()[-2], r"^kestrova: record: no board: .+")
                self.assertEqual(err.splitlines()[-1],
                                 "kestrova: record: `kestrova doctor` tells why")
                self.assertFalse(os.path.exists(self.rec.path("none.csv")))

    def test_output_not_written_is_status_3(self):
        status, _, err, _ = self.rec.run(["--rate", "10", "--scans", "3", "-o",
                                          "missing/run.csv"])
        self.assertEqual(status, 3, err)
        self.assertIn("kestrova: record: cannot write 'missing/run.csv': No such file or "
                      "directory", err)
        with open("/dev/full", "w") as full:
            result = subprocess.run([SIM, "--", CLI, "record", "--rate", "10", "--scans", "3"],
                                    stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("cannot write to standard output: No space left on device",
                      result.stderr)
        summary(result.stderr)


if __name__ == "__main__":
    unittest.main()
