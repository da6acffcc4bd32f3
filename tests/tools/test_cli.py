"""Tests of the kestrova command line (KESTROVA_CLI names the program).

CommandLineTest runs it on this machine, where no board is attached: bad command lines are
refused before the library is reached, good ones reach it (and so end with its not-found
exit), and the help texts cover every subcommand. SimulatedBoardTest and ListTest run it
under kestrova-sim (KESTROVA_SIM names it) and read the simulator's request log.
"""

import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from request_log import vendor_requests  # noqa: E402

CLI = os.environ.get("KESTROVA_CLI", "")
SIM = os.environ.get("KESTROVA_SIM", "")

NOT_FOUND_LINE = 'Could not find USB device "Kestrova32 DAQ" with vid=0x16c0 pid=0x5dc\n'

OPERATIONS = {  # subcommand: number of arguments
    "avr": 1, "read-analog": 1,
    "on-off-all-port": 2, "on-off-bit-porta": 2, "on-off-bit-portb": 2,
    "on-off-bit-portc": 2, "on-off-bit-portd": 2,
    "read-bit-porta": 1, "read-bit-portb": 1, "read-bit-portc": 1, "read-bit-portd": 1,
    "read-all-port": 1, "write-eeprom": 2, "read-eeprom": 1,
}

# Refused command lines, each with a text its one-line error must contain.
BAD_LINES = [
    ([], "missing subcommand"),
    (["bogus"], "unknown subcommand 'bogus'"),
    (["read_analog", "0"], "unknown subcommand 'read_analog'"),
    (["--verbose", "read-analog", "0"], "unknown option '--verbose'"),
    (["read-analog"], "missing CHANNEL"),
    (["write-eeprom", "5"], "missing VALUE"),
    (["read-analog", "0", "1"], "too many arguments, from '1' on"),
    (["on-off-bit-portb", "3", "1", "0"], "too many arguments, from '0' on"),
    (["read-analog", "--fast", "0"], "unknown option '--fast'"),
    (["read-analog", "-1"], "not '-1'"),
    (["read-analog", "65536"], "not '65536'"),
    (["read-analog", "99999999999999999999"], "not '99999999999999999999'"),
    (["read-analog", "0x10000"], "not '0x10000'"),
    (["read-analog", "0x"], "not '0x'"),
    (["read-analog", ""], "not ''"),
    (["read-analog", "abc"], "not 'abc'"),
    (["read-analog", "1.5"], "not '1.5'"),
    (["read-analog", "+1"], "not '+1'"),
    (["read-analog", " 1"], "not ' 1'"),
    (["read-analog", "1e3"], "not '1e3'"),
    (["read-analog", "0xfg"], "not '0xfg'"),
    (["on-off-bit-portb", "3", "x"], "STATE must be 0 to 65535"),
    (["write-eeprom", "512x", "1"], "ADDRESS must be 0 to 65535"),
    (["help", "bogus"], "unknown subcommand 'bogus'"),
    (["help", "list", "avr"], "takes one subcommand"),
    (["--hex", "list"], "--hex does not apply to list"),
    (["doctor", "extra"], "doctor: takes no arguments, not 'extra'"),
    (["--hex", "doctor"], "doctor: takes no arguments, not '--hex'"),
    (["list", "extra"], "unknown argument 'extra'"),
    (["list", "--vid"], "--vid needs a value"),
    (["list", "--serial"], "--serial needs a value"),
    (["list", "--vid", "10000"], "not '10000'"),
    (["list", "--pid", "-1"], "not '-1'"),
    (["list", "--pid", "0xg"], "not '0xg'"),
    # Arguments are quoted escaped, and cut short, so the error stays one readable line.
    (["read-analog", "\n"], "not '\\x0a'"),
    (["read-analog", "9" * 5000], "not '" + "9" * 32 + "...' (5000 bytes)"),
    # At the cut: 32 bytes are shown whole, from 33 on the first 32 and the length.
    (["read-analog", "9" * 31], "not '" + "9" * 31 + "' (see"),
    (["read-analog", "9" * 32], "not '" + "9" * 32 + "' (see"),
    (["read-analog", "9" * 33], "not '" + "9" * 32 + "...' (33 bytes)"),
    (["read-analog", "it's"], "not 'it\\'s'"),
    (["read-analog", "a\\b"], "not 'a\\\\b'"),
    (["bogus\x1b[31m\x7f"], "unknown subcommand 'bogus\\x1b[31m\\x7f'"),
    (["list", "--vid", "\u00e9"], "not '\\xc3\\xa9'"),
]

# The longest error line: a cut argument and the longest message around it.
ERROR_LINE_MAX = 160

# Accepted lines: on this machine each reaches the library and ends with its not-found exit.
GOOD_LINES = [
    ["avr", "42"],
    ["read-analog", "0"],
    ["read-analog", "65535"],
    ["read-analog", "0xffff"],
    ["read-analog", "0XFF"],
    ["read-analog", "007"],
    ["--hex", "read-all-port", "0"],
    ["read-all-port", "--hex", "0"],
    ["read-all-port", "0", "--hex"],
    ["on-off-bit-portb", "3", "1"],
    ["write-eeprom", "5", "200"],
] + [[name] + ["1"] * count for name, count in OPERATIONS.items()]


def read_doc(*path):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                           *path), encoding="utf-8") as page:
        return page.read()


def help_options(lines):
    """The options a help describes: those in the left column of its option lines."""
    options = []
    for line in lines:
        if line.startswith("  -"):
            left = re.split(r"\s{2,}", line.strip())[0]
            options += re.findall(r"(?<![\w-])--?[a-z][\w-]*", left)
    return options


def run(arguments):
    result = subprocess.run([CLI] + arguments, capture_output=True, text=True)
    return result.returncode, result.stdout, result.stderr


# What kestrova says when its standard output is /dev/full, with its status for that.
FULL_OUTPUT = (3, "kestrova: cannot write to standard output: No space left on device\n")


def run_into_full_device(command):
    with open("/dev/full", "w") as full:
        result = subprocess.run(command, stdout=full, stderr=subprocess.PIPE, text=True)
    return result.returncode, result.stderr


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(CLI), "set KESTROVA_CLI to the kestrova program")

    def test_bad_lines_get_one_line_and_status_2(self):
        for arguments, expected in BAD_LINES:
            with self.subTest(arguments=arguments):
                status, out, err = run(arguments)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.count("\n"), 1, err)
                self.assertLessEqual(len(err), ERROR_LINE_MAX, err)
                self.assertTrue(err.startswith("kestrova: "), err)
                self.assertIn(expected, err)

    def test_good_lines_reach_the_library(self):
        for arguments in GOOD_LINES:
            with self.subTest(arguments=arguments):
                silent = arguments[0] in ("avr", "read-analog")
                self.assertEqual(run(arguments), (1, "", "" if silent else NOT_FOUND_LINE))

    def test_help_lists_every_subcommand(self):
        # --help shows the help wherever it stands, whatever else the line holds.
        for arguments in (["--help"], ["help"], ["--hex", "--help"], ["--bogus", "--help"],
                          ["--help", "--bogus"]):
            with self.subTest(arguments=arguments):
                status, out, err = run(arguments)
                self.assertEqual((status, err), (0, ""))
                usages = [line.split()[1] for line in out.splitlines()
                          if line.startswith("  kestrova ")]
                self.assertEqual(usages, ["list", "panel", "record", "doctor"] + list(OPERATIONS))

    def test_help_that_cannot_be_written_is_an_error(self):
        for arguments in (["--help"], ["help", "list"], ["read-analog", "--help"]):
            with self.subTest(arguments=arguments):
                self.assertEqual(run_into_full_device([CLI] + arguments), FULL_OUTPUT)

    def test_every_option_is_in_the_usage_and_the_manual(self):
        # An option added to a subcommand's table shows in its help: then its usage and the
        # manual (the page and the manual page) must name it too.
        man = read_doc("man", "kestrova.1.in").replace("\\-", "-")
        for name, page in (("list", "cli.md"), ("record", "cli.md"), ("panel", "panel.md")):
            status, out, err = run(["help", name])
            self.assertEqual((status, err), (0, ""))
            lines = out.splitlines()
            usage = [lines[0]] + [line for line in lines[1:] if line.startswith(" " * 16 + "[")]
            options = help_options(lines)
            self.assertTrue(options, out)
            for option in options:
                with self.subTest(subcommand=name, option=option):
                    for text in ("\n".join(usage), read_doc(page), read_doc("cli.md"), man):
                        self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(option))

    def test_help_for_doctor(self):
        status, out, err = run(["help", "doctor"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines()[0], "usage: kestrova doctor")
        self.assertIn("Exit status: 0 when a board is usable, 1 otherwise.", out)
        for arguments in (["doctor", "--help"], ["doctor", "1", "--help"]):
            self.assertEqual(run(arguments), (status, out, err))

    def test_help_for_each_subcommand(self):
        for name, count in list(OPERATIONS.items()) + [("list", 0)]:
            with self.subTest(name):
                status, out, err = run(["help", name])
                self.assertEqual((status, err), (0, ""))
                usage = out.splitlines()[0].split()
                self.assertEqual(usage[:2], ["usage:", "kestrova"])
                self.assertEqual(usage[2], name)
                if name != "list":
                    self.assertEqual(len(usage), 4 + count)  # usage: kestrova NAME [--hex] ...
                    self.assertIn("Calls %s()." % name.replace("-", "_"), out)
                # NAME --help shows the same, even among other arguments.
                self.assertEqual(run([name, "--help"]), (status, out, err))
                self.assertEqual(run([name, "1", "--help"]), (status, out, err))


# Accepted lines on one fresh simulated board: what they print and the one vendor request
# (bRequest, wValue, wIndex) they send. Channel c reads 0x10 + 0x20 * c, ports start at 0,
# the EEPROM erased (0xff); arguments the board cannot use answer 0xff.
SIMULATED_LINES = [
    (["avr", "42"], "42", None),
    (["avr", "--hex", "42"], "0x2a", None),
    (["avr", "65535"], "65535", None),
    (["read-analog", "1"], "48", (6, 1, 0)),
    (["read-analog", "7"], "-16", (6, 7, 0)),
    (["read-analog", "--hex", "7"], "0xf0", (6, 7, 0)),
    (["read-analog", "007"], "-16", (6, 7, 0)),
    (["read-analog", "0x3"], "112", (6, 3, 0)),
    (["read-analog", "65535"], "-1", (6, 0xFFFF, 0)),
    (["on-off-all-port", "1", "0xc8"], "-56", (1, 1, 0xC8)),
    (["--hex", "on-off-all-port", "1", "200"], "0xc8", (1, 1, 0xC8)),
    (["on-off-all-port", "4", "1"], "-1", (1, 4, 1)),
    (["on-off-bit-porta", "0", "1"], "1", (2, 0, 1)),
    (["on-off-bit-portb", "3", "1"], "8", (3, 3, 1)),
    (["on-off-bit-portc", "7", "1"], "-128", (4, 7, 1)),
    (["on-off-bit-portd", "2", "0"], "0", (5, 2, 0)),
    (["read-bit-porta", "0"], "0", (7, 0, 0)),
    (["read-bit-portb", "3"], "0", (8, 3, 0)),
    (["read-bit-portc", "7"], "0", (9, 7, 0)),
    (["read-bit-portd", "8"], "-1", (10, 8, 0)),
    (["read-all-port", "3"], "0", (11, 3, 0)),
    (["write-eeprom", "5", "200"], "-56", (12, 200, 5)),
    (["write-eeprom", "0x1ff", "0x7f"], "127", (12, 0x7F, 0x1FF)),
    (["read-eeprom", "5"], "-1", (13, 5, 0)),
]


# Lines whose transfer fails on a misbehaving board: (simulator options, arguments, the value
# printed, which is the library's: byte 0 of the last reply, none in a fresh process, the
# reason on stderr). Status 4, as when `record` loses the board.
FAILED_TRANSFERS = [
    (["--fault", "stall-vendor"], ["read-analog", "0"], "0", "the board refused the request"),
    (["--stall-request", "6"], ["--hex", "read-analog", "1"], "0x00",
     "the board refused the request"),
    (["--no-answer-request", "12"], ["write-eeprom", "5", "200"], "0",
     "the board did not answer within the timeout"),
    (["--fault", "reply-length=0"], ["read-all-port", "0"], "0", "the transfer failed"),
    (["--fault", "errno=EPROTO"], ["on-off-bit-portb", "3", "1"], "0", "the transfer failed"),
    (["--fault", "errno=ENODEV"], ["read-eeprom", "5"], "0",
     "the board went away: close it and open it again"),
]
TRANSFER_FAILED_LINE = "kestrova: %s: the value printed is not the board's answer: %s\n"

# Lines that get the board's answer from a misbehaving board: status 0, nothing on stderr.
ANSWERED_TRANSFERS = [
    (["--fault", "reply-length=1"], ["read-analog", "1"], "48"),  # byte 0 is all it uses
    (["--fault", "stall-vendor"], ["avr", "7"], "7"),  # avr sends nothing
    (["--stall-request", "7"], ["read-analog", "3"], "112"),
    (["--delay", "30"], ["read-analog", "3"], "112"),
]


class Simulator:
    """Runs the tool under kestrova-sim in a scratch folder and reads the request log."""

    def __init__(self, test):
        test.assertTrue(os.path.isfile(SIM), "set KESTROVA_SIM to kestrova-sim")
        self.folder = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, self.folder)
        self.runs = 0

    def run(self, arguments, options=()):
        self.runs += 1
        log = os.path.join(self.folder, "requests-%d.log" % self.runs)
        result = subprocess.run([SIM, "--log", log] + list(options) + ["--", CLI] + arguments,
                                capture_output=True, text=True)
        lines = []
        if os.path.exists(log):
            with open(log) as text:
                lines = text.read().splitlines()
        return result.returncode, result.stdout, result.stderr, lines

    def nodes(self, options=()):
        """The simulated devices' bus locations (BBB/DDD), in bus order."""
        result = subprocess.run([SIM] + list(options) + ["--", "sh", "-c",
                                 'echo "$KESTROVA_SIM_NODES"'],
                                capture_output=True, text=True, check=True)
        return result.stdout.split()

    def run_into_full_device(self, arguments, options=()):
        return run_into_full_device([SIM] + list(options) + ["--", CLI] + arguments)


class SimulatedBoardTest(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(self)

    def test_each_line_sends_its_request_and_prints_the_reply(self):
        for arguments, printed, request in SIMULATED_LINES:
            with self.subTest(arguments=arguments):
                status, out, err, log = self.sim.run(arguments)
                self.assertEqual((status, out, err), (0, printed + "\n", ""))
                self.assertEqual(vendor_requests(log), [request] if request else [])

    def test_a_failed_transfer_prints_the_library_value_and_exits_with_4(self):
        for options, arguments, printed, reason in FAILED_TRANSFERS:
            with self.subTest(options=options, arguments=arguments):
                status, out, err, log = self.sim.run(arguments, options)
                command = [word for word in arguments if word != "--hex"][0]
                self.assertEqual((status, out, err),
                                 (4, printed + "\n", TRANSFER_FAILED_LINE % (command, reason)))
                self.assertEqual(len(vendor_requests(log)), 1)

    def test_a_board_that_answers_exits_with_0(self):
        for options, arguments, printed in ANSWERED_TRANSFERS:
            with self.subTest(options=options, arguments=arguments):
                status, out, err, _ = self.sim.run(arguments, options)
                self.assertEqual((status, out, err), (0, printed + "\n", ""))

    def test_output_that_cannot_be_written_is_an_error(self):
        for arguments in (["read-analog", "5"], ["avr", "1"], ["list"], ["list", "--all"]):
            with self.subTest(arguments=arguments):
                self.assertEqual(self.sim.run_into_full_device(arguments), FULL_OUTPUT)

    def test_bad_lines_send_nothing(self):
        for arguments, _ in BAD_LINES:
            with self.subTest(arguments=arguments):
                status, out, _, log = self.sim.run(arguments)
                self.assertEqual((status, out, log), (2, "", []))

    def test_without_a_board_the_library_ends_the_call(self):
        for arguments, line in [(["read-all-port", "0"], NOT_FOUND_LINE),
                                (["read-analog", "0"], ""), (["avr", "1"], "")]:
            with self.subTest(arguments=arguments):
                status, out, err, log = self.sim.run(arguments, ["--boards", "0"])
                self.assertEqual((status, out, err, log), (1, "", line, []))


def listing(vid, pid, vendor, product, serial=None, place=0):
    """A listing line without its location, and the device's place in bus order."""
    line = 'VID=0x%04x PID=0x%04x vendor="%s" product="%s"' % (vid, pid, vendor, product)
    return line + (' serial="%s"' % serial if serial is not None else ""), place


def board(serial, place=0):
    return listing(0x16C0, 0x05DC, "Kestrova USB", "Kestrova32 DAQ", serial, place)


# --others 2 puts two devices before the boards: a foreign one, and one with the board's
# vendor ID and strings but product ID 05dd.
OTHER_1 = listing(0x1D6B, 0x0002, "Linux Foundation", "Other device 1", "OTHER-1", 0)
OTHER_2 = listing(0x16C0, 0x05DD, "Kestrova USB", "Kestrova32 DAQ", "OTHER-2", 1)

# (simulator options, list options, devices listed on stdout)
LIST_CASES = [
    ([], [], [board("KD-0001")]),
    (["--boards", "0"], [], []),
    (["--boards", "0"], ["--all"], []),
    (["--boards", "3"], [], [board("KD-0001"), board("KD-0002", 1), board("KD-0003", 2)]),
    (["--boards", "3", "--board", "2:serial="], [],
     [board("KD-0001"), board(None, 1), board("KD-0003", 2)]),
    (["--boards", "2", "--board", "1:serial=-"], [], [board(None), board("KD-0002", 1)]),
    (["--boards", "3"], ["--serial", "KD-000[13]"], [board("KD-0001"), board("KD-0003", 2)]),
    (["--boards", "2"], ["--serial", "KD-0002"], [board("KD-0002", 1)]),
    (["--others", "2"], [], [board("KD-0001", 2)]),
    (["--others", "2"], ["--all"], [OTHER_1, OTHER_2, board("KD-0001", 2)]),
    (["--others", "2"], ["--all", "--vid", "16c0"], [OTHER_2, board("KD-0001", 2)]),
    (["--others", "2"], ["--pid", "0x05dd"], [OTHER_2]),
    (["--others", "2"], ["--pid", "0"], [OTHER_2, board("KD-0001", 2)]),
    (["--others", "2"], ["--all", "--vendor", "Linux*"], [OTHER_1]),
    (["--others", "2"], ["--vid", "1d6b", "--pid", "2", "--vendor", "*", "--product", "*"],
     [OTHER_1]),
    ([], ["--vendor", "kestrova usb"], []),  # case counts
    ([], ["--product", "Kestrova?? DAQ"], [board("KD-0001")]),
    (["--boards", "2", "--board", "2:fault=stall-strings"], [],
     [board("KD-0001"), board("KD-0002", 1)]),  # the direct descriptor read stands in
]

# (simulator options, devices listed on stdout, start of each warning line on stderr)
LIST_WARNINGS = [
    (["--boards", "2", "--board", "1:fault=no-strings"], [board("KD-0002", 1)],
     ["Warning: cannot query manufacturer for VID=0x16c0 PID=0x05dc: "]),
    (["--boards", "3", "--board", "1:fault=no-strings", "--board", "3:fault=no-answer"],
     [board("KD-0002", 1)],
     ["Warning: cannot query manufacturer for VID=0x16c0 PID=0x05dc: ",
      "Warning: cannot query manufacturer for VID=0x16c0 PID=0x05dc: "]),
]

# Device strings that would colour a terminal, forge a line or end a quoted field early,
# and how the listing writes them: every byte outside printable ASCII as \xNN (UTF-8 text
# too, byte by byte), a backslash and a double quote escaped.
HOSTILE_STRINGS = [
    ("A\x1b[31mB\tC", "A\\x1b[31mB\\x09C"),
    ('A\x1b[31m\nVID=0x16c0 PID=0x05dc vendor="FORGED', 'A\\x1b[31m\\x0aVID=0x16c0 PID=0x05dc vendor=\\"FORGED'),
    ('q" serial="forged', 'q\\" serial=\\"forged'),
    ("back\\slash\\", "back\\\\slash\\\\"),
    ("del\x7f", "del\\x7f"),
    ("\r\x01\x1f", "\\x0d\\x01\\x1f"),
    ("caf\u00e9 \u009b", "caf\\xc3\\xa9 \\xc2\\x9b"),
]

# Each field a device string reaches, as the simulator sets it.
HOSTILE_FIELDS = [
    ("vendor", lambda text: ["--manufacturer", text]),
    ("product", lambda text: ["--board", "1:product=" + text]),
    ("serial", lambda text: ["--board", "1:serial=" + text]),
]

QUOTED_FIELD = r'%s="((?:[^"\\]|\\.)*)"'

# Debian's libusb 0.1 keeps a string descriptor's length in a signed char: from 63
# characters on (128 bytes and more) the string reads as empty.
LONG_STRINGS = [(62, "x" * 62), (63, ""), (126, "")]


class ListTest(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(self)

    def expected(self, options, devices):
        """The lines of the devices listed: the library's fields, then the location."""
        nodes = self.sim.nodes(options)
        return [line + " location=" + nodes[place] for line, place in devices]

    def test_lines_per_matching_device(self):
        for options, arguments, devices in LIST_CASES:
            with self.subTest(options=options, arguments=arguments):
                status, out, err, _ = self.sim.run(["list"] + arguments, options)
                self.assertEqual((status, out.splitlines(), err),
                                 (0, self.expected(options, devices), ""))

    def test_device_strings_are_escaped(self):
        for text, written in HOSTILE_STRINGS:
            for field, options_for in HOSTILE_FIELDS:
                with self.subTest(text=text, field=field):
                    options = options_for(text)
                    status, out, err, _ = self.sim.run(["list", "--all"], options)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(len(out.splitlines()), 1, out)
                    self.assertTrue(out.isascii() and out[:-1].isprintable(), repr(out))
                    found = re.search(QUOTED_FIELD % field, out)
                    self.assertIsNotNone(found, out)
                    self.assertEqual(found.group(1), written)
                    self.assertTrue(out.endswith(" location=" + self.sim.nodes(options)[0]
                                                 + "\n"), out)

    def test_strings_of_63_characters_or_more_read_as_empty(self):
        for length, listed in LONG_STRINGS:
            with self.subTest(length=length):
                status, out, _, _ = self.sim.run(["list", "--all"],
                                                 ["--manufacturer", "x" * length])
                self.assertEqual(status, 0)
                self.assertEqual(re.search(QUOTED_FIELD % "vendor", out).group(1), listed)

    def test_a_device_that_fails_its_string_query_gets_a_warning(self):
        for options, devices, warnings in LIST_WARNINGS:
            with self.subTest(options=options):
                status, out, err, _ = self.sim.run(["list"], options)
                self.assertEqual((status, out.splitlines()),
                                 (0, self.expected(options, devices)))
                got = err.splitlines()
                self.assertEqual(len(got), len(warnings), err)
                for line, start in zip(got, warnings):
                    self.assertTrue(line.startswith(start) and len(line) > len(start), line)

    def test_nothing_found_points_a_terminal_to_the_doctor(self):
        # Only a person at a terminal gets the hint: a script reading stderr sees no change.
        for options, listed in ((["--boards", "0"], False), (["--fault", "no-open"], False),
                                ([], True)):
            with self.subTest(options=options):
                primary, secondary = pty.openpty()
                self.addCleanup(os.close, primary)
                with os.fdopen(secondary, "wb") as terminal:
                    result = subprocess.run([SIM] + options + ["--", CLI, "list"],
                                            stdout=subprocess.PIPE, stderr=terminal)
                os.set_blocking(primary, False)
                try:
                    err = os.read(primary, 4096).decode()
                except (BlockingIOError, OSError):
                    err = ""
                self.assertEqual((result.returncode, bool(result.stdout)), (0, listed))
                self.assertEqual(err, "" if listed else
                                 "kestrova: no board found; `kestrova doctor` tells why\r\n")

    def test_list_sends_no_vendor_request(self):
        _, _, _, log = self.sim.run(["list", "--all"], ["--boards", "2", "--others", "1"])
        self.assertTrue(log)  # the strings were read
        self.assertEqual(vendor_requests(log), [])


if __name__ == "__main__":
    unittest.main()
