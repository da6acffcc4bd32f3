#!/usr/bin/env python3
"""The CPU that each format of `kestrova record` costs per scan, on the simulated board.

Usage: record_bench.py --kestrova PROGRAM --sim KESTROVA_SIM [--rate HZ] [--seconds S]
                       [--pairs N] [--startup-runs N] [--metadata-repeats N] [--formats LIST]
Writes JSON to stdout (scripts/bench.sh keeps it as record.json for bench/report.py).

Each run is `kestrova-sim -- bash -c 'kestrova record ...; times'`: the CPU time (user and
system) of the whole process tree comes from wait4 on the simulator, which waits for its
child, so that umockdev's handler in the simulator and the recorder are both in it; bash's
`times` gives the recorder's own. A run's cost per scan is its CPU less the format's start-up
(the median of --startup-runs runs of one scan: the simulator, the board's opening, the file's
and its metadata's making), over its scans. Each format runs in pairs with CSV, the two in a
random order, and CSV with itself for the noise: the ratio of a pair is format over CSV, and
the median of the pairs' ratios comes with its distribution-free 95 % interval.

The metadata: CSV and HDF5 run with the command line padded by 2000 more `--quiet` (the
command is in the metadata, so they grow by tens of kilobytes) and without, at two lengths,
in random order; the slope between the lengths is the cost per scan, the rest the cost per
file.
"""
import argparse
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

SUMMARY = re.compile(r"recorded (\d+) scans in ([\d.]+) s at [\d.]+ Hz \(asked [\d.]+ Hz\): "
                     r"(\d+) skipped, (\d+) dropped")
TIMES = re.compile(r"(\d+)m([\d.]+)s (\d+)m([\d.]+)s")
EXTENSIONS = {"csv": ".csv", "jsonl": ".jsonl", "sr": ".sr", "h5": ".h5"}
PADDING = ["--quiet"] * 2000


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def median_interval(values, confidence=0.95):
    """The distribution-free interval of the median: the order statistics k and n - k + 1, k
    the largest with P(B < k) <= (1 - confidence) / 2, B binomial(n, 1/2); the whole range
    when there are too few values for one."""
    ordered = sorted(values)
    n = len(ordered)
    tail, k = 0.0, 0
    while k < n:
        tail += math.comb(n, k) / 2 ** n
        if tail > (1 - confidence) / 2:
            break
        k += 1
    if k == 0:
        return ordered[0], ordered[-1]
    return ordered[k - 1], ordered[n - k]


def estimate(values):
    low, high = median_interval(values)
    return {"median": median(values), "low": low, "high": high, "n": len(values)}


def seconds(minutes, rest):
    return int(minutes) * 60 + float(rest)


class Runner:
    def __init__(self, kestrova, sim, rate):
        self.kestrova, self.sim, self.rate = kestrova, sim, rate
        self.folder = tempfile.mkdtemp(prefix="record-bench-")

    def close(self):
        shutil.rmtree(self.folder)

    def run(self, form, limit, padded=False):
        """One recording; its tree's and its recorder's CPU seconds, scans and more."""
        output = os.path.join(self.folder, "run" + EXTENSIONS[form])
        errors = os.path.join(self.folder, "stderr")
        times = os.path.join(self.folder, "times")
        script = '"$@" 2>"%s"; status=$?; times >"%s"; exit $status' % (errors, times)
        command = [self.sim, "--", "bash", "-c", script, "bash", self.kestrova, "record",
                   "--analog", "0", "--rate", str(self.rate), "--quiet", "-o", output] + limit
        if padded:
            command += PADDING
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        with open(errors) as text:
            err = text.read()
        with open(times) as text:
            recorder = TIMES.findall(text.read())[1]  # the shell's children: the recorder
        match = SUMMARY.search(err)
        if process.returncode != 0 or match is None:
            raise RuntimeError("%s: status %d: %s" % (" ".join(command[:12]),
                                                      process.returncode, err))
        size = sum(os.path.getsize(os.path.join(self.folder, name))
                   for name in os.listdir(self.folder) if name.startswith("run"))
        for name in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, name))
        return {"tree_cpu_s": usage.ru_utime + usage.ru_stime,
                "recorder_cpu_s": seconds(*recorder[:2]) + seconds(*recorder[2:]),
                "scans": int(match.group(1)), "seconds": float(match.group(2)),
                "skipped": int(match.group(3)), "dropped": int(match.group(4)), "bytes": size}


def available(kestrova, form):
    """False when this build lacks the format: its command line is then refused (status 2)
    before any board is looked for."""
    result = subprocess.run([kestrova, "record", "--rate", "1", "--scans", "1", "--format", form,
                             "-o", os.devnull], capture_output=True, text=True)
    return result.returncode != 2


def per_scan_us(run, startup, key):
    return (run[key] - startup[key]) / run["scans"] * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--rate", type=float, default=1000)
    parser.add_argument("--seconds", type=float, default=4)
    parser.add_argument("--pairs", type=int, default=20)
    parser.add_argument("--startup-runs", type=int, default=10)
    parser.add_argument("--metadata-repeats", type=int, default=10)
    parser.add_argument("--formats", default="jsonl,sr,h5")
    options = parser.parse_args()
    chooser = random.Random(1)
    forms = [form for form in options.formats.split(",") if available(options.kestrova, form)]
    runner = Runner(options.kestrova, options.sim, options.rate)
    try:
        result = {"rate": options.rate, "seconds": options.seconds, "pairs": options.pairs,
                  "left_out": sorted(set(options.formats.split(",")) - set(forms))}
        startups = {}
        for form in ["csv"] + forms:
            runs = [runner.run(form, ["--scans", "1"]) for _ in range(options.startup_runs)]
            startups[form] = {key: median(run[key] for run in runs)
                              for key in ("tree_cpu_s", "recorder_cpu_s")}
        result["startup"] = startups
        length = ["--duration", "%g" % options.seconds]
        formats = {}
        for form in ["csv"] + forms:
            pairs = []
            for _ in range(options.pairs):
                order = [form, "csv"] if chooser.random() < 0.5 else ["csv", form]
                done = {}
                for index, which in enumerate(order):
                    done[index if form == "csv" else which] = runner.run(which, length)
                pairs.append((done[0], done[1]) if form == "csv" else (done[form], done["csv"]))
            entry = {"runs": pairs}
            for key, name in (("tree_cpu_s", "tree"), ("recorder_cpu_s", "recorder")):
                ours = [per_scan_us(a, startups[form], key) for a, _ in pairs]
                csvs = [per_scan_us(b, startups["csv"], key) for _, b in pairs]
                entry[name + "_us"] = estimate(ours)
                entry[name + "_csv_us"] = estimate(csvs)
                entry[name + "_ratio"] = estimate([a / b for a, b in zip(ours, csvs)])
                entry[name + "_added_us"] = estimate([a - b for a, b in zip(ours, csvs)])
            entry["skipped"] = sum(a["skipped"] + b["skipped"] for a, b in pairs)
            entry["bytes_per_scan"] = median(a["bytes"] / a["scans"] for a, _ in pairs)
            formats[form] = entry
            print("record_bench: %s done" % form, file=sys.stderr)
        result["formats"] = formats
        # The metadata: the slope between two lengths per scan, the rest per file.
        short, long_ = max(options.seconds / 4, 0.1), options.seconds
        metadata = {}
        for form in [f for f in ("csv", "h5") if f == "csv" or f in forms]:
            entry = {}
            samples = {False: [], True: []}
            for _ in range(options.metadata_repeats):
                cases = [(padded, length_s) for padded in (False, True)
                         for length_s in (short, long_)]
                chooser.shuffle(cases)
                done = {case: runner.run(form, ["--duration", "%g" % case[1]], padded=case[0])
                        for case in cases}
                for padded in (False, True):
                    a, b = done[(padded, short)], done[(padded, long_)]
                    slope = (b["tree_cpu_s"] - a["tree_cpu_s"]) / (b["scans"] - a["scans"])
                    samples[padded].append({"slope_us": slope * 1e6,
                                            "file_ms": (a["tree_cpu_s"] - slope * a["scans"]) *
                                            1e3})
            for padded, name in ((False, "plain"), (True, "padded")):
                entry[name] = {key: estimate([s[key] for s in samples[padded]])
                               for key in ("slope_us", "file_ms")}
            entry["added_file_ms"] = estimate([p["file_ms"] - q["file_ms"] for p, q in
                                               zip(samples[True], samples[False])])
            entry["added_slope_us"] = estimate([p["slope_us"] - q["slope_us"] for p, q in
                                                zip(samples[True], samples[False])])
            metadata[form] = entry
        result["metadata"] = {"short_s": short, "long_s": long_, "padding": len(PADDING),
                              "formats": metadata}
        result["metadata_bytes"] = metadata_sizes(runner)
    finally:
        runner.close()
    json.dump(result, sys.stdout, indent=1)
    print()


def metadata_sizes(runner):
    """How big the metadata of a plain and a padded recording are, in bytes of JSON text."""
    sizes = {}
    for padded in (False, True):
        output = os.path.join(runner.folder, "run.csv")
        command = [runner.sim, "--", runner.kestrova, "record", "--analog", "0", "--rate",
                   str(runner.rate), "--quiet", "--scans", "1", "-o", output]
        subprocess.run(command + (PADDING if padded else []), capture_output=True, check=True)
        sizes["padded" if padded else "plain"] = os.path.getsize(output + "-metadata.json")
        for name in os.listdir(runner.folder):
            os.remove(os.path.join(runner.folder, name))
    return sizes


if __name__ == "__main__":
    main()
