"""Writes the KestrovaBoard section of docs/benchmarks.md from the runs of board_bench:

    python3 bench/board_report.py RESULTS_DIR docs/benchmarks.md

RESULTS_DIR holds board.json (Google Benchmark's JSON of the paired runs) and board-loop.json (the
eight-channel loop). The section replaces the one a previous run wrote, or is appended.
"""

import json
import os
import sys

HEADING = "## KestrovaBoard: a read on an open board"


def pairs(path):
    with open(path) as text:
        runs = json.load(text)["benchmarks"]
    return {run["name"].split("/manual_time")[0]: run for run in runs}


def microseconds(nanoseconds):
    return "%.1f µs" % (nanoseconds / 1000)


def ratio(run):
    interval = ""
    if "ratio_low" in run:
        interval = " (95%%: %.3f to %.3f, %d blocks)" % (run["ratio_low"], run["ratio_high"],
                                                       run["blocks"])
    return "%.3f%s" % (run["ratio"], interval)


def section(results):
    runs = pairs(os.path.join(results, "board.json"))
    with open(os.path.join(results, "board-loop.json")) as text:
        loop = json.load(text)
    bare, call, noise = (runs["board/read_vs_bare"], runs["board/read_vs_call"],
                         runs["board/bare_vs_itself"])
    lines = [
        HEADING,
        "",
        "`bench/board_bench.cpp` under kestrova-sim with one board: `kestrova_read_analog` on a",
        "board opened once, timed in pairs (`bench/pairs.h`) against a bare `usb_control_msg` on",
        "a libusb handle opened once, and against `read_analog` of the fourteen functions, which",
        "scan the bus, open the board and read its three strings on every call. The ratio is the",
        "median of the pairs' block ratios, first over second, with its 95% interval.",
        "",
        "| Pair | KestrovaBoard | Other | Ratio |",
        "|---|---|---|---|",
        "| read against a bare transfer (goal: within 2%%) | %s | %s | %s |" % (
            microseconds(bare["board_ns"]), microseconds(bare["bare_ns"]), ratio(bare)),
        "| read against one call of the fourteen (about 0.1 expected) | %s | %s | %s |" % (
            microseconds(call["board_ns"]), microseconds(call["call_ns"]), ratio(call)),
        "| the bare transfer against itself (the noise; 1 by construction) | %s | %s | %s |" % (
            microseconds(noise["board_ns"]), microseconds(noise["bare_ns"]), ratio(noise)),
        "",
        "Eight channels read in turn for %.0f s on one open board: %d reads, %.0f reads per"
        % (loop["seconds"], loop["reads"], loop["reads"] / loop["seconds"]),
        "second, %d errors. On the simulator each transfer is a round trip through umockdev's"
        % loop["errors"],
        "ioctl handler; a real full-speed board answers a control transfer in about 1 ms.",
        "",
    ]
    return "\n".join(lines)


def main():
    results, page = sys.argv[1], sys.argv[2]
    text = open(page).read() if os.path.exists(page) else ""
    start = text.find(HEADING)
    if start >= 0:
        end = text.find("\n## ", start + len(HEADING))
        text = text[:start] + (text[end + 1:] if end >= 0 else "")
    text = text.rstrip("\n") + "\n\n" + section(results)
    with open(page, "w") as out:
        out.write(text)


if __name__ == "__main__":
    main()
