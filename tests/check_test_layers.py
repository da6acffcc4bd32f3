"""Every test of a build tree is in the layer of the folder it is registered in, so that the
folders of tests/ tell what each test is and `ctest -L LAYER` runs one folder: a test
registered under tests/LAYER/ carries the one label LAYER, a binding's own test (under
bindings/) the one label bindings, and no test is registered anywhere else.

Usage: check_test_layers.py CTEST BUILD-FOLDER SOURCE-FOLDER"""

import json
import os
import subprocess
import sys


def labels_of(test):
    return next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])


def registered_in(test, files, nodes, build, source):
    """The folder of the source tree, relative to it, whose CMakeLists.txt registered the test.
    A test of add_test has a backtrace, whose outermost call is in that file (a function
    called there may be defined elsewhere); GoogleTest's discovered cases have none, and run
    in the build folder of the CMakeLists.txt that discovered them."""
    if "backtrace" in test:
        node = nodes[test["backtrace"]]
        while "parent" in node:
            node = nodes[node["parent"]]
        return os.path.relpath(os.path.dirname(files[node["file"]]), source)
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    return os.path.relpath(properties.get("WORKING_DIRECTORY", build), build)


def layer_of(folder):
    """The layer that a folder's tests belong to, or None where no test may be registered."""
    parts = folder.replace(os.sep, "/").split("/")
    if parts[0] == "tests" and len(parts) > 1:
        return parts[1]
    if parts[0] == "bindings":
        return "bindings"
    return None


def misplaced(listing, build, source):
    """The tests of a `ctest --show-only=json-v1` listing that are not in the layer of their
    folder, each with what is wrong."""
    graph = listing.get("backtraceGraph", {"files": [], "nodes": []})
    wrong = []
    for test in listing["tests"]:
        folder = registered_in(test, graph["files"], graph["nodes"], build, source)
        layer = layer_of(folder)
        labels = labels_of(test)
        if layer is None:
            wrong.append("%s: registered in %s/, outside the layers' folders tests/LAYER/"
                         % (test["name"], folder))
        elif labels != [layer]:
            wrong.append("%s: registered in %s/, labels %s instead of %s"
                         % (test["name"], folder, ", ".join(labels) or "none", layer))
    return wrong


def main():
    ctest, build, source = sys.argv[1:4]
    listing = json.loads(subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build],
                                        check=True, capture_output=True, text=True).stdout)
    wrong = misplaced(listing, os.path.abspath(build), os.path.abspath(source))
    for line in wrong:
        print(line)
    layers = sorted({label for test in listing["tests"] for label in labels_of(test)})
    print("%d tests in the layers %s, %d not in the layer of their folder"
          % (len(listing["tests"]), " ".join(layers), len(wrong)))
    return 1 if wrong or not listing["tests"] else 0


if __name__ == "__main__":
    sys.exit(main())
