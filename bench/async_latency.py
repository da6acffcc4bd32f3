#!/usr/bin/env python3
"""How long a scan takes from its end to the coroutine that receives it under asyncio: the
Python binding's `async for block in scan`, on the board that kestrova-sim simulates.

Usage: kestrova-sim -- python3 bench/async_latency.py [--rate HZ] [--seconds S] [--runs N]
with PYTHONPATH=bindings/python and KESTROVA_BOARD_LIBRARY=build/native/libKestrovaBoard.so.1.
Prints JSON: every run's median, 99th percentile and largest latency, and per way of
delivery the median and the range of those over the runs.

A scan's end is end_ns, on the scan's clock: CLOCK_MONOTONIC since the scan's start. The
start on CLOCK_MONOTONIC, which time.monotonic_ns() reads, comes from the scan's first clock
anchor (its UTC and its scan time, read together) and this process's own pair of
CLOCK_REALTIME and CLOCK_MONOTONIC, read as close together as it can; only that pair's
offset crosses the wall clock, once per run, so a wall clock slewed by NTP moves no figure.
The latency of a sample is the time.monotonic_ns() at which its block reached the body of
`async for`, less the start, less its end_ns. Each run scans all eight channels for
`seconds` (a limit of the scan, so that it ends by itself), once with each way of delivery:
the event loop watching the scan's descriptor (Linux), and the helper thread that the other
platforms use, both measured here on Linux. The ways take turns, run by run, after a short
scan of each that is not measured: the first block of a process imports numpy, the first
`async for` the binding's asyncio module.
"""

import argparse
import asyncio
import json
import os
import statistics
import sys
import time

import kestrova_daq
import kestrova_daq._aio

WAYS = {"descriptor": True, "helper thread": False}  # does the loop watch the descriptor?


def monotonic_minus_utc_ns(tries=1000):
    """CLOCK_MONOTONIC - CLOCK_REALTIME, from the narrowest of `tries` reads of the wall clock
    between two of the monotonic one."""
    best = None
    for _ in range(tries):
        before = time.monotonic_ns()
        utc = time.time_ns()
        after = time.monotonic_ns()
        if best is None or after - before < best[0]:
            best = (after - before, (before + after) // 2 - utc)
    return best[1]


def percentile(ordered, fraction):
    """The nearest-rank percentile of a sorted list."""
    return ordered[min(len(ordered) - 1, max(0, int(round(fraction * len(ordered))) - 1))]


async def one_run(board, rate, seconds):
    latencies = []
    blocks = 0
    cpu = time.process_time()
    with board.scan(analog=range(8), rate=rate, duration=seconds) as scan:
        offset = monotonic_minus_utc_ns()
        start = None
        async for block in scan:
            now = time.monotonic_ns()
            if start is None:  # the first anchor is taken before the first scan
                anchor = scan.anchors[0]
                start = anchor.utc_ns - anchor.scan_ns + offset
            blocks += 1
            latencies += [now - start - round(end * 1e9) for end in block.end]
        stats = scan.stats
    latencies.sort()
    return {"scans": len(latencies), "blocks": blocks, "skipped": stats.skipped,
            "dropped": stats.dropped, "ready_threshold": scan.ready_threshold,
            "median_us": percentile(latencies, 0.5) / 1e3,
            "p99_us": percentile(latencies, 0.99) / 1e3,
            "max_us": latencies[-1] / 1e3, "min_us": latencies[0] / 1e3,
            "cpu_s": time.process_time() - cpu}


def summary(runs):
    out = {}
    for key in ("median_us", "p99_us", "max_us"):
        values = [run[key] for run in runs]
        out[key] = statistics.median(values)
        out[key + "_range"] = [min(values), max(values)]
    out["scans"] = sum(run["scans"] for run in runs)
    return out


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=100.0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    load_average = os.getloadavg()
    runs = {way: [] for way in WAYS}
    with kestrova_daq.Board() as board:
        for watched in WAYS.values():
            kestrova_daq._aio.watches_descriptor = lambda watched=watched: watched
            await one_run(board, options.rate, 0.2)
        for _ in range(options.runs):
            for way, watched in WAYS.items():
                kestrova_daq._aio.watches_descriptor = lambda watched=watched: watched
                runs[way].append(await one_run(board, options.rate, options.seconds))
    numpy = kestrova_daq._scan._numpy_module() is not None
    print(json.dumps({"rate": options.rate, "seconds": options.seconds, "runs": options.runs,
                      "numpy": numpy, "python": sys.version.split()[0],
                      "load_average": load_average,
                      "ways": {way: {"runs": runs[way], **summary(runs[way])}
                               for way in WAYS}}, indent=1))


if __name__ == "__main__":
    asyncio.run(main())
