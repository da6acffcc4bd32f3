"""The .NET binding under Mono, against libKestrovaDAQ.so on kestrova-sim's boards.

KESTROVA_MONO names mono, KESTROVA_DOTNET_HOST the compiled KestrovaDaqHost.exe (the binding
and tests/KestrovaDaqHost.cs), KESTROVA_SIM kestrova-sim, KESTROVA_LIBRARY_DIR the folder of
libKestrovaDAQ.so. Each call runs on a fresh simulated board, and its wire form is read from
the simulator's request log.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "harness"))
from request_cases import request_cases  # noqa: E402
from request_log import vendor_wire_forms  # noqa: E402

MONO = os.environ.get("KESTROVA_MONO", "")
HOST = os.environ.get("KESTROVA_DOTNET_HOST", "")
SIM = os.environ.get("KESTROVA_SIM", "")
LIBRARY_DIR = os.environ.get("KESTROVA_LIBRARY_DIR", "")

NOT_FOUND_LINE = 'Could not find USB device "Kestrova32 DAQ" with vid=0x16c0 pid=0x5dc\n'

# Each C function under its .NET name, with its number of arguments.
DOTNET_NAMES = {
    "avr": ("Avr", 1), "read_analog": ("ReadAnalog", 1),
    "on_off_all_port": ("OnOffAllPort", 2),
    "on_off_bit_porta": ("OnOffBitPortA", 2), "on_off_bit_portb": ("OnOffBitPortB", 2),
    "on_off_bit_portc": ("OnOffBitPortC", 2), "on_off_bit_portd": ("OnOffBitPortD", 2),
    "read_bit_porta": ("ReadBitPortA", 1), "read_bit_portb": ("ReadBitPortB", 1),
    "read_bit_portc": ("ReadBitPortC", 1), "read_bit_portd": ("ReadBitPortD", 1),
    "read_all_port": ("ReadAllPort", 1),
    "write_eeprom": ("WriteEeprom", 2), "read_eeprom": ("ReadEeprom", 1),
}


class DotnetBindingTest(unittest.TestCase):
    def setUp(self):
        for name, value in (("KESTROVA_MONO", MONO), ("KESTROVA_DOTNET_HOST", HOST),
                            ("KESTROVA_SIM", SIM), ("KESTROVA_LIBRARY_DIR", LIBRARY_DIR)):
            self.assertTrue(os.path.exists(value), "set %s (now %r)" % (name, value))
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.runs = 0

    def call(self, method, arguments, options=()):
        """Runs one call on fresh simulated boards: status, stdout, stderr, log lines."""
        self.runs += 1
        log = os.path.join(self.folder.name, "requests-%d.log" % self.runs)
        environment = dict(os.environ, LD_LIBRARY_PATH=LIBRARY_DIR)
        result = subprocess.run(
            [SIM, "--log", log] + list(options) + ["--", MONO, HOST, method] +
            [str(argument) for argument in arguments],
            env=environment, capture_output=True, text=True, timeout=120)
        with open(log) as text:
            return result.returncode, result.stdout, result.stderr, text.read().splitlines()

    def test_each_method_imports_its_function_as_cdecl(self):
        result = subprocess.run([MONO, HOST, "--imports"], capture_output=True, text=True,
                                timeout=120)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        expected = sorted("%s KestrovaDAQ %s Cdecl %d" % (name, function, count)
                          for function, (name, count) in DOTNET_NAMES.items())
        self.assertEqual(result.stdout.splitlines(), expected)

    def test_every_function_sends_its_request_and_returns_the_reply(self):
        for label, function, a, b, bRequest, wValue, wIndex, expected in request_cases():
            with self.subTest(label):
                name, count = DOTNET_NAMES[function]
                status, out, err, log = self.call(name, [a, b][:count])
                self.assertEqual((status, out, err), (0, "%d\n" % expected, ""))
                self.assertEqual(vendor_wire_forms(log), [(0xC0, bRequest, wValue, wIndex, 4, 5000)])

    def test_presence_check_sends_nothing(self):
        status, out, err, log = self.call("Avr", [42])
        self.assertEqual((status, out, err, vendor_wire_forms(log)), (0, "42\n", "", []))
        self.assertTrue(log)  # the board was found by its strings

    def test_no_board_ends_the_process(self):
        for method, arguments, line in [("ReadEeprom", [5], NOT_FOUND_LINE),
                                        ("WriteEeprom", [5, 200], NOT_FOUND_LINE),
                                        ("Avr", [1], "")]:
            with self.subTest(method):
                status, out, err, log = self.call(method, arguments, ["--boards", "0"])
                self.assertEqual((status, out, err, log), (1, "", line, []))


if __name__ == "__main__":
    unittest.main()
