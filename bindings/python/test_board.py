"""Tests of the binding's Board, list_boards and BoardError classes on boards simulated by
kestrova-sim (KESTROVA_SIM), with the built KestrovaBoard (KESTROVA_TEST_BOARD_LIBRARY)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
from request_log import vendor_requests  # noqa: E402

LIBRARY = os.environ.get("KESTROVA_TEST_BOARD_LIBRARY", "")
SIM = os.environ.get("KESTROVA_SIM", "")
CLI = os.environ.get("KESTROVA_CLI", "")

# A session on one board: the method, its arguments, the result, and the vendor request
# (bRequest, wValue, wIndex) it sends; None for calls that must send nothing.
SESSION = [
    ("set_port", (2, 0xC8), 0xC8, (1, 2, 0xC8)),  # unsigned: 200, not -56
    ("read_port", (2,), 0xC8, (11, 2, 0)),
    ("set_bit", (1, 3, 1), 8, (3, 3, 1)),
    ("read_bit", (1, 3), 1, (8, 3, 0)),
    ("read_analog", (7,), 0xF0, (6, 7, 0)),
    ("write_eeprom", (5, 200), 200, (12, 200, 5)),
    ("read_eeprom", (5,), 200, (13, 5, 0)),
    ("request", (6, 1, 0x0203), [0x30, 6, 1, 3], (6, 1, 0x0203)),
    ("read_port", (4,), "BoardInvalidArgument", None),
    ("read_analog", (65536,), "BoardInvalidArgument", None),
    ("request", (256,), "BoardInvalidArgument", None),
    ("read_eeprom", (6,), 0xFF, (13, 6, 0)),
]

SCRIPT = """
import json, sys
import kestrova_daq
serial, calls = json.loads(sys.argv[1])
results = []
with kestrova_daq.Board(serial) as board:
    for name, arguments in calls:
        try:
            result = getattr(board, name)(*arguments)
            results.append(list(result) if isinstance(result, bytes) else result)
        except kestrova_daq.BoardError as error:
            results.append([type(error).__name__, error.code, error.detail,
                            [base.__name__ for base in type(error).__mro__
                             if base.__module__ == "builtins"]])
print(json.dumps(results))
"""

# Arguments the binding refuses before ctypes (which would cut them to 32 bits and send
# them): the call, the exception, the argument its message names. A call on the same board
# after them shows it is unharmed.
REFUSED = [
    ("read_analog", (2 ** 32 + 3,), "BoardInvalidArgument", "channel"),
    ("set_port", (2 ** 32, 2 ** 32 + 255), "BoardInvalidArgument", "port"),
    ("set_port", (0, 2 ** 32 + 255), "BoardInvalidArgument", "value"),
    ("set_port", (-1, 0), "BoardInvalidArgument", "port"),
    ("set_timeout", (2 ** 32 + 1,), "BoardInvalidArgument", "milliseconds"),
    ("set_timeout", (0,), "BoardInvalidArgument", "milliseconds"),
    ("set_bit", (0, 0, 2 ** 16), "BoardInvalidArgument", "state"),
    ("write_eeprom", (2 ** 16, 0), "BoardInvalidArgument", "address"),
    ("request", (2 ** 40,), "BoardInvalidArgument", "request"),
    ("request", (6, -1), "BoardInvalidArgument", "value"),
    ("request", (6, 0, 2 ** 32), "BoardInvalidArgument", "index"),
    ("read_bit", (True, 0), "ArgumentTypeError", "port"),
    ("read_eeprom", (1.5,), "ArgumentTypeError", "address"),
    ("set_bit", (0, "1", 1), "ArgumentTypeError", "bit"),
    ("write_eeprom", (0, None), "ArgumentTypeError", "value"),
    ("read_analog", ("3",), "ArgumentTypeError", "channel"),
    ("scan", ([8],), "BoardInvalidArgument", "analog channel"),
    ("scan", ([True],), "ArgumentTypeError", "analog channel"),
    ("scan", ("01",), "ArgumentTypeError", "analog"),
    ("scan", ([0, 0],), "BoardInvalidArgument", "analog channel"),
    ("scan", ([], "E"), "BoardInvalidArgument", "ports"),
    ("scan", ([], "AA"), "BoardInvalidArgument", "port"),
    ("scan", ([], ""), "BoardInvalidArgument", "analog"),
    ("scan", ([0], "", 0.05), "BoardInvalidArgument", "rate"),
    ("scan", ([0], "", 10001), "BoardInvalidArgument", "rate"),
    ("scan", ([0], "", float("nan")), "BoardInvalidArgument", "rate"),
    ("scan", ([0], "", True), "ArgumentTypeError", "rate"),
    ("scan", ([0], "", "100"), "ArgumentTypeError", "rate"),
    ("scan", ([0], "", 100, 1), "ArgumentTypeError", "reconnect"),
    ("scan", ([0], "", 100, False, -1), "BoardInvalidArgument", "ring_scans"),
]

REFUSED_SCRIPT = """
import json, sys
import kestrova_daq
calls, openings = json.loads(sys.argv[1])
results = []
with kestrova_daq.Board() as board:
    for name, arguments in calls:
        try:
            getattr(board, name)(*arguments)
            results.append(None)
        except (ValueError, TypeError) as error:
            results.append([type(error).__name__, str(error), isinstance(error, ValueError)])
    after = [board.read_port(0), board.set_bit(0, 1, True), board.read_analog(2 ** 16 - 1)]
for arguments in openings:
    try:
        kestrova_daq.Board(*arguments).close()
        results.append(None)
    except (ValueError, TypeError) as error:
        results.append([type(error).__name__, str(error), isinstance(error, ValueError)])
print(json.dumps([results, after]))
"""

# Board() arguments refused before any device is opened: "KD-0001\0junk" would open KD-0001.
REFUSED_OPENINGS = [
    (("KD-0001\x00junk",), "BoardInvalidArgument", "serial"),
    (("KD-0001\u20ac",), "BoardInvalidArgument", "serial"),
    ((42,), "ArgumentTypeError", "serial"),
    ((None, 2 ** 32 + 1), "BoardInvalidArgument", "timeout_ms"),
    ((None, 2.5), "ArgumentTypeError", "timeout_ms"),
]


# Numbers of other types: numpy's integers and floats, a Fraction, a Decimal are numbers,
# numpy's bools are not (numpy 1.x lets np.True_ pass as the index 1: port B), and an int
# beyond a float is out of range, not an OverflowError. Each case: the call (evaluated in
# NUMBERS_SCRIPT), what it returns or the error and the argument it names, and the vendor
# request it sends (the scans' own reads of channel 0 aside).
NUMBERS = [
    ("board.set_port(numpy.int64(2), numpy.uint8(0xC8))", 0xC8, (1, 2, 0xC8)),
    ("board.set_bit(numpy.int8(1), numpy.int16(3), numpy.True_)", 8, (3, 3, 1)),
    ("board.set_bit(0, 2, numpy.False_)", 0, (2, 2, 0)),
    ("board.set_port(numpy.True_, 7)", ["ArgumentTypeError", "port"], None),
    ("board.read_analog(numpy.bool_(False))", ["ArgumentTypeError", "channel"], None),
    ("board.request(6, numpy.array(True))", ["ArgumentTypeError", "value"], None),
    ("board.read_eeprom(10 ** 400)", ["BoardInvalidArgument", "address"], None),
    ("board.write_eeprom(0, -10 ** 5000)", ["BoardInvalidArgument", "value"], None),
    ("kestrova_daq.Board(None, numpy.True_)", ["ArgumentTypeError", "timeout_ms"], None),
    ("kestrova_daq.Board(None, 10 ** 400)", ["BoardInvalidArgument", "timeout_ms"], None),
    ("rate_of(numpy.int64(100))", 100.0, None),
    ("rate_of(numpy.float32(50.5))", 50.5, None),
    ("rate_of(Fraction(401, 4))", 100.25, None),
    ("rate_of(Decimal('2.5'))", 2.5, None),
    ("rate_of(10 ** 3)", 1000.0, None),
    ("rate_of(10 ** 400)", ["BoardInvalidArgument", "rate"], None),
    ("rate_of(-10 ** 400)", ["BoardInvalidArgument", "rate"], None),
    ("rate_of(Fraction(10 ** 400, 3))", ["BoardInvalidArgument", "rate"], None),
    ("rate_of(Fraction(-10 ** 5000, 7))", ["BoardInvalidArgument", "rate"], None),
    ("rate_of(Decimal('NaN'))", ["BoardInvalidArgument", "rate"], None),
    ("rate_of(numpy.True_)", ["ArgumentTypeError", "rate"], None),
    ("rate_of(numpy.complex64(100))", ["ArgumentTypeError", "rate"], None),
    ("rate_of(numpy.array([100.0]))", ["ArgumentTypeError", "rate"], None),
    ("board.scan([0], '', 100, numpy.True_).stop().scans >= 0", True, None),
    ("board.scan([0], '', 100, numpy.int64(1))", ["ArgumentTypeError", "reconnect"], None),
    ("board.scan([numpy.True_])", ["ArgumentTypeError", "analog channel"], None),
    ("board.scan([0], '', 100, False, numpy.int32(50)).stop().scans >= 0", True, None),
    ("read_with(timeout=numpy.float32(0.5), max_scans=numpy.int64(10))", True, None),
    ("read_with(timeout=10 ** 400)", ["BoardInvalidArgument", "timeout"], None),
    ("read_with(timeout=numpy.True_)", ["ArgumentTypeError", "timeout"], None),
    ("read_with(max_scans=numpy.True_)", ["ArgumentTypeError", "max_scans"], None),
]

NUMBERS_SCRIPT = """
import json, sys
from decimal import Decimal
from fractions import Fraction
import numpy
import kestrova_daq

def rate_of(rate):
    with board.scan([0], rate=rate) as scan:
        return scan.rate

def read_with(**arguments):
    with board.scan([0], rate=100.0) as scan:
        return len(scan.read(**arguments)) >= 0

results = []
with kestrova_daq.Board() as board:
    for call in json.loads(sys.argv[1]):
        try:
            result = eval(call)
            results.append(result if isinstance(result, (int, float)) else repr(result))
        except Exception as error:  # OverflowError too
            results.append([type(error).__name__, str(error)])
print(json.dumps(results))
"""


# Board.scan's limits, scales and ready threshold refused before a scan starts: the call, the
# exception, the argument its message names. None of them sends a request.
SCAN_REFUSED = [
    ("board.scan([0], duration=0)", "BoardInvalidArgument", "duration"),
    ("board.scan([0], duration=-1)", "BoardInvalidArgument", "duration"),
    ("board.scan([0], duration=float('nan'))", "BoardInvalidArgument", "duration"),
    ("board.scan([0], duration='2')", "ArgumentTypeError", "duration"),
    ("board.scan([0], scans=0)", "BoardInvalidArgument", "scans"),
    ("board.scan([0], scans=2 ** 63)", "BoardInvalidArgument", "scans"),
    ("board.scan([0], scans=1.5)", "ArgumentTypeError", "scans"),
    ("board.scan([0], slots=-1)", "BoardInvalidArgument", "slots"),
    ("board.scan([0], slots=True)", "ArgumentTypeError", "slots"),
    ("board.scan([0], ready_threshold=0)", "BoardInvalidArgument", "ready_threshold"),
    ("board.scan([0], scale={8: (1.0,)})", "BoardInvalidArgument", "scale channel"),
    ("board.scan([0], scale={1: (1.0,)})", "BoardInvalidArgument", "scale channel"),
    ("board.scan([0], scale={'0': (1.0,)})", "ArgumentTypeError", "scale channel"),
    ("board.scan([0], scale={0: (0.0, 1.0)})", "BoardInvalidArgument", "gain of channel 0"),
    ("board.scan([0], scale={0: (1.0, float('inf'))})", "BoardInvalidArgument",
     "offset of channel 0"),
    ("board.scan([0], scale={0: ('1',)})", "ArgumentTypeError", "gain of channel 0"),
    ("board.scan([0], scale={0: (1.0, 0.0, 5)})", "ArgumentTypeError", "unit of channel 0"),
    ("board.scan([0], scale={0: (1.0, 0.0, 'V', 1)})", "ArgumentTypeError", "scale of channel 0"),
    ("board.scan([0], scale={0: 1.5})", "ArgumentTypeError", "scale of channel 0"),
    ("board.scan([0], scale=[(1.0,)])", "ArgumentTypeError", "scale"),
    ("board.scan([0], vref=0)", "BoardInvalidArgument", "vref"),
    ("board.scan([0], vref=1001)", "BoardInvalidArgument", "vref"),
    ("board.scan([0], vref='5')", "ArgumentTypeError", "vref"),
]

SCAN_REFUSED_SCRIPT = """
import json, sys
import kestrova_daq
results = []
with kestrova_daq.Board() as board:
    for call in json.loads(sys.argv[1]):
        try:
            eval(call).stop()
            results.append(None)
        except (ValueError, TypeError) as error:
            results.append([type(error).__name__, str(error)])
print(json.dumps(results))
"""

# A board's description from when it was opened, and its repr, for two boards (the second
# with a serial number that a repr must escape); the list of the boards beside them.
DETAILS_SCRIPT = """
import json
import kestrova_daq
listed = [list(info) for info in kestrova_daq.list_boards()]
described = []
for info in kestrova_daq.list_boards():
    board = kestrova_daq.Board(info.serial)
    described.append([board.serial, board.location, list(board.info), repr(board)])
    board.close()
    described[-1].append(repr(board))
print(json.dumps([listed, described]))
"""


def numpy_installed():
    return subprocess.run([sys.executable, "-c", "import numpy"],
                          capture_output=True).returncode == 0


# The built-in exception each BoardError subclass also is, for a caller that knows no other.
BUILTIN_BASES = {"BoardStalled": "Exception", "BoardTimeout": "TimeoutError",
                 "BoardIOError": "OSError", "BoardDisconnected": "ConnectionError"}


class BoardTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(SIM), "set KESTROVA_SIM to kestrova-sim")
        self.assertTrue(os.path.isfile(LIBRARY), "set KESTROVA_TEST_BOARD_LIBRARY")
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def simulate(self, options, code, *arguments):
        """Runs code under kestrova-sim; returns the process, the request log's lines, and
        whether every device node was closed again."""
        log = os.path.join(self.folder, "requests.log")
        counts = os.path.join(self.folder, "counts")
        environment = dict(os.environ, PYTHONPATH=HERE, KESTROVA_BOARD_LIBRARY=LIBRARY)
        result = subprocess.run([SIM, "--log", log, "--counts", counts] + options +
                                ["--", sys.executable, "-B", "-c", code] + list(arguments),
                                env=environment, capture_output=True, text=True)
        with open(log) as text:
            lines = text.read().splitlines()
        with open(counts) as text:
            closed = all(line.split()[1][6:] == line.split()[2][7:]
                         for line in text.read().splitlines())
        return result, lines, closed

    def run_session(self, options, serial, session):
        calls = [(name, arguments) for name, arguments, _, _ in session]
        result, log, closed = self.simulate(options, SCRIPT, json.dumps([serial, calls]))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(closed, "a device node was left open")
        return json.loads(result.stdout), log

    def test_every_method_sends_its_request_and_returns_the_unsigned_byte(self):
        results, log = self.run_session(["--others", "1"], None, SESSION)
        for (name, arguments, expected, _), got in zip(SESSION, results):
            with self.subTest(call="%s%r" % (name, arguments)):
                self.assertEqual(got if isinstance(expected, (int, list)) else got[0], expected)
        # Opening reads strings only; each call that can be sent is one vendor request.
        self.assertEqual(vendor_requests(log),
                         [request for _, _, _, request in SESSION if request is not None])

    def test_errors_are_raised_with_their_code_and_the_host_goes_on(self):
        cases = [
            ("stall", ["--stall-request", "13"], None, "read_eeprom", (1,),
             ["BoardStalled", -5]),
            ("timeout", ["--no-answer-request", "6"], None, "read_analog", (1,),
             ["BoardTimeout", -4]),
            ("I/O error", ["--fault", "errno=EIO"], None, "read_port", (1,),
             ["BoardIOError", -3]),
            ("second board by serial", ["--boards", "2"], "KD-0002", "read_analog", (2,), 0x50),
        ]
        for label, options, serial, name, arguments, expected in cases:
            with self.subTest(label):
                results, log = self.run_session(options, serial, [(name, arguments, None, None)])
                got = results[0][:2] if isinstance(results[0], list) else results[0]
                self.assertEqual(got, expected)
                if isinstance(expected, list):  # each also the built-in exception it is
                    builtin = BUILTIN_BASES[expected[0]]
                    self.assertIn(builtin, results[0][3])
                self.assertEqual(len(vendor_requests(log)), 1)

    def test_refused_arguments_name_themselves_and_send_nothing(self):
        calls = [(name, arguments) for name, arguments, _, _ in REFUSED]
        openings = [arguments for arguments, _, _ in REFUSED_OPENINGS]
        result, log, closed = self.simulate([], REFUSED_SCRIPT, json.dumps([calls, openings]))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        results, after = json.loads(result.stdout)
        cases = ([("%s%r" % (name, arguments), error, argument)
                  for name, arguments, error, argument in REFUSED] +
                 [("Board%r" % (arguments,), error, argument)
                  for arguments, error, argument in REFUSED_OPENINGS])
        for (call, error, argument), got in zip(cases, results):
            with self.subTest(call=call):
                self.assertIsNotNone(got, "accepted")
                self.assertEqual(got[0], error)
                self.assertRegex(got[1], r"(^|: )%s " % argument)
                self.assertEqual(got[2], error == "BoardInvalidArgument")
        # Only the three calls after them reached the board; bit 1 of port A then reads 2.
        self.assertEqual(after, [0, 2, 0xFF])
        self.assertEqual(vendor_requests(log), [(11, 0, 0), (2, 1, 1), (6, 0xFFFF, 0)])
        self.assertTrue(closed)

    def test_refused_scan_options_name_themselves_and_send_nothing(self):
        calls = [call for call, _, _ in SCAN_REFUSED]
        result, log, closed = self.simulate([], SCAN_REFUSED_SCRIPT, json.dumps(calls))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for (call, error, argument), got in zip(SCAN_REFUSED, json.loads(result.stdout)):
            with self.subTest(call=call):
                self.assertIsNotNone(got, "accepted")
                self.assertEqual(got[0], error)
                self.assertRegex(got[1], r"(^|: )%s " % argument)
        self.assertEqual(vendor_requests(log), [])
        self.assertTrue(closed)

    def test_a_board_knows_its_serial_and_location_and_shows_them(self):
        result, log, closed = self.simulate(["--boards", "2", "--board", "2:serial=B>2\x1b"],
                                            DETAILS_SCRIPT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        listed, described = json.loads(result.stdout)
        self.assertEqual(len(described), 2)
        for info, (serial, location, details, shown, closed_shown) in zip(listed, described):
            with self.subTest(serial):
                self.assertEqual(details, info)
                self.assertEqual([serial, location], info[4:6])
                self.assertRegex(location, r"^\d{3}/\d{3}$")
        self.assertEqual(described[0][3], "<Board KD-0001 at %s>" % listed[0][5])
        self.assertEqual(described[1][3], "<Board B\\>2\\x1b at %s>" % listed[1][5])
        self.assertEqual(described[0][4], "<Board KD-0001 at %s, closed>" % listed[0][5])
        self.assertEqual(vendor_requests(log), [])  # the details come from the open
        self.assertTrue(closed)

    @unittest.skipUnless(numpy_installed(), "numpy is not installed")
    def test_numbers_of_other_types_are_numbers_and_bools_are_not(self):
        calls = [call for call, _, _ in NUMBERS]
        result, log, closed = self.simulate([], NUMBERS_SCRIPT, json.dumps(calls))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for (call, expected, _), got in zip(NUMBERS, json.loads(result.stdout)):
            with self.subTest(call=call):
                if isinstance(expected, list):
                    self.assertIsInstance(got, list, "accepted")
                    self.assertEqual(got[0], expected[0])
                    self.assertRegex(got[1], r"(^|: )%s " % expected[1])
                else:
                    self.assertEqual(got, expected)
        self.assertEqual([request for request in vendor_requests(log) if request != (6, 0, 0)],
                         [request for _, _, request in NUMBERS if request is not None])
        self.assertTrue(closed)

    def test_printed_board_infos_are_the_lines_of_kestrova_list(self):
        self.assertTrue(os.path.isfile(CLI), "set KESTROVA_CLI to kestrova")
        # Strings that would break a line, end a quoted field or move a terminal's cursor.
        options = ["--boards", "3", "--board", '2:serial=A"B\\C\nVID=0x16c0 fake',
                   "--board", "3:product=Kestrova32 DAQ,serial=\x1b[2J\xe9"]
        code = "import kestrova_daq\nfor info in kestrova_daq.list_boards(): print(info)"
        result, _, _ = self.simulate(options, code)
        listing = subprocess.run([SIM] + options + ["--", CLI, "list"], capture_output=True,
                                 text=True)
        self.assertEqual((result.returncode, listing.returncode), (0, 0), result.stderr)
        self.assertEqual(result.stdout, listing.stdout)
        self.assertEqual(len(result.stdout.splitlines()), 3)
        self.assertIn(r'serial="A\"B\\C\x0aVID=0x16c0 fake"', result.stdout)

    def test_list_boards_and_a_missing_board(self):
        code = """
import json, kestrova_daq
boards = [list(info) for info in kestrova_daq.list_boards()]
try:
    kestrova_daq.Board("KD-0009")
    found = True
except LookupError as error:
    found = [error.code, error.text, str(error)]
print(json.dumps([boards, found]))
"""
        result, log, closed = self.simulate(["--boards", "2", "--board", "2:serial=B"], code)
        self.assertEqual(result.returncode, 0, result.stderr)
        boards, found = json.loads(result.stdout)
        self.assertEqual([board[:5] for board in boards],
                         [[0x16C0, 0x05DC, "Kestrova USB", "Kestrova32 DAQ", "KD-0001"],
                          [0x16C0, 0x05DC, "Kestrova USB", "Kestrova32 DAQ", "B"]])
        self.assertEqual(found[:2], [-1, "no Kestrova32 DAQ board found"])
        self.assertIn("kestrova doctor", found[2])  # where to find out why
        self.assertEqual(vendor_requests(log), [])
        self.assertTrue(closed)

    def test_an_unplugged_board_raises_disconnected_and_opens_again_when_back(self):
        code = """
import json, sys, time
import kestrova_daq
fifo, log = sys.argv[1:3]

def control(line, event):
    with open(fifo, "w") as pipe:
        pipe.write(line + "\\n")
    for _ in range(1000):  # until kestrova-sim has logged that it took effect
        if any(entry.startswith(event) for entry in open(log)):
            return
        time.sleep(0.01)
    sys.exit("the log never showed " + event)

steps = []
board = kestrova_daq.Board()
control("unplug 1", "event=unplug")
try:
    board.read_analog(0)
except kestrova_daq.BoardDisconnected as error:
    steps.append(error.code)
board.close()
control("plug 1", "event=plug")
with kestrova_daq.Board() as again:
    steps.append(again.read_analog(1))
print(json.dumps(steps))
"""
        fifo = os.path.join(self.folder, "control")
        log = os.path.join(self.folder, "requests.log")
        result, _, closed = self.simulate(["--control", fifo], code, fifo, log)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(json.loads(result.stdout), [-6, 0x30])
        self.assertTrue(closed)


class BoardLoadingTest(unittest.TestCase):
    def test_a_board_library_that_cannot_be_loaded_gives_a_clear_error(self):
        missing = os.path.join(tempfile.gettempdir(), "nowhere", "libKestrovaBoard.so.1")
        code = "import kestrova_daq; kestrova_daq.list_boards()"
        result = subprocess.run([sys.executable, "-B", "-c", code], capture_output=True,
                                text=True, env=dict(os.environ, PYTHONPATH=HERE,
                                                    KESTROVA_BOARD_LIBRARY=missing))
        self.assertEqual(result.returncode, 1)
        self.assertIn("kestrova_daq.LibraryNotFoundError: KestrovaBoard library not found",
                      result.stderr)
        self.assertIn(missing + " does not exist", result.stderr)


if __name__ == "__main__":
    unittest.main()
