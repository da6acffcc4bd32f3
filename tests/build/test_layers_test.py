"""check_test_layers.py on small listings of its own, shaped as `ctest --show-only=json-v1`
writes them: what passes, and each way a test can be in the wrong layer."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_test_layers  # noqa: E402

SOURCE = "/src"
BUILD = "/src/build"

# The files a listing's backtraces name, and a call chain in each: node 2 is an add_test in
# a function of tests/CMakeLists.txt, called from tests/unit/CMakeLists.txt (node 1).
FILES = ["/src/tests/system/board/CMakeLists.txt", "/src/tests/unit/CMakeLists.txt",
         "/src/tests/CMakeLists.txt", "/src/tools/CMakeLists.txt",
         "/src/bindings/python/CMakeLists.txt"]
NODES = [{"file": 0, "line": 3},
         {"file": 1, "line": 9},
         {"file": 2, "line": 20, "parent": 1},
         {"file": 3, "line": 40},
         {"file": 4, "line": 7}]


def added(name, node, *labels):
    """A test of add_test, registered by the call at NODES[node]."""
    return {"name": name, "backtrace": node,
            "properties": [{"name": "LABELS", "value": list(labels)}] if labels else []}


def discovered(name, folder, *labels):
    """A case that gtest_discover_tests found, run in the build folder of its CMakeLists.txt."""
    return {"name": name, "properties": [{"name": "LABELS", "value": list(labels)},
                                         {"name": "WORKING_DIRECTORY",
                                          "value": os.path.join(BUILD, folder)}]}


def problems(*tests):
    listing = {"backtraceGraph": {"files": FILES, "nodes": NODES}, "tests": list(tests)}
    return check_test_layers.misplaced(listing, BUILD, SOURCE)


class TestLayers(unittest.TestCase):
    def test_tests_in_the_layer_of_their_folder_pass(self):
        self.assertEqual(problems(added("board_present", 0, "system"),
                                  added("through_a_function", 2, "unit"),
                                  added("python_board", 4, "bindings"),
                                  discovered("Match.Star", "tests/unit", "unit"),
                                  discovered("Owner.Sub", "tests/unit/core", "unit")), [])

    def test_each_wrong_placement_is_named(self):
        cases = [
            ("another folder's label", added("board_present", 0, "unit"),
             "board_present: registered in tests/system/board/, labels unit instead of system"),
            ("two labels", discovered("Match.Star", "tests/unit", "unit", "tools"),
             "Match.Star: registered in tests/unit/, labels unit, tools instead of unit"),
            ("no label", added("bare", 0),
             "bare: registered in tests/system/board/, labels none instead of system"),
            ("outside tests/", added("record_simulated", 3, "tools"),
             "record_simulated: registered in tools/, outside the layers' folders tests/LAYER/"),
            ("a discovered case outside tests/", discovered("Record.Line", "tools", "tools"),
             "Record.Line: registered in tools/, outside the layers' folders tests/LAYER/"),
            ("tests/ itself is no layer", discovered("Loose.Case", "tests"),
             "Loose.Case: registered in tests/, outside the layers' folders tests/LAYER/"),
        ]
        for what, test, message in cases:
            with self.subTest(what):
                self.assertEqual(problems(test), [message])


if __name__ == "__main__":
    unittest.main()
