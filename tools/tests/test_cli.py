"""Tests of the kestrova command line (KESTROVA_CLI names the program).

CommandLineTest runs it on this machine, where no board is attached: bad command lines are
refused before the library is reached, good ones reach it (and so end with its not-found
exit), and the help texts cover every subcommand.
"""

import os
import subprocess
import unittest

CLI = os.environ.get("KESTROVA_CLI", "")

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
    (["list", "extra"], "unknown argument 'extra'"),
    (["list", "--vid"], "--vid needs a value"),
    (["list", "--serial"], "--serial needs a value"),
    (["list", "--vid", "10000"], "not '10000'"),
    (["list", "--pid", "-1"], "not '-1'"),
    (["list", "--pid", "0xg"], "not '0xg'"),
]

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


def run(arguments):
    result = subprocess.run([CLI] + arguments, capture_output=True, text=True)
    return result.returncode, result.stdout, result.stderr


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(CLI), "set KESTROVA_CLI to the kestrova program")

    def test_bad_lines_get_one_line_and_status_2(self):
        for arguments, expected in BAD_LINES:
            with self.subTest(arguments=arguments):
                status, out, err = run(arguments)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("kestrova: "), err)
                self.assertIn(expected, err)

    def test_good_lines_reach_the_library(self):
        for arguments in GOOD_LINES:
            with self.subTest(arguments=arguments):
                silent = arguments[0] in ("avr", "read-analog")
                self.assertEqual(run(arguments), (1, "", "" if silent else NOT_FOUND_LINE))

    def test_help_lists_every_subcommand(self):
        for arguments in (["--help"], ["help"]):
            with self.subTest(arguments=arguments):
                status, out, err = run(arguments)
                self.assertEqual((status, err), (0, ""))
                usages = [line.split()[1] for line in out.splitlines()
                          if line.startswith("  kestrova ")]
                self.assertEqual(usages, ["list"] + list(OPERATIONS))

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


if __name__ == "__main__":
    unittest.main()
