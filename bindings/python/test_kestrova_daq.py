"""Tests of the Python binding.

LoadingTest needs only the built library (KESTROVA_TEST_LIBRARY names it): how the binding
finds it, what happens when it cannot, and that wrong argument types never reach it.
ArgumentTest: arguments refused before they reach the library. PackageTest: the package's
version and metadata (KESTROVA_TEST_VERSION, the CMake project's version).
SimulatedBoardTest calls every function on a board simulated by kestrova-sim (KESTROVA_SIM).
"""

import ctypes
import ctypes.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import tomllib
import unittest

import kestrova_daq

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
from request_log import vendor_requests  # noqa: E402
LIBRARY = os.environ.get("KESTROVA_TEST_LIBRARY", "")
SIM = os.environ.get("KESTROVA_SIM", "")

ONE_ARGUMENT = ["avr", "read_analog", "read_bit_porta", "read_bit_portb", "read_bit_portc",
                "read_bit_portd", "read_all_port", "read_eeprom"]
TWO_ARGUMENTS = ["on_off_all_port", "on_off_bit_porta", "on_off_bit_portb",
                 "on_off_bit_portc", "on_off_bit_portd", "write_eeprom"]
NOT_FOUND_LINE = 'Could not find USB device "Kestrova32 DAQ" with vid=0x16c0 pid=0x5dc\n'


def link_library(folder):
    """Links the library into folder, with the libKestrovaBoard.so.1 it loads from its own
    folder beside it, as an install lays them out."""
    os.symlink(LIBRARY, os.path.join(folder, "libKestrovaDAQ.so.1"))
    board = os.path.join(os.path.dirname(LIBRARY), "libKestrovaBoard.so.1")
    if os.path.exists(board):
        os.symlink(board, os.path.join(folder, "libKestrovaBoard.so.1"))


def copy_package(folder):
    """A copy of the package kestrova_daq in folder, without compiled files."""
    shutil.copytree(os.path.join(HERE, "kestrova_daq"), os.path.join(folder, "kestrova_daq"),
                    ignore=shutil.ignore_patterns("__pycache__"))


def without_library_variable():
    environment = dict(os.environ)
    environment.pop(kestrova_daq.LIBRARY_VARIABLE, None)
    environment.pop("LD_LIBRARY_PATH", None)
    return environment


class LoadingTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(LIBRARY), "set KESTROVA_TEST_LIBRARY to the library")
        kestrova_daq._library = None
        self.saved = os.environ.get(kestrova_daq.LIBRARY_VARIABLE)
        self.folder = tempfile.mkdtemp()

    def tearDown(self):
        kestrova_daq._library = None
        if self.saved is None:
            os.environ.pop(kestrova_daq.LIBRARY_VARIABLE, None)
        else:
            os.environ[kestrova_daq.LIBRARY_VARIABLE] = self.saved
        shutil.rmtree(self.folder)

    def choose(self, path):
        os.environ[kestrova_daq.LIBRARY_VARIABLE] = path

    def test_a_library_that_cannot_be_used_gives_a_clear_error(self):
        not_a_library = os.path.join(self.folder, "libKestrovaDAQ.so.1")
        with open(not_a_library, "w") as text:
            text.write("not a library\n")
        cases = [
            ("missing file", os.path.join(self.folder, "missing", "libKestrovaDAQ.so.1")),
            ("not a library", not_a_library),
            ("another library", "libm.so.6"),  # loads, but has none of the functions
        ]
        for what, path in cases:
            with self.subTest(what):
                self.choose(path)
                kestrova_daq._library = None
                with self.assertRaises(kestrova_daq.LibraryNotFoundError) as caught:
                    kestrova_daq.read_analog(0)
                message = str(caught.exception)
                self.assertIn("%s=%s: " % (kestrova_daq.LIBRARY_VARIABLE, path), message)
                # It is set already: the advice to set it would mislead.
                self.assertNotIn("set " + kestrova_daq.LIBRARY_VARIABLE.lower(), message.lower())
                self.assertIsInstance(caught.exception, OSError)

    def test_the_variables_value_is_shown_escaped(self):
        # A line break would forge a line of the message, an escape would work on the
        # terminal; the loader's own reason (for a name without a slash) quotes it too.
        cases = [
            ("line break and escape", "/missing\n\x1b[2J.so", r"/missing\n\x1b[2J.so"),
            ("in the loader's reason", "libnothere\x1b]0;title\x07.so",
             r"libnothere\x1b]0;title\x07.so"),
            ("tab and a byte no encoding decodes", "/missing/caf\udcff\t.so",
             r"/missing/caf\xff\t.so"),
        ]
        for what, value, shown in cases:
            with self.subTest(what):
                self.choose(value)
                with self.assertRaises(kestrova_daq.LibraryNotFoundError) as caught:
                    kestrova_daq.load_library()
                lines = str(caught.exception).splitlines()
                self.assertTrue(all(line.isprintable() for line in lines), lines)
                self.assertTrue(all(line.startswith(("  next to ", "  %s=%s: " % (
                    kestrova_daq.LIBRARY_VARIABLE, shown))) for line in lines[1:]), lines)
                self.assertIn("%s=%s" % (kestrova_daq.LIBRARY_VARIABLE, shown), lines[-1])

    def test_a_path_that_is_no_file_name_is_refused_by_name(self):
        for path, error in [(42, TypeError), (1.5, TypeError), (["libKestrovaDAQ.so.1"], TypeError),
                            ("", ValueError)]:
            with self.subTest(path=path):
                with self.assertRaises(error) as caught:
                    kestrova_daq.load_library(path)
                self.assertIn("load_library() path", str(caught.exception))
                self.assertIsNone(kestrova_daq._library)

    def test_a_path_may_be_a_path_object(self):
        import pathlib
        self.assertIsNotNone(kestrova_daq.load_library(pathlib.Path(LIBRARY)))

    def test_wrong_argument_types_never_reach_the_library(self):
        # Without a board any call that reached the library would end this process.
        self.choose(LIBRARY)
        kestrova_daq.load_library()
        for name in ONE_ARGUMENT + TWO_ARGUMENTS:
            arguments = ["0"] if name in ONE_ARGUMENT else [0, 1.5]
            with self.subTest(name):
                with self.assertRaises(ctypes.ArgumentError):
                    getattr(kestrova_daq, name)(*arguments)
            with self.subTest(name + " called by the library's own name"):
                with self.assertRaises(ctypes.ArgumentError):
                    getattr(kestrova_daq._library, name)(*arguments)

    def run_copy(self, with_library, environment, code="kestrova_daq.read_all_port(0)"):
        """Runs code in a fresh Python with a copy of the package alone in a folder, and
        the library linked inside it if with_library."""
        copy_package(self.folder)
        if with_library:
            link_library(os.path.join(self.folder, "kestrova_daq"))
        return subprocess.run([sys.executable, "-B", "-c", "import kestrova_daq; " + code],
                              cwd=self.folder, env=environment, capture_output=True, text=True)

    def test_installed_it_finds_the_library_of_its_own_prefix(self):
        # As cmake --install lays it out, in a prefix that no system search knows.
        multiarch = sysconfig.get_config_var("MULTIARCH")
        for library_folder in ["lib"] + ([os.path.join("lib", multiarch)] if multiarch else []):
            with self.subTest(library_folder):
                prefix = tempfile.mkdtemp(dir=self.folder)
                binding = os.path.join(prefix, "share", "kestrova-daq", "python")
                copy_package(binding)
                os.makedirs(os.path.join(prefix, library_folder))
                link_library(os.path.join(prefix, library_folder))
                environment = without_library_variable()
                environment["PYTHONPATH"] = binding
                result = subprocess.run(
                    [sys.executable, "-B", "-c", "import kestrova_daq; kestrova_daq.read_all_port(0)"],
                    cwd=self.folder, env=environment, capture_output=True, text=True)
                # The call reaches the library, which finds no board: its line, status 1.
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", NOT_FOUND_LINE))

    def test_finds_the_library_next_to_itself(self):
        # The call reaches the library, which finds no board: its line, status 1.
        result = self.run_copy(True, without_library_variable())
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", NOT_FOUND_LINE))

    def test_the_copy_inside_the_package_wins_over_the_variable(self):
        # A wheel's libraries are a matched set with its code: a variable set for another
        # install does not break it.
        environment = without_library_variable()
        environment[kestrova_daq.LIBRARY_VARIABLE] = os.path.join(self.folder, "nowhere.so")
        result = self.run_copy(True, environment)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", NOT_FOUND_LINE))

    def test_the_variable_wins_over_the_install_prefix_and_the_system(self):
        prefix = os.path.join(self.folder, "prefix")
        binding = os.path.join(prefix, "share", "kestrova-daq", "python")
        copy_package(binding)
        os.makedirs(os.path.join(prefix, "lib"))
        os.symlink(LIBRARY, os.path.join(prefix, "lib", "libKestrovaDAQ.so.1"))
        environment = without_library_variable()
        environment.update(PYTHONPATH=binding, **{
            kestrova_daq.LIBRARY_VARIABLE: os.path.join(self.folder, "nowhere.so")})
        result = subprocess.run([sys.executable, "-B", "-c",
                                 "import kestrova_daq; kestrova_daq.read_all_port(0)"],
                                cwd=self.folder, env=environment, capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("LibraryNotFoundError", result.stderr)
        self.assertIn("nowhere.so", result.stderr)
        self.assertNotIn("install prefix", result.stderr)

    def test_on_windows_the_error_names_the_dll_of_its_width_and_libusb0(self):
        # The wheels carry no libusb0.dll: it comes with the libusb-win32 driver.
        code = ("import sys; sys.platform = 'win32'\nimport kestrova_daq\n"
                "for load in (kestrova_daq.load_library, kestrova_daq.load_board_library):\n"
                "    try:\n        load()\n"
                "    except kestrova_daq.LibraryNotFoundError as error:\n        print(error)\n")
        environment = without_library_variable()
        environment.pop(kestrova_daq.BOARD_LIBRARY_VARIABLE, None)
        environment["PYTHONPATH"] = HERE
        result = subprocess.run([sys.executable, "-B", "-c", code], env=environment,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        bits = 8 * ctypes.sizeof(ctypes.c_void_p)
        width = "x64" if bits == 64 else "x86"
        for stem in ("KestrovaDAQ", "KestrovaBoard"):
            self.assertIn("This %d-bit Python needs %s/%s.dll." % (bits, width, stem),
                          result.stdout)
            self.assertIn("%s.dll needs libusb0.dll of the same width, which the libusb-win32 "
                          "driver installs" % stem, result.stdout)

    def test_library_paths_names_the_files_loaded(self):
        self.assertEqual(kestrova_daq.library_paths(), {})
        kestrova_daq.load_library(LIBRARY)
        paths = kestrova_daq.library_paths()
        self.assertEqual(paths["KestrovaDAQ"], os.path.realpath(LIBRARY))
        self.assertTrue(os.path.basename(paths["libusb"]).startswith("libusb-0.1.so"), paths)

    @unittest.skipIf(ctypes.util.find_library("KestrovaDAQ"),
                     "the library is installed on this machine, so it is always found")
    def test_nothing_found_says_where_it_looked(self):
        result = self.run_copy(False, without_library_variable(),
                               "print(kestrova_daq.__name__)\nkestrova_daq.avr(1)")
        self.assertEqual(result.stdout, "kestrova_daq\n")  # importing works without it
        self.assertEqual(result.returncode, 1)
        message = result.stderr[result.stderr.index("kestrova_daq.LibraryNotFoundError: "):]
        lines = message.splitlines()
        self.assertEqual(lines[0], "kestrova_daq.LibraryNotFoundError: KestrovaDAQ library "
                                   "not found. Tried:")
        # One line per place, each with its reason; then what to do.
        tried = [line.strip() for line in lines[1:-1]]
        self.assertTrue(tried[0].startswith("next to ") and tried[0].endswith(" does not exist"),
                        tried[0])
        searched = [line for line in tried if line.startswith("system library search: ")]
        self.assertTrue(searched and all("cannot open shared object file" in line
                                         for line in searched), tried)
        self.assertEqual(lines[-1], "Set %s to the library's path." % kestrova_daq.LIBRARY_VARIABLE)


# Calls refused before the library is called, with the error and the argument it names.
# Without a board, a call that reached the library would end this process.
REFUSED = [
    ("read_analog", (2 ** 32 + 3,), kestrova_daq.BoardInvalidArgument, "channel"),
    ("read_analog", (-2 ** 31 - 1,), kestrova_daq.BoardInvalidArgument, "channel"),
    ("avr", (2 ** 31,), kestrova_daq.BoardInvalidArgument, "a"),
    ("on_off_all_port", (2 ** 32, 2 ** 32 + 255), kestrova_daq.BoardInvalidArgument, "port"),
    ("on_off_all_port", (0, 2 ** 32 + 255), kestrova_daq.BoardInvalidArgument, "value"),
    ("on_off_bit_portc", (0, 2 ** 64), kestrova_daq.BoardInvalidArgument, "state"),
    ("write_eeprom", (2 ** 40, 0), kestrova_daq.BoardInvalidArgument, "address"),
    ("avr", (True,), TypeError, "a"),
    ("read_bit_porta", (False,), TypeError, "bit"),
    ("read_eeprom", (1.0,), TypeError, "address"),
    ("read_all_port", ("0",), TypeError, "port"),
    ("on_off_bit_portd", (0, "1"), TypeError, "state"),
    ("on_off_bit_portb", (None, 1), TypeError, "bit"),
    ("write_eeprom", (0, 2.5), TypeError, "value"),
    ("read_analog", (10 ** 400,), kestrova_daq.BoardInvalidArgument, "channel"),
    ("write_eeprom", (0, -10 ** 400), kestrova_daq.BoardInvalidArgument, "value"),
]
try:
    import numpy
except ImportError:
    numpy = None
if numpy is not None:  # numpy 1.x lets its bools pass as the index 1 or 0
    REFUSED += [
        ("on_off_all_port", (numpy.True_, 7), TypeError, "port"),
        ("read_eeprom", (numpy.False_,), TypeError, "address"),
        ("on_off_bit_portb", (numpy.bool_(True), 1), TypeError, "bit"),
    ]


class ArgumentTest(unittest.TestCase):
    def setUp(self):
        kestrova_daq._library = None
        self.addCleanup(setattr, kestrova_daq, "_library", None)
        kestrova_daq.load_library(LIBRARY)

    def test_arguments_out_of_range_or_of_the_wrong_type_are_refused_by_name(self):
        for name, arguments, error, argument in REFUSED:
            with self.subTest(call="%s%r" % (name, arguments)):
                with self.assertRaises(error) as caught:
                    getattr(kestrova_daq, name)(*arguments)
                self.assertTrue(str(caught.exception).startswith(argument + " ") or
                                (": %s " % argument) in str(caught.exception),
                                str(caught.exception))
                builtin = ValueError if error is kestrova_daq.BoardInvalidArgument else TypeError
                self.assertIsInstance(caught.exception, builtin)


class PackageTest(unittest.TestCase):
    def test_the_version_is_the_projects(self):
        self.assertEqual(kestrova_daq.__version__, os.environ.get("KESTROVA_TEST_VERSION"))
        with open(os.path.join(HERE, "pyproject.toml"), "rb") as text:
            project = tomllib.load(text)["project"]
        self.assertEqual(project["name"], "kestrova-daq")
        self.assertEqual(project["requires-python"], ">=3.9")
        self.assertIn("version", project["dynamic"])

    @unittest.skipUnless(numpy is not None, "numpy is not installed")
    def test_importing_the_package_leaves_numpy_for_the_first_scan_block(self):
        # asyncio for the first `async for` over a scan, pandas for the first frame.
        code = ("import sys, kestrova_daq; print(sorted(sys.modules.keys() & "
                "{'numpy', 'asyncio', 'pandas', 'kestrova_daq._aio'}))")
        result = subprocess.run([sys.executable, "-B", "-c", code], capture_output=True,
                                text=True, env=dict(os.environ, PYTHONPATH=HERE))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "[]\n", ""))

    def test_every_public_name_is_typed(self):
        import inspect
        self.assertTrue(os.path.isfile(os.path.join(HERE, "kestrova_daq", "py.typed")))
        functions = [getattr(kestrova_daq, name) for name in kestrova_daq.__all__
                     if inspect.isfunction(getattr(kestrova_daq, name))]
        for cls in (kestrova_daq.Board, kestrova_daq.Scan):
            functions += [member for name, member in vars(cls).items()
                          if inspect.isfunction(member) and not name.startswith("_")]
        for function in functions:
            with self.subTest(function.__qualname__):
                signature = inspect.signature(function)
                self.assertNotEqual(signature.return_annotation, inspect.Signature.empty)
                for parameter in signature.parameters.values():
                    if parameter.name != "self":
                        self.assertNotEqual(parameter.annotation, inspect.Parameter.empty,
                                            parameter.name)


# One session on one simulated board, in order: the call, its result, and the vendor request
# (bRequest, wValue, wIndex) it sends. Channel c reads 0x10 + 0x20 * c, the ports start at 0,
# the EEPROM erased (0xff); arguments the board cannot use answer 0xff.
SESSION = [
    ("avr", (42,), 42, None),
    ("read_analog", (1,), 48, (6, 1, 0)),
    ("read_analog", (65536 + 7,), -16, (6, 7, 0)),  # only the low 16 bits reach the board
    ("read_analog", (-1,), -1, (6, 0xFFFF, 0)),
    ("on_off_all_port", (2, 0xC8), -56, (1, 2, 0xC8)),
    ("read_all_port", (2,), -56, (11, 2, 0)),
    ("on_off_bit_porta", (0, 1), 1, (2, 0, 1)),
    ("read_bit_porta", (0,), 1, (7, 0, 0)),
    ("on_off_bit_portb", (3, 1), 8, (3, 3, 1)),
    ("read_bit_portb", (3,), 1, (8, 3, 0)),
    ("read_bit_portb", (2,), 0, (8, 2, 0)),
    ("read_all_port", (1,), 8, (11, 1, 0)),
    ("on_off_bit_portc", (7, 0), 0x48, (4, 7, 0)),  # port C held 0xc8
    ("read_bit_portc", (7,), 0, (9, 7, 0)),
    ("read_bit_portc", (6,), 1, (9, 6, 0)),
    ("on_off_bit_portd", (1, 1), 2, (5, 1, 1)),
    ("on_off_bit_portd", (1, 0), 0, (5, 1, 0)),
    ("read_bit_portd", (1,), 0, (10, 1, 0)),
    ("write_eeprom", (5, 200), -56, (12, 200, 5)),
    ("read_eeprom", (5,), -56, (13, 5, 0)),
    ("read_eeprom", (6,), -1, (13, 6, 0)),
    ("read_analog", (2 ** 31 - 1,), -1, (6, 0xFFFF, 0)),  # the largest C int still passes
    ("on_off_bit_porta", (1, True), 3, (2, 1, 1)),       # a state may be a bool
]

SESSION_SCRIPT = """
import json, sys
import kestrova_daq
calls = json.loads(sys.argv[1])
print(json.dumps([getattr(kestrova_daq, name)(*arguments) for name, arguments in calls]))
"""


class SimulatedBoardTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(SIM), "set KESTROVA_SIM to kestrova-sim")
        self.assertTrue(os.path.isfile(LIBRARY), "set KESTROVA_TEST_LIBRARY to the library")
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def simulate(self, options, arguments):
        """Runs Python with the binding under kestrova-sim; returns the result and the log."""
        log = os.path.join(self.folder, "requests.log")
        environment = dict(os.environ, PYTHONPATH=HERE)
        environment[kestrova_daq.LIBRARY_VARIABLE] = LIBRARY
        result = subprocess.run([SIM, "--log", log] + options + ["--", sys.executable, "-B"]
                                + arguments, env=environment, capture_output=True, text=True)
        with open(log) as text:
            return result, text.read()

    def test_every_function_on_the_board(self):
        calls = [(name, arguments) for name, arguments, _, _ in SESSION]
        result, log = self.simulate([], ["-c", SESSION_SCRIPT, json.dumps(calls)])
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        results = json.loads(result.stdout)
        self.assertEqual(len(results), len(SESSION))
        for (name, arguments, expected, _), got in zip(SESSION, results):
            with self.subTest(call="%s%r" % (name, arguments)):
                self.assertEqual(got, expected)
        self.assertEqual(vendor_requests(log.splitlines()),
                         [request for _, _, _, request in SESSION if request is not None])
        self.assertEqual(set(name for name, _, _, _ in SESSION),
                         set(ONE_ARGUMENT + TWO_ARGUMENTS))

    def test_without_the_board_the_process_ends(self):
        code = "import kestrova_daq; kestrova_daq.read_all_port(0); print('went on')"
        result, log = self.simulate(["--boards", "0"], ["-c", code])
        self.assertEqual((result.returncode, result.stdout, result.stderr, log),
                         (1, "", NOT_FOUND_LINE, ""))


if __name__ == "__main__":
    unittest.main()
