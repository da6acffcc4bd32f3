"""kestrova.exe and a plain C host under Wine, against the simulated libusb0.dll.

KESTROVA_WINDOWS_FOLDER holds kestrova.exe, c_host.exe, KestrovaDAQ.dll and the simulated
libusb0.dll of one width; KESTROVA_WINE is that width's Wine loader; KESTROVA_DEBUG_OUTPUT is
debug_output.exe; KESTROVA_NATIVE_SIM and KESTROVA_NATIVE_CLI are kestrova-sim and kestrova of
a native build, which the simulated board is compared with. The Wine prefix is KESTROVA_WINEPREFIX when set (scripts/test-windows.sh
makes one per width), else a fresh one for this run.

The tool's cases are those of its Linux tests under kestrova-sim (tests/tools/test_cli.py):
the same command lines must give the same output, exit status and requests on Windows.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import test_cli  # noqa: E402  (the tool's tables of cases)
from request_cases import request_cases  # noqa: E402
from request_log import transfers, vendor_wire_forms  # noqa: E402

WINE = os.environ.get("KESTROVA_WINE", "")
FOLDER = os.environ.get("KESTROVA_WINDOWS_FOLDER", "")
NATIVE_SIM = os.environ.get("KESTROVA_NATIVE_SIM", "")  # kestrova-sim of a native build
NATIVE_CLI = os.environ.get("KESTROVA_NATIVE_CLI", "")  # and its kestrova
DEBUG_OUTPUT = os.environ.get("KESTROVA_DEBUG_OUTPUT", "")
NOT_FOUND_LINE = test_cli.NOT_FOUND_LINE
VENDOR_IN, REPLY_LENGTH, VENDOR_TIMEOUT = 0xC0, 4, 5000

prefix = {}


def setUpModule():
    for name, value in (("KESTROVA_WINE", WINE), ("KESTROVA_WINDOWS_FOLDER", FOLDER),
                        ("KESTROVA_DEBUG_OUTPUT", DEBUG_OUTPUT)):
        if not os.path.exists(value):
            raise RuntimeError("set %s (now %r)" % (name, value))
    shared = os.environ.get("KESTROVA_WINEPREFIX")
    if shared:
        prefix["path"] = shared
        return
    prefix["path"] = tempfile.mkdtemp(prefix="kestrova-wine.")
    prefix["own"] = True
    subprocess.run([WINE, "wineboot", "--init"], env=wine_environment(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tearDownModule():
    if prefix.get("own"):
        subprocess.run(["wineserver", "-k"], env=wine_environment())
        shutil.rmtree(prefix["path"], ignore_errors=True)


def wine_environment(settings=None):
    environment = dict(os.environ, WINEPREFIX=prefix["path"], WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
    environment.pop("KESTROVA_SIM", None)  # unset: one board with the defaults
    if settings is not None:
        environment["KESTROVA_SIM"] = settings
    return environment


def windows_path(path):
    return "Z:" + path.replace("/", "\\")  # Wine's drive Z: is the Unix root


def wire_form(request):
    """A (bRequest, wValue, wIndex) of the tool's tables as the whole vendor request."""
    return (VENDOR_IN,) + tuple(request) + (REPLY_LENGTH, VENDOR_TIMEOUT)


def listed(devices):
    """The listing lines of test_cli's devices (line, place in bus order): the simulated
    libusb0.dll puts them on bus 001 from device 002 on."""
    return [line + " location=001/%03d" % (2 + place) for line, place in devices]


class Windows:
    """Runs a program of FOLDER under Wine with KESTROVA_SIM set, in a scratch folder."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, self.folder)
        self.runs = 0

    def run(self, program, arguments, options=(), settings=None, wrapper=()):
        """Returns status, stdout, stderr and the request log's lines."""
        self.runs += 1
        log = os.path.join(self.folder, "requests-%d.log" % self.runs)
        if settings is None:
            settings = " ".join(['--log "%s"' % windows_path(log)] + list(options))
        command = [WINE] + list(wrapper) + [os.path.join(FOLDER, program)] + list(arguments)
        for attempt in range(2):
            result = subprocess.run(command, env=wine_environment(settings), cwd=self.folder,
                                    capture_output=True, text=True, timeout=120)
            # On a loaded machine Wine now and then fails to start a program: status 1, not
            # a word, and no request log, since the program never reached libusb0.dll.
            started = (result.returncode != 1 or result.stdout or result.stderr or
                       os.path.exists(log) or "--log" not in settings)
            if started:
                break
        lines = []
        if os.path.exists(log):
            with open(log) as text:
                lines = text.read().splitlines()
        return result.returncode, result.stdout, result.stderr, lines

    def tool(self, arguments, options=()):
        return self.run("kestrova.exe", arguments, options)


class ToolTest(unittest.TestCase):
    """kestrova.exe: the Linux tool's cases, on the simulated libusb0.dll."""

    def setUp(self):
        self.windows = Windows(self)

    def test_each_operation_sends_its_request_and_prints_the_reply(self):
        for arguments, printed, request in test_cli.SIMULATED_LINES:
            with self.subTest(arguments=arguments):
                status, out, err, log = self.windows.tool(arguments)
                self.assertEqual((status, out, err), (0, printed + "\n", ""))
                self.assertEqual(vendor_wire_forms(log), [wire_form(request)] if request else [])

    def test_a_failed_transfer_prints_the_library_value_and_exits_with_4(self):
        for options, arguments, printed, reason in test_cli.FAILED_TRANSFERS:
            with self.subTest(options=options, arguments=arguments):
                status, out, err, log = self.windows.tool(arguments, options)
                command = [word for word in arguments if word != "--hex"][0]
                self.assertEqual((status, out, err),
                                 (4, printed + "\n",
                                  test_cli.TRANSFER_FAILED_LINE % (command, reason)))
                self.assertEqual(len(vendor_wire_forms(log)), 1)

    def test_bad_command_lines_send_nothing(self):
        for arguments, expected in test_cli.BAD_LINES:
            if not all(argument.isascii() for argument in arguments):
                continue  # Windows hands a program its arguments in the ANSI code page
            with self.subTest(arguments=arguments):
                status, out, err, log = self.windows.tool(arguments)
                self.assertEqual((status, out, log), (2, "", []))
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(expected, err)

    def test_without_a_board_the_library_ends_the_call(self):
        for arguments, line in [(["read-all-port", "0"], NOT_FOUND_LINE),
                                (["write-eeprom", "5", "200"], NOT_FOUND_LINE),
                                (["read-analog", "0"], ""), (["avr", "1"], "")]:
            with self.subTest(arguments=arguments):
                status, out, err, log = self.windows.tool(arguments, ["--boards", "0"])
                self.assertEqual((status, out, err, log), (1, "", line, []))

    def test_list_shows_each_matching_board(self):
        for options, arguments, devices in test_cli.LIST_CASES:
            with self.subTest(options=options, arguments=arguments):
                status, out, err, _ = self.windows.tool(["list"] + arguments, options)
                self.assertEqual((status, out.splitlines(), err), (0, listed(devices), ""))

    def test_list_warns_of_a_board_whose_strings_fail(self):
        for options, devices, warnings in test_cli.LIST_WARNINGS:
            with self.subTest(options=options):
                status, out, err, _ = self.windows.tool(["list"], options)
                self.assertEqual((status, out.splitlines()), (0, listed(devices)))
                got = err.splitlines()
                self.assertEqual(len(got), len(warnings), err)
                for line, start in zip(got, warnings):
                    self.assertTrue(line.startswith(start) and len(line) > len(start), line)

    def test_list_warns_of_a_board_that_cannot_be_opened(self):
        status, out, err, _ = self.windows.tool(["list"], ["--boards", "2", "--board",
                                                           "1:fault=no-open"])
        self.assertEqual((status, out.splitlines()), (0, listed([test_cli.board("KD-0002", 1)])))
        self.assertEqual(err, "Warning: cannot open VID=0x16c0 PID=0x05dc: "
                              "failed to open device 001/002: Permission denied\n")

    def test_device_strings_are_escaped(self):
        # The strings a KESTROVA_SIM text can carry in single quotes.
        for text, written in test_cli.HOSTILE_STRINGS:
            if not (text.isascii() and text.isprintable()) or "'" in text:
                continue
            with self.subTest(text=text):
                status, out, err, _ = self.windows.tool(["list"], ["--serial", "'%s'" % text])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, listed([test_cli.board("X", 0)])[0].replace(
                    'serial="X"', 'serial="%s"' % written) + "\n")

    def test_the_log_names_each_simulated_device(self):
        _, _, _, log = self.windows.tool(["list", "--all"], ["--others", "1", "--boards", "2"])
        devices = sorted({transfer["dev"] for transfer in transfers(log)})
        self.assertEqual(devices, ["001/002", "001/003", "001/004"])

    def test_help_says_what_the_warnings_mean_on_windows(self):
        for arguments in (["--help"], ["help", "list"], ["list", "--help"]):
            with self.subTest(arguments=arguments):
                status, out, err, log = self.windows.tool(arguments)
                self.assertEqual((status, err, log), (0, "", []))
                for text in ("On Windows", "Warning: cannot open", "Warning: cannot query",
                             "libusb-win32's driver", "other width"):
                    self.assertIn(text, out)


# Simulator options of one misbehaving board, each run with every command of
# SAME_AS_SIM_COMMANDS on both simulators. (A string bLength of 128 or more is left out:
# Debian's libusb 0.1 reads it as a signed char and so gets an empty string, where the
# simulated libusb0.dll reads the string.)
SAME_AS_SIM_OPTIONS = [
    [], ["--fault", "stall-vendor"], ["--fault", "stall-strings"], ["--fault", "no-strings"],
    ["--fault", "no-answer"], ["--fault", "reply-length=0"], ["--fault", "reply-length=2"],
    ["--fault", "reply-length=64"], ["--fault", "string-blength=1"],
    ["--fault", "string-blength=100"], ["--fault", "string-type=1"],
    ["--fault", "errno=EPROTO"], ["--fault", "errno=EIO"], ["--stall-request", "6"],
    ["--no-answer-request", "12"], ["--delay", "30"], ["--serial", "-"],
    ["--vid", "1234", "--product", "Other"], ["--analog", "1=const:7"],
    ["--analog", "1=noise:200:200:5", "--input", "A=counter:1000"],
]
SAME_AS_SIM_COMMANDS = [["list"], ["list", "--all"], ["read-analog", "1"],
                        ["--hex", "write-eeprom", "5", "200"], ["avr", "7"]]


class DoctorTest(unittest.TestCase):
    """kestrova.exe doctor: libusb0.dll loaded and of this width, then the library's view."""

    CASES = [  # (simulator options, exit status, (verdict, check, words) expected)
        ([], 0, [("ok", "libusb0.dll", "-bit"), ("ok", 'board 001/002 serial "KD-0001"', "usable")]),
        (["--boards", "0"], 1, [("problem", "search", "Device Manager"),
                                ("problem", "result", "no board can be used")]),
        (["--fault", "no-open"], 1, [("problem", "strings 001/002", "cannot open")]),
        (["--manufacturer", "Other"], 1, [("warning", "strings 001/002", "not the board's")]),
    ]

    def test_each_case(self):
        windows = Windows(self)
        for options, status, expected in self.CASES:
            with self.subTest(options=options):
                got, out, err, _ = windows.run("kestrova.exe", ["doctor"], options)
                self.assertEqual((got, err), (status, ""), out)
                lines = [line.split(" ", 1)[0:1] + line.split(" ", 1)[1].strip().split(": ", 1)
                         for line in out.splitlines()]
                for verdict, check, words in expected:
                    found = [line for line in lines if line[1] == check]
                    self.assertEqual(len(found), 1, out)
                    self.assertEqual(found[0][0], verdict, out)
                    self.assertIn(words, found[0][2])


class SameAsKestrovaSimTest(unittest.TestCase):
    """The simulated libusb0.dll's board behaves, misbehaves and logs as kestrova-sim's."""

    def setUp(self):
        for name, value in (("KESTROVA_NATIVE_SIM", NATIVE_SIM),
                            ("KESTROVA_NATIVE_CLI", NATIVE_CLI)):
            self.assertTrue(os.path.isfile(value), "set %s (now %r)" % (name, value))
        self.windows = Windows(self)

    def on_linux(self, arguments, options):
        log = os.path.join(self.windows.folder, "linux.log")
        result = subprocess.run([NATIVE_SIM, "--log", log] + options + ["--", NATIVE_CLI] +
                                arguments, capture_output=True, text=True, timeout=120)
        with open(log) as text:
            return result.returncode, result.stdout, result.stderr, text.read().splitlines()

    def test_same_output_status_and_requests(self):
        for options in SAME_AS_SIM_OPTIONS:
            for arguments in SAME_AS_SIM_COMMANDS:
                with self.subTest(options=options, arguments=arguments):
                    self.assertEqual(self.windows.tool(arguments, options),
                                     self.on_linux(arguments, options))


class PlainHostTest(unittest.TestCase):
    """A host program that knows nothing of the simulation runs unchanged on it."""

    def setUp(self):
        self.windows = Windows(self)

    def test_every_request_case(self):
        for label, operation, a, b, bRequest, wValue, wIndex, result in request_cases():
            with self.subTest(label):
                status, out, err, log = self.windows.run("c_host.exe", [operation, str(a), str(b)])
                self.assertEqual((status, out, err), (0, "%d\n" % result, ""))
                self.assertEqual(vendor_wire_forms(log), [wire_form((bRequest, wValue, wIndex))])

    def test_presence_check_sends_nothing(self):
        status, out, err, log = self.windows.run("c_host.exe", ["avr", "42"])
        self.assertEqual((status, out, err, vendor_wire_forms(log)), (0, "42\n", "", []))
        self.assertTrue(log)  # the board was found by its strings

    def test_no_board(self):
        for operation, line in [("read_eeprom", NOT_FOUND_LINE), ("read_analog", "")]:
            with self.subTest(operation):
                result = self.windows.run("c_host.exe", [operation, "5"], ["--boards", "0"])
                self.assertEqual(result, (1, "", line, []))


# (KESTROVA_SIM, texts the one line must hold)
BAD_SETTINGS = [
    ("--bogus", ["unknown option", "--bogus"]),
    ("--boards x", ["bad value", "--boards"]),
    ("--boards", ["--boards needs a value"]),
    ("--fault melt", ["melt"]),
    ("--board 3:serial=X", ["there are only 1 boards"]),
    ('--product "Kestrova32 DAQ', ["is not closed"]),
    ("--boards 1 -- host.exe", ["unknown option", "--"]),
    ("--counts counts.txt", ["--counts"]),
    ("--control pipe", ["--control"]),
    ("--board 1:fault=read-only", ["read-only", "kestrova-sim's alone"]),
    ("--log Z:\\no\\such\\folder\\requests.log", ["cannot write", "no\\\\such"]),
]
BAD_SETTINGS_PREFIX = "simulated libusb0.dll: "


class BadSettingsTest(unittest.TestCase):
    """A bad KESTROVA_SIM: one line naming the problem, and no board at all."""

    def setUp(self):
        self.windows = Windows(self)

    def one_line(self, err, expected):
        lines = err.splitlines()
        self.assertTrue(lines and lines[0].startswith(BAD_SETTINGS_PREFIX), err)
        for text in ["KESTROVA_SIM"] + expected:
            self.assertIn(text, lines[0])
        return lines[1:]

    def test_list_shows_the_line_and_no_device(self):
        for settings, expected in BAD_SETTINGS:
            with self.subTest(settings):
                status, out, err, _ = self.windows.run("kestrova.exe", ["list"], settings=settings)
                self.assertEqual((status, out), (0, ""))
                self.assertEqual(self.one_line(err, expected), [])

    def test_an_operation_shows_the_line_then_ends_as_without_a_board(self):
        for settings, expected in BAD_SETTINGS[:3]:
            with self.subTest(settings):
                status, out, err, _ = self.windows.run("c_host.exe", ["read_all_port", "1"],
                                                       settings=settings)
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(self.one_line(err, expected), [NOT_FOUND_LINE.rstrip("\n")])

    def test_without_a_console_the_line_goes_to_the_debugger(self):
        debug_output = [windows_path(DEBUG_OUTPUT)]
        status, out, err, _ = self.windows.run("c_host.exe", ["read_all_port", "1"],
                                               settings="--bogus", wrapper=debug_output)
        self.assertEqual(status, 1, err)
        self.assertEqual(out.splitlines(),
                         [BAD_SETTINGS_PREFIX + 'bad KESTROVA_SIM "--bogus": '
                          "unknown option '--bogus'"])

    def test_good_settings_send_nothing_to_the_debugger(self):
        status, out, err, _ = self.windows.run("c_host.exe", ["read_all_port", "1"],
                                               settings="--boards 1",
                                               wrapper=[windows_path(DEBUG_OUTPUT)])
        self.assertEqual((status, out), (0, ""), err)


if __name__ == "__main__":
    unittest.main()
