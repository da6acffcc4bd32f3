"""Every test of a build tree belongs to exactly one layer, so that `ctest -L LAYER` runs each
test in one of the six runs. Usage: check_test_layers.py CTEST BUILD-FOLDER"""

import json
import subprocess
import sys

LAYERS = {"unit", "system", "tools", "bindings", "packaging", "build"}


def unlayered(listing):
    """The tests of a `ctest --show-only=json-v1` listing, each with its layers, that have
    not exactly one."""
    wrong = []
    for test in listing["tests"]:
        labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"),
                      [])
        layers = sorted(LAYERS.intersection(labels))
        if len(layers) != 1:
            wrong.append("%s: %s" % (test["name"], ", ".join(layers) or "no layer"))
    return wrong


def main():
    ctest, build = sys.argv[1:3]
    listing = json.loads(subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build],
                                        check=True, capture_output=True, text=True).stdout)
    wrong = unlayered(listing)
    for line in wrong:
        print(line)
    print("%d tests, %d without exactly one layer of %s"
          % (len(listing["tests"]), len(wrong), " ".join(sorted(LAYERS))))
    return 1 if wrong or not listing["tests"] else 0


if __name__ == "__main__":
    sys.exit(main())
