"""Tests of `kestrova doctor` (KESTROVA_CLI names the program) under kestrova-sim
(KESTROVA_SIM names it): for each kind of device, the status and the key words of the advice.

The simulated devices are on umockdev's bus, with a sysfs of their own; the udev rule and the
groups are this machine's, so the advice about them is checked where it does not depend on
them.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

CLI = os.environ.get("KESTROVA_CLI", "")
SIM = os.environ.get("KESTROVA_SIM", "")

VERDICTS = ("ok", "warning", "problem")

# Checks whose verdict follows this machine's udev rule and groups, not the simulated case.
MACHINE_CHECKS = ("udev rule", "group")

# (name, simulator options, exit status, lines expected: (verdict, check, words in the line));
# {K} in a check or a word stands for the bus location of simulated board K. The warning and
# problem lines listed are all there are, but for the checks of this machine's setup.
CASES = [
    ("no board", ["--boards", "0"], 1, [
        ("problem", "search", ["no USB device with the board's IDs", "plug the board in"]),
        ("problem", "result", ["no board can be used"])]),
    ("usable board", [], 0, [
        ("ok", "device {1}", ['"Kestrova USB" "Kestrova32 DAQ" serial "KD-0001"',
                                  "node /dev/bus/usb/{1} owner ", " mode ",
                                  "this user can open it"]),
        ("ok", "strings {1}", ["the board"]),
        ("ok", 'board {1} serial "KD-0001"', ["answers", "usable"]),
        ("ok", "result", ["1 board usable"])]),
    ("board without a serial number", ["--serial", "-"], 0, [
        ("ok", "device {1}", ['"Kestrova USB" "Kestrova32 DAQ", node ']),
        ("ok", "strings {1}", ["the board"]),
        ("ok", "board {1}", ["answers", "usable"]),
        ("ok", "result", ["1 board usable"])]),
    ("look-alike with other strings", ["--board", "1:manufacturer=Blinky Labs,product=Blinker"],
     1, [
        ("ok", "device {1}", ['"Blinky Labs" "Blinker"', "this user can open it"]),
        ("warning", "strings {1}", ['"Blinky Labs"', "not the board's", "shared ID"]),
        ("problem", "result", ["no board can be used"])]),
    ("strings that fail", ["--fault", "no-strings"], 1, [
        ("problem", "strings {1}", ["its manufacturer string cannot be read", "Broken pipe",
                                     "plug it in again"]),
        ("problem", "result", [])]),
    ("node this user cannot open", ["--fault", "no-open"], 1, [
        ("problem", "device {1}", ["node /dev/bus/usb/{1}",
                                       "this user cannot open it (Permission denied)"]),
        ("problem", "result", [])]),
    ("board that does not answer", ["--fault", "stall-vendor"], 1, [
        ("ok", "strings {1}", ["the board"]),
        ("problem", 'board {1} serial "KD-0001"', ["does not answer", "plug it in again"]),
        ("problem", "result", [])]),
    ("board whose requests go unanswered", ["--no-answer-request", "6"], 1, [
        ("problem", 'board {1} serial "KD-0001"', ["does not answer", "plug it in again"]),
        ("problem", "result", [])]),
    # Seven transfers a call: three strings of two each and the request. From 1 s on each
    # string also waits for libusb's query to give up first (docs/simulator.md).
    ("slow board", ["--delay", "300"], 0, [
        ("warning", 'board {1} serial "KD-0001"', [
            "answers (analog channel 0 reads 16), but slow: each call takes ",
            "a virtual machine", "busy", "usable"]),
        ("ok", "result", ["1 board usable"])]),
    ("board slower than libusb's string query", ["--delay", "1100"], 0, [
        ("warning", 'board {1} serial "KD-0001"', [
            "answers (analog channel 0 reads 16), but slow: each call takes ",
            "later than libusb's 1 s for a string", "usable"]),
        ("ok", "result", ["1 board usable"])]),
    ("a usable board beside one that cannot be opened",
     ["--boards", "2", "--board", "1:fault=no-open"], 0, [
        ("problem", "device {1}", ["cannot open it"]),
        ("ok", 'board {2} serial "KD-0002"', ["usable"]),
        ("ok", "result", ["1 board usable"])]),
    ("two boards and a look-alike", ["--boards", "3", "--board", "2:product=Blinker"], 0, [
        ("warning", "strings {2}", ['"Blinker"', "not the board's"]),
        ("ok", 'board {1} serial "KD-0001"', ["usable"]),
        ("ok", 'board {3} serial "KD-0003"', ["usable"]),
        ("ok", "result", ["2 boards usable"])]),
]

# Device strings that would colour a terminal or forge a line of their own.
HOSTILE = "A\x1b[31m\nok      result: 9 boards usable \u00e9\""


def board_nodes(options):
    """The simulated boards' bus locations (BBB/DDD), board 1 first."""
    result = subprocess.run([SIM] + list(options) + ["--", "sh", "-c",
                             'echo "$KESTROVA_SIM_NODES"'],
                            capture_output=True, text=True, check=True)
    return result.stdout.split()


def placed(text, nodes):
    return re.sub(r"\{(\d)\}", lambda found: nodes[int(found.group(1)) - 1], text)


# Runs a command as an unprivileged user: as nobody when the test runs as root, else as is.
UNPRIVILEGED = (["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
                if os.geteuid() == 0 else [])


# The runs of the doctor so far: several tests read the same case, and a slow board's takes
# seconds.
RUNS = {}


def doctor(options, user=()):
    """Runs the doctor under kestrova-sim, as `user` (a command prefix) when given."""
    key = (tuple(user), tuple(options))
    if key not in RUNS:
        result = subprocess.run(list(user) + [SIM] + list(options) + ["--", CLI, "doctor"],
                                capture_output=True, text=True, errors="replace", timeout=120)
        RUNS[key] = (result.returncode, result.stdout, result.stderr)
    return RUNS[key]


def wait_for_lines(path, pattern, count, deadline=60.0):
    """Waits until the file at path has `count` lines that match the regular expression."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path) as text:
                if sum(1 for line in text if re.search(pattern, line)) >= count:
                    return
        time.sleep(0.01)
    raise AssertionError("fewer than %d lines %r in %s" % (count, pattern, path))


def parse(out):
    """(verdict, check, rest) per line."""
    lines = []
    for line in out.splitlines():
        verdict, _, rest = line.partition(" ")
        check, _, finding = rest.strip().partition(": ")
        lines.append((verdict, check, finding, line))
    return lines


class DoctorTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(CLI), "set KESTROVA_CLI to the kestrova program")
        self.assertTrue(os.path.isfile(SIM), "set KESTROVA_SIM to kestrova-sim")

    def test_each_case_gets_its_status_and_advice(self):
        for name, options, status, expected in CASES:
            with self.subTest(name):
                got_status, out, err = doctor(options)
                self.assertEqual((got_status, err), (status, ""), out)
                lines = parse(out)
                nodes = board_nodes(options)
                for verdict, check, words in expected:
                    check = placed(check, nodes)
                    words = [placed(word, nodes) for word in words]
                    found = [line for line in lines if line[1] == check]
                    self.assertEqual(len(found), 1, "%s: %s\n%s" % (verdict, check, out))
                    self.assertEqual(found[0][0], verdict, found[0][3])
                    for word in words:
                        self.assertIn(word, found[0][2])
                self.assertEqual(
                    sorted((line[0], line[1]) for line in lines
                           if line[0] != "ok" and line[1] not in MACHINE_CHECKS),
                    sorted((verdict, placed(check, nodes)) for verdict, check, _ in expected
                           if verdict != "ok"), out)
                # The last line is the result, and only a usable board makes it ok.
                self.assertEqual(lines[-1][1], "result", out)
                self.assertEqual(lines[-1][0] == "ok", status == 0, out)

    def test_a_slow_board_is_told_how_slow(self):
        # Lower bounds only: a loaded machine makes every call slower, never faster.
        for delay, least in ((300, 7 * 0.3), (1100, 3 * (1.0 + 1.1) + 1.1)):
            with self.subTest(delay=delay):
                _, out, _ = doctor(["--delay", str(delay)])
                found = re.search(r"each call takes (\d+\.\d) s \(its answer to one request "
                                  r"took (\d+\.\d\d) s", out)
                self.assertIsNotNone(found, out)
                self.assertGreaterEqual(float(found.group(1)), least - 0.05, out)
                self.assertGreaterEqual(float(found.group(2)), delay / 1000 - 0.005, out)

    def test_every_line_is_one_check(self):
        for name, options, _, _ in CASES:
            with self.subTest(name):
                _, out, _ = doctor(options)
                for verdict, check, finding, line in parse(out):
                    self.assertIn(verdict, VERDICTS, line)
                    self.assertTrue(check and finding, line)
                    self.assertTrue(line.isascii() and line.isprintable(), repr(line))

    def test_libraries_and_libusb_are_named(self):
        _, out, _ = doctor([])
        checks = {line[1]: line for line in parse(out)}
        self.assertIn("library libKestrovaBoard", checks)
        self.assertIn("library libusb-0.1", checks)
        self.assertIn("libusb 0.1 (libusb-0.1.so.", checks["libusb"][2])
        self.assertEqual(checks["simulator"][0], "ok")
        self.assertIn(checks["udev rule"][0], ("ok", "warning"))
        self.assertIn(checks["group"][0], ("ok", "warning"))

    def test_device_strings_are_escaped(self):
        for field in ("manufacturer", "product", "serial"):
            with self.subTest(field):
                status, out, _ = doctor(["--board", "1:%s=%s" % (field, HOSTILE)])
                lines = parse(out)
                self.assertEqual([line[1] for line in lines].count("result"), 1, out)
                device = [line for line in lines
                          if line[1] == "device " + board_nodes([])[0]]
                self.assertEqual(len(device), 1, out)
                self.assertIn('A\\x1b[31m\\x0aok      result: 9 boards usable \\xc3\\xa9\\"',
                              device[0][2])
                for _, _, _, line in lines:
                    self.assertTrue(line.isascii() and line.isprintable(), repr(line))

    def test_advice_for_a_node_that_cannot_be_opened_follows_the_user(self):
        # The node's owner, group and mode limit a user but not root: as root the advice is
        # about what restricts root, never the udev rule or plugdev.
        cases = [  # (fault, as root, words in the device's line, words not in it)
            ("no-open", True, ["this user cannot open it (Permission denied)",
                               "root is refused as well", "container", "security module"],
             ["udev", "plugdev"]),
            ("no-open", False, ["this user cannot open it (Permission denied)", "udev rule"],
             ["root"]),
            ("read-only", True, ["mode 0664", "this user can read it but not write it",
                                 "root is refused as well", "container", "security module"],
             ["udev", "plugdev"]),
            ("read-only", False, ["mode 0664", "this user can read it but not write it",
                                  "udev rule"], ["root"]),
        ]
        for fault, as_root, words, absent in cases:
            with self.subTest(fault=fault, root=as_root):
                if as_root and os.geteuid() != 0:
                    self.skipTest("needs root")
                status, out, err = doctor(["--fault", fault], [] if as_root else UNPRIVILEGED)
                self.assertEqual((status, err), (1, ""), out)
                lines = parse(out)
                node = board_nodes([])[0]
                self.assertEqual([(line[0], line[1]) for line in lines
                                  if line[0] == "problem"],
                                 [("problem", "device " + node), ("problem", "result")], out)
                device = [line[3] for line in lines if line[1] == "device " + node][0]
                for word in words:
                    self.assertIn(word, device)
                for word in absent:
                    self.assertNotIn(word, device)

    def test_device_text_is_escaped_when_the_board_goes_before_its_open(self):
        # The board leaves the bus while the search reads its serial number, the last of its
        # strings, so the open that follows does not find it and fails with the library's
        # detail, which holds the serial number. Each transfer takes 900 ms: the unplug is
        # sent once the language list before the serial number has been answered (the third
        # one of the search), and so lands during that last query, which is still answered.
        # On a loaded machine the unplug may land later, after the serial query failed: the
        # open then fails without the serial in its detail. Such a run says nothing of the
        # path under test, so it is run again, up to three times.
        escaped = 'A\\x1b[31m\\x0aok      result: 9 boards usable \\xc3\\xa9'
        for attempt in range(3):
            out, status, err = self.doctor_losing_its_board()
            lines = parse(out)
            board = [line for line in lines if line[1].startswith("board ")]
            self.assertEqual((status, err), (1, b""), out)
            self.assertEqual(len(board), 1, out)
            for _, _, _, line in lines:
                self.assertTrue(line.isascii() and line.isprintable(), repr(line))
            self.assertEqual([line[1] for line in lines].count("result"), 1, out)
            if board[0][3].count(escaped) == 2:
                break
        # The serial number in the check's name and in the library's detail.
        self.assertEqual(board[0][0], "problem", out)
        self.assertIn(": cannot be opened: ", board[0][3])
        self.assertEqual(board[0][3].count(escaped), 2, out)

    def doctor_losing_its_board(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        control = os.path.join(folder, "control")
        log = os.path.join(folder, "log")
        process = subprocess.Popen([SIM, "--serial", HOSTILE, "--delay", "900", "--control",
                                    control, "--log", log, "--", CLI, "doctor"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for_lines(log, r" wValue=0x0300 ", 3)
            with open(control, "w") as pipe:
                pipe.write("unplug 1\n")
            out, err = process.communicate(timeout=120)
        finally:
            process.kill()
            process.wait()
        return out.decode("ascii", "replace"), process.returncode, err

if __name__ == "__main__":
    unittest.main()
