#!/usr/bin/env python3
"""Runs every system test of a build tree with its host program under valgrind memcheck.

Usage: scripts/memcheck_system_tests.py BUILD_DIR [VALGRIND_OPTION...]

Each system test is `kestrova-sim OPTIONS -- system_host ...`; valgrind goes in front of
system_host, inside the simulator, so that the real library and the real libusb are checked
while the simulator itself is not. Exits 1 if any test fails or valgrind reports an error.
"""
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile


def system_tests(build_dir):
    listing = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    for test in json.loads(listing)["tests"]:
        if test["name"].startswith("system_"):
            properties = {p["name"]: p["value"] for p in test.get("properties", [])}
            yield test["name"], test["command"], properties.get("WORKING_DIRECTORY", build_dir)


def run(name, command, directory, valgrind, logs):
    split = command.index("--") + 1
    command = command[:split] + valgrind + command[split:]
    # A request log of its own, so that ctest may run the same test of the tree meanwhile.
    if "--log" in command:
        shared = command[command.index("--log") + 1]
        own = os.path.join(logs, name + ".log")
        command = [own if argument == shared else argument for argument in command]
    result = subprocess.run(command, cwd=directory, capture_output=True, text=True, timeout=600)
    return name, result


def main():
    build_dir, valgrind = sys.argv[1], ["valgrind"] + sys.argv[2:]
    tests = list(system_tests(build_dir))
    if not tests:
        print("memcheck: no system tests in " + build_dir)
        return 1
    failed = 0
    with tempfile.TemporaryDirectory() as logs, \
            concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        jobs = [pool.submit(run, name, command, directory, valgrind, logs)
                for name, command, directory in tests]
        for job in jobs:
            name, result = job.result()
            if result.returncode == 0:
                print("memcheck " + name + ": clean")
            else:
                failed += 1
                print("memcheck " + name + ": FAILED with status " + str(result.returncode))
                print(result.stdout + result.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
