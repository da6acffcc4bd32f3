"""Kestrova.Board (KestrovaBoard.cs) under Mono, against libKestrovaBoard.so on kestrova-sim's
boards: the calls' results and wire forms from the request log, the errors as BoardException
codes.

KESTROVA_MONO names mono, KESTROVA_BOARD_DOTNET_HOST the compiled KestrovaBoardHost.exe,
KESTROVA_SIM kestrova-sim, KESTROVA_BOARD_LIBRARY_DIR the folder of libKestrovaBoard.so.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "harness"))
from request_log import vendor_requests  # noqa: E402

MONO = os.environ.get("KESTROVA_MONO", "")
HOST = os.environ.get("KESTROVA_BOARD_DOTNET_HOST", "")
SIM = os.environ.get("KESTROVA_SIM", "")
LIBRARY_DIR = os.environ.get("KESTROVA_BOARD_LIBRARY_DIR", "")

# One session: the method and its arguments, the line the host prints, the vendor request
# (bRequest, wValue, wIndex) it sends or None.
SESSION = [
    (["SetPort", 2, 0xC8], "200", (1, 2, 0xC8)),
    (["ReadPort", 2], "200", (11, 2, 0)),
    (["SetBit", 3, 7, 1], "128", (5, 7, 1)),
    (["ReadBit", 3, 7], "1", (10, 7, 0)),
    (["ReadAnalog", 7], "240", (6, 7, 0)),
    (["WriteEeprom", 5, 200], "200", (12, 200, 5)),
    (["ReadEeprom", 5], "200", (13, 5, 0)),
    (["Request", 6, 1, 3], "48 6 1 3", (6, 1, 3)),
    (["ReadPort", 4], "error -7", None),
    (["SetBit", 0, 65536, 1], "error -7", None),
    (["SetTimeout", 0], "error -7", None),
]


class DotnetBoardTest(unittest.TestCase):
    def setUp(self):
        for name, value in (("KESTROVA_MONO", MONO), ("KESTROVA_BOARD_DOTNET_HOST", HOST),
                            ("KESTROVA_SIM", SIM), ("KESTROVA_BOARD_LIBRARY_DIR", LIBRARY_DIR)):
            self.assertTrue(os.path.exists(value), "set %s (now %r)" % (name, value))
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def host(self, options, arguments):
        """Runs the host under kestrova-sim: its output lines and the request log's lines."""
        log = os.path.join(self.folder.name, "requests.log")
        environment = dict(os.environ, LD_LIBRARY_PATH=LIBRARY_DIR)
        result = subprocess.run([SIM, "--log", log] + options + ["--", MONO, HOST] +
                                [str(argument) for argument in arguments],
                                env=environment, capture_output=True, text=True, timeout=120)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(log) as text:
            return result.stdout.splitlines(), text.read().splitlines()

    def test_every_method_sends_its_request_and_returns_the_unsigned_byte(self):
        arguments = ["-"] + [word for call, _, _ in SESSION for word in call]
        lines, log = self.host(["--others", "1"], arguments)
        self.assertEqual(lines, [line for _, line, _ in SESSION])
        self.assertEqual(vendor_requests(log), [sent for _, _, sent in SESSION if sent])

    def test_errors_and_serials(self):
        cases = [
            ("stall", ["--stall-request", "13"], ["-", "ReadEeprom", 1], ["error -5"], 1),
            ("timeout", ["--no-answer-request", "6"], ["-", "SetTimeout", 200, "ReadAnalog", 1],
             ["done", "error -4"], 1),
            ("second board", ["--boards", "2"], ["KD-0002", "ReadAnalog", 2], ["80"], 1),
            ("no board", ["--boards", "0"], ["-", "ReadAnalog", 2], ["open error -1 NotFound"], 0),
            ("no such serial", ["--boards", "2"], ["KD-0003"], ["open error -1 NotFound"], 0),
        ]
        for label, options, arguments, expected, requests in cases:
            with self.subTest(label):
                lines, log = self.host(options, arguments)
                self.assertEqual(lines, expected)
                self.assertEqual(len(vendor_requests(log)), requests)

    def test_list(self):
        lines, _ = self.host(["--boards", "2", "--board", "2:serial=B"], ["list"])
        self.assertEqual([line.rsplit("|", 1)[0] for line in lines],
                         ["16c0:05dc Kestrova USB|Kestrova32 DAQ|KD-0001",
                          "16c0:05dc Kestrova USB|Kestrova32 DAQ|B"])

    def test_details_of_an_open_board_and_the_version(self):
        listed, _ = self.host(["--boards", "2"], ["list"])
        lines, _ = self.host(["--boards", "2"], ["details", "KD-0002"])
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                               "VERSION")) as version:
            self.assertEqual(lines, [version.read().strip(), listed[1]])


if __name__ == "__main__":
    unittest.main()
