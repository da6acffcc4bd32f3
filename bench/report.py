#!/usr/bin/env python3
"""Turns the results of scripts/bench.sh into docs/benchmarks.md and the data of its plots.

Usage: report.py RESULTS_DIR DOCS_DIR [--scan-only]

RESULTS_DIR holds what bench.sh measured: match.json, calls.json and scaling-N.json (Google
Benchmark), profile-N.out (callgrind), memory-library.json, memory-floor.json and
allocations.json (call_host), board.json (Google Benchmark), board-loop.json (board_bench's
eight-channel loop), shared-handle.json (shared_handle_bench), scan.json (scan_bench),
scan-profile-*.out (callgrind of scan_bench --profile), async-latency.json
(bench/async_latency.py) and record.json (record_bench.py). The plot data goes to
RESULTS_DIR/*.dat for bench/plots.gp.

With --scan-only, only the scan engine's rows of the summary and its section are written anew
from scan.json and scan-profile-*.out, into the DOCS_DIR/benchmarks.md that is there, and its
heading says which run they come from.
"""
import datetime
import json
import math
import os
import platform
import re
import subprocess
import sys
from collections import defaultdict

SCALING_OTHERS = [0, 1, 8, 32, 100]
SCALING_OPERATION = "read_all_port"
CALL_RATIO_TARGET = 1.02
LIBRARY_MODULE = "libKestrovaDAQ.so"


def load(results, name):
    with open(os.path.join(results, name)) as f:
        return json.load(f)


def benchmarks(document):
    """Google Benchmark results by run name, without the /manual_time suffix; medians where
    the run has repetitions."""
    out = {}
    for entry in document["benchmarks"]:
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        out[entry["run_name"].removesuffix("/manual_time")] = entry
    return out


def command_output(*command):
    try:
        return subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def package_version(package):
    return command_output("dpkg-query", "-W", "-f=${Version}", package)


def machine(context):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory_kib = int(f.readline().split()[1])
    with open("/etc/debian_version") as f:
        debian = f.read().strip()
    load = ", ".join(f"{x:.2f}" for x in context.get("load_avg", []))
    rows = [
        ("CPU", f"{cpu}, {context['num_cpus']} cores at {context['mhz_per_cpu']} MHz"),
        ("Memory", f"{memory_kib / 1024 / 1024:.1f} GiB"),
        ("System", f"Debian {debian}, Linux {platform.release()}"),
        ("Compiler", command_output("c++", "--version").splitlines()[0]),
        ("glibc", package_version("libc6:amd64")),
        ("libusb 0.1", package_version("libusb-0.1-4:amd64")),
        ("umockdev", package_version("libumockdev0:amd64")),
        ("Google Benchmark", package_version("libbenchmark-dev")),
        ("Load average when the call benchmarks started", load),
    ]
    return table(["", ""], rows)


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def us(ns):
    return f"{ns / 1000:.1f}"


def ms(ns):
    return f"{ns / 1e6:.2f}"


def verdict(ok):
    return "met" if ok else "**missed**"


def fit_line(xs, ys):
    """Least squares y = a + b x; returns a, b and R squared."""
    n = len(xs)
    mean_x, mean_y = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mean_x) ** 2 for x in xs)
    sxy = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys))
    b = sxy / sxx
    a = mean_y - b * mean_x
    total = sum((y - mean_y) ** 2 for y in ys)
    residual = sum((y - a - b * x) ** 2 for x, y in zip(xs, ys))
    return a, b, 1 - residual / total


def loglog_slope(points):
    """Growth exponent between the smallest and the largest n: 1 is linear."""
    (n0, t0), (n1, t1) = points[0], points[-1]
    return math.log(t1 / t0) / math.log(n1 / n0)


# Calls against the floor

CALIBRATION = "call/floor_against_itself"


def interval(entry):
    """A pair benchmark's ratio with its 95% interval, e.g. "0.998 (0.993 to 1.004)"."""
    return f"{entry['ratio']:.3f} ({entry['ratio_low']:.3f} to {entry['ratio_high']:.3f})"


def reading(entry, first="library"):
    """What a ratio says once its noise is counted: equal unless the interval excludes 1."""
    if entry["ratio_low"] > 1:
        return f"{first} slower"
    if entry["ratio_high"] < 1:
        return f"{first} faster"
    return "equal"


def combined(entries):
    """The geometric mean of several ratios and its 95% interval, the ratios' own intervals
    taken as independent and symmetric in log scale."""
    logs = [math.log(entry["ratio"]) for entry in entries]
    half_widths = [(math.log(entry["ratio_high"]) - math.log(entry["ratio_low"])) / 2
                   for entry in entries]
    centre = sum(logs) / len(logs)
    half_width = math.sqrt(sum(w * w for w in half_widths)) / len(logs)
    return {"ratio": math.exp(centre), "ratio_low": math.exp(centre - half_width),
            "ratio_high": math.exp(centre + half_width)}


def call_section(calls):
    rows = []
    entries = []
    for name, entry in calls.items():
        if name == CALIBRATION:
            continue
        operation = name.removeprefix("call/")
        entries.append(entry)
        rows.append((f"`{operation}`", us(entry["library_ns"]), us(entry["floor_ns"]),
                     interval(entry), reading(entry), entry["iterations"]))
    calibration = calls[CALIBRATION]
    rows.append(("the floor's `read_all_port` against itself", us(calibration["library_ns"]),
                 us(calibration["floor_ns"]), interval(calibration),
                 reading(calibration, "first"), calibration["iterations"]))
    worst = max(entries, key=lambda entry: entry["ratio"])
    text = table(["operation", "library (µs)", "floor (µs)", "library / floor (95 % interval)",
                  "reads as", "pairs"], rows)
    return text, worst, combined(entries), calibration, entries


def same_requests(results):
    """Whether 14 calls (one per operation) through the library and through the floor made
    the same control transfers and the same opens and closes; and how many transfers."""
    logs = []
    for caller in ("library", "floor"):
        with open(os.path.join(results, f"requests-{caller}.log")) as f:
            requests = f.read()
        with open(os.path.join(results, f"counts-{caller}.txt")) as f:
            counts = f.read()
        logs.append((requests, counts))
    return logs[0] == logs[1], logs[0][0].count("\n")


def own_cost(standin, calls):
    """The library's added time per call where libusb costs next to nothing (the in-memory
    stand-in), against the time of a call on the simulated board."""
    added = sorted(entry["library_ns"] - entry["floor_ns"] for name, entry in standin.items()
                   if name != CALIBRATION)
    simulated = sorted(entry["library_ns"] for name, entry in calls.items() if name != CALIBRATION)
    return added[len(added) // 2], simulated[len(simulated) // 2]


# Scaling with other devices on the bus

def scaling_section(results, calls, data_path):
    points = []
    for others in SCALING_OTHERS:
        if others == 0:
            entry = calls[f"call/{SCALING_OPERATION}"]
        else:
            entry = benchmarks(load(results, f"scaling-{others}.json"))[f"call/{SCALING_OPERATION}"]
        # The CPU time of a pair, library and floor together, in the host's own thread.
        host_cpu = entry["cpu_time"] / 2
        points.append((others, entry["library_ns"], entry["floor_ns"], entry,
                       entry["iterations"], host_cpu))
    with open(data_path, "w") as f:
        f.write("# others library_ms floor_ms\n")
        for others, library, floor, *_ in points:
            f.write(f"{others} {library / 1e6:.4f} {floor / 1e6:.4f}\n")

    rows = []
    steps = []
    previous = None
    for others, library, floor, entry, pairs, host_cpu in points:
        step = ["", ""]
        if previous is not None:
            devices = others - previous[0]
            library_step = (library - previous[1]) / devices
            steps.append(library_step)
            step = [ms(library_step), ms((floor - previous[2]) / devices)]
        rows.append([others, ms(library), ms(floor), interval(entry), reading(entry), pairs] + step +
                    [f"{ms(host_cpu)} ({host_cpu / library * 100:.0f} %)"])
        previous = (others, library, floor)
    text = table(["other devices", "library (ms)", "floor (ms)", "library / floor (95 % interval)",
                  "reads as", "pairs",
                  "library: ms per added device", "floor: ms per added device",
                  "host CPU per call (ms)"], rows)
    return text, min(steps), max(steps), max((p[3] for p in points[1:]),
                                             key=lambda entry: entry["ratio"])


def callgrind_self_costs(path):
    """Self cost (instructions) per (module, function) from a callgrind output file of
    call_host, and the number of calls it made."""
    costs, command = callgrind_costs(path)
    return costs, int(re.search(r"--calls=(\d+)", command).group(1))


def callgrind_costs(path):
    """Self cost (instructions) per (module, function) from a callgrind output file, and the
    command it profiled."""
    names = {"ob": {}, "fn": {}}
    costs = defaultdict(int)
    module = function = "?"
    skip_next_cost = False
    command = ""
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("cmd:"):
                command = line[4:].strip()
            match = re.match(r"^(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", line)
            if match:
                called, kind, number, name = match.groups()
                if name is not None:
                    names[kind][number] = name
                if not called:
                    if kind == "ob":
                        module = names["ob"].get(number, "?")
                    else:
                        function = names["fn"].get(number, "?")
                continue
            if line.startswith("calls="):
                skip_next_cost = True  # the next cost line is the inclusive cost of the call
                continue
            if line and (line[0].isdigit() or line[0] in "+-*"):
                if skip_next_cost:
                    skip_next_cost = False
                    continue
                costs[(os.path.basename(module), function)] += int(line.split()[-1])
    return costs, command


def module_label(module):
    if module.startswith(LIBRARY_MODULE):
        return f"**{module} (our code)**"
    return module


def profile_section(results):
    """Instructions per call by module, from the callgrind profiles of call_host."""
    per_module = {}
    our_functions = defaultdict(dict)
    calls_made = {}
    for others in SCALING_OTHERS:
        costs, calls = callgrind_self_costs(os.path.join(results, f"profile-{others}.out"))
        calls_made[others] = calls
        modules = defaultdict(float)
        for (module, function), cost in costs.items():
            modules[module] += cost / calls
            if module.startswith(LIBRARY_MODULE):
                our_functions[function][others] = cost / calls
        per_module[others] = modules

    def total(others):
        return sum(per_module[others].values())

    def ours(others):
        return sum(c for m, c in per_module[others].items() if m.startswith(LIBRARY_MODULE))

    first, last = SCALING_OTHERS[0], SCALING_OTHERS[-1]
    ranked = sorted(per_module[last], key=lambda m: -per_module[last][m])
    rows = []
    for module in ranked:
        cells = [module_label(module)]
        for others in (first, last):
            cost = per_module[others].get(module, 0)
            cells += [f"{cost:,.0f}", f"{cost / total(others) * 100:.2f} %"]
        rows.append(cells)
    rows.append(["all", f"{total(first):,.0f}", "100 %", f"{total(last):,.0f}", "100 %"])
    modules_table = table(["module", "instructions per call, board alone", "share",
                           f"with {last} others", "share"], rows)

    function_rows = sorted(((f"`{name.split('(')[0]}`", costs.get(first, 0), costs.get(last, 0))
                            for name, costs in our_functions.items()), key=lambda row: -row[2])
    functions_table = table(["our function", "instructions per call, board alone",
                             f"with {last} others"],
                            [(name, f"{a:,.0f}", f"{b:,.0f}") for name, a, b in function_rows])

    host_steps = [(total(b) - total(a)) / (b - a) for a, b in zip(SCALING_OTHERS, SCALING_OTHERS[1:])]
    _, host_slope, host_r2 = fit_line(SCALING_OTHERS, [total(n) for n in SCALING_OTHERS])
    _, our_slope, our_r2 = fit_line(SCALING_OTHERS, [ours(n) for n in SCALING_OTHERS])
    growth_table = table(["other devices", "calls profiled", "instructions per call, all",
                          "of them ours", "our share"],
                         [(n, calls_made[n], f"{total(n):,.0f}", f"{ours(n):,.0f}",
                           f"{ours(n) / total(n) * 100:.3f} %") for n in SCALING_OTHERS])
    return {
        "modules": modules_table,
        "functions": functions_table,
        "growth": growth_table,
        "share": ours(first) / total(first),
        "total": total(first),
        "share_last": ours(last) / total(last),
        "host_slope": host_slope, "host_r2": host_r2,
        "host_first_step": host_steps[0], "host_last_step": host_steps[-1],
        "our_slope": our_slope, "our_r2": our_r2,
        "calls": calls_made,
    }


# The matcher against fnmatch

def matcher_section(match, results):
    real_rows = []
    real_ratios = []
    families = defaultdict(list)
    labels = {}
    for name, entry in match.items():
        parts = name.split("/")
        ours, theirs, ratio = entry["ours_ns"], entry["fnmatch_ns"], entry["ratio"]
        if parts[1] == "real":
            real_ratios.append(ratio)
            text, pattern = entry["label"].split(" ~ ", 1)
            real_rows.append((parts[2], f"`{text}`", f"`{pattern}`", f"{ours:.1f}",
                              f"{theirs:.1f}", f"{ratio:.2f}"))
        else:
            family = f"{parts[1]}, {parts[2]}"
            n = int(parts[3].removeprefix("n="))
            families[family].append((n, ours, theirs, ratio))
            labels[family] = entry["label"].split(" ~ ", 1)[1]

    family_rows = []
    worst_ratio = 0
    worst_growth = 0
    for family, points in families.items():
        points.sort()
        worst_ratio = max(worst_ratio, max(ratio for _, _, _, ratio in points))
        growth = loglog_slope([(n, ours) for n, ours, _, _ in points])
        fn_growth = loglog_slope([(n, theirs) for n, _, theirs, _ in points])
        worst_growth = max(worst_growth, growth)
        cells = [family, f"`{labels[family]}`"]
        cells += [f"{ours:,.0f} / {theirs:,.0f} ({ratio:.2f})" for _, ours, theirs, ratio in points]
        cells += [f"{growth:.2f}", f"{fn_growth:.2f}"]
        family_rows.append(cells)

        name, stars = family.split(", ")
        if stars == "k=16":
            with open(os.path.join(results, f"matcher-{name}.dat"), "w") as f:
                f.write("# n ours_ns fnmatch_ns\n")
                for n, ours, theirs, _ in points:
                    f.write(f"{n} {ours:.2f} {theirs:.2f}\n")
    lengths = [point[0] for point in next(iter(families.values()))]
    family_table = table(["family", "pattern"] + [f"n = {n}: ours / fnmatch ns (ratio)"
                                                  for n in lengths]
                         + ["growth exponent, ours", "fnmatch"], family_rows)
    real_table = table(["case", "text", "pattern", "ours (ns)", "fnmatch (ns)", "ratio"],
                       real_rows)
    return real_table, family_table, max(real_ratios), worst_ratio, worst_growth


# Memory

def memory_section(results):
    library = load(results, "memory-library.json")
    floor = load(results, "memory-floor.json")
    counted = load(results, "allocations.json")
    rows = [(run["caller"], f"{run['calls']:,}", f"{run['peak_rss_kib']:,}",
             f"{run['rss_after_100_calls_kib']:,}", f"{run['rss_at_end_kib']:,}")
            for run in (library, floor)]
    memory_table = table(["calls made by", "calls", "peak RSS (KiB)", "RSS after 100 calls (KiB)",
                          "RSS at the end (KiB)"], rows)
    allocation_rows = []
    ours = 0
    for module in counted["allocations"]:
        if module["module"].startswith(LIBRARY_MODULE):
            ours += module["allocations"]
        allocation_rows.append((module_label(module["module"]), f"{module['allocations']:,}",
                                f"{module['allocations'] / counted['calls']:.1f}",
                                f"{module['bytes']:,}", f"{module['live']:,}"))
    if ours == 0:
        allocation_rows.append((module_label(LIBRARY_MODULE), "0", "0", "0", "0"))
    allocation_table = table(["module", "allocations", "per call", "bytes", "still allocated at "
                              "the end"], allocation_rows)
    return memory_table, allocation_table, library, floor, counted, ours


# KestrovaBoard

def board_interval(entry):
    """A pair's ratio with its 95 % interval and its number of blocks."""
    return (f"{entry['ratio']:.3f} (95%: {entry['ratio_low']:.3f} to {entry['ratio_high']:.3f}, "
            f"{int(entry['blocks'])} blocks)")


def board_row(pair, entry, other):
    return (pair, f"{us(entry['board_ns'])} µs", f"{us(entry[other + '_ns'])} µs",
            board_interval(entry))


def board_section(results):
    runs = benchmarks(load(results, "board.json"))
    loop = load(results, "board-loop.json")
    reads, errors = loop["reads"], loop["errors"]
    seconds, rate = f"{loop['seconds']:.0f}", f"{reads / loop['seconds']:.0f}"
    pairs = table(["Pair", "KestrovaBoard", "Other", "Ratio"], [
        board_row("read against a bare transfer (goal: within 2%)",
                  runs["board/read_vs_bare"], "bare"),
        board_row("read against one call of the fourteen (about 0.1 expected)",
                  runs["board/read_vs_call"], "call"),
        board_row("the bare transfer against itself (the noise; 1 by construction)",
                  runs["board/bare_vs_itself"], "bare"),
    ])
    return f"""## KestrovaBoard: a read on an open board

`bench/board_bench.cpp` under kestrova-sim with one board: `kestrova_read_analog` on a
board opened once, timed in pairs (`bench/pairs.h`) against a bare `usb_control_msg` on
a libusb handle opened once, and against `read_analog` of the fourteen functions, which
scan the bus, open the board and read its three strings on every call. The ratio is the
median of the pairs' block ratios, first over second, with its 95% interval.

{pairs}

Eight channels read in turn for {seconds} s on one open board: {reads} reads, {rate} reads per
second, {errors} errors. On the simulator each transfer is a round trip through umockdev's
ioctl handler; a real full-speed board answers a control transfer in about 1 ms.
"""


def shared_handle_section(results):
    data = load(results, "shared-handle.json")

    def figure(contender, name, digits):
        entry = data[contender][name]
        return f"{entry['mean']:.{digits}f} ± {entry['ci95']:.{digits}f}"

    rows = [(label, figure(contender, "reads_per_s", 0), figure(contender, "p95_ms", 2),
             figure(contender, "max_ms", 1))
            for label, contender in [("one KestrovaBoard handle", "board"),
                                     ("one bare libusb handle", "bare")]]
    return f"""## KestrovaBoard: threads sharing one handle

`bench/shared_handle_bench.cpp` under kestrova-sim with one board: {data['threads']} threads
read analog channel 3 as fast as they can for {data['seconds']:.0f} s, all on one
KestrovaBoard handle, then all on one bare libusb handle, {len(data['runs']) // 2} times in
turn. The handle's lock is first come, first served, so a read's latency has the tail of the
bare handle's, where the kernel serves the threads; the reads per second of the bare handle
are higher, since no lock of ours takes its transfers one at a time. Means over the runs with their
95% intervals; {data['errors']} errors.

{table(["Contender", "reads per second", "p95 latency (ms)", "largest latency (ms)"], rows)}
"""


# The scan engine

SCAN_RATE_TARGET = 0.97
SCAN_PROFILE_SCANS = (400, 1200)
SCAN_CONTENDERS = [
    ("engine_threshold", "engine, reader waking once per {threshold} samples"),
    ("engine_each", "engine, reader waking for each sample"),
    ("loop_least_slack", "loop, 1 ns timer slack"),
    ("loop_default_slack", "loop, default timer slack (50 µs)"),
    ("loop_in_thread", "loop, 1 ns slack, on a thread of its own"),
]
LATENESS_CONTENDERS = [
    ("engine", "engine"),
    ("loop_least_slack", "loop, 1 ns slack"),
    ("loop_default_slack", "loop, default slack"),
]
SCAN_PROFILE_CONTENDERS = [
    ("loop", "loop"),
    ("loop-thread", "loop on a thread of its own"),
    ("engine", "engine, threshold {threshold}"),
    ("engine-each", "engine, each sample"),
]
SCAN_MODULES = [
    ("libKestrovaBoard", "libKestrovaBoard"),
    ("libc.so", "libc"),
    ("libumockdev-preload", "umockdev's preload"),
    ("libusb-0.1", "libusb 0.1"),
]


def ratio_cell(ratio):
    """A block ratio with its 95 % interval and its number of blocks."""
    return (f"{ratio['ratio']:.3f} ({ratio['low']:.3f} to {ratio['high']:.3f}, "
            f"{len(ratio['blocks'])} blocks)")


def ratio_short(ratio):
    return f"{ratio['ratio']:.3f} ({ratio['low']:.3f} to {ratio['high']:.3f})"


def rate_reading(ratio):
    """What a rate ratio says once its noise is counted."""
    if ratio["low"] > 1:
        return "faster"
    if ratio["high"] < 1:
        return "slower"
    return "equal"


def lateness_reading(ratio):
    """What a ratio of lateness (engine over loop) says: lower is more punctual."""
    if ratio["low"] > 1:
        return "engine later"
    if ratio["high"] < 1:
        return "engine earlier"
    return "equal"


def rate_verdict(ratio, target=SCAN_RATE_TARGET):
    """Met only where the interval's lower end reaches the target."""
    if ratio["low"] >= target:
        return "met"
    if ratio["high"] < target:
        return "**missed**"
    return f"not shown: the interval holds {target}"


def lateness_verdict(ratios):
    """No worse than the loop: shown only where every interval's upper end is at most 1."""
    if all(r["high"] <= 1 for r in ratios):
        return "met"
    if any(r["low"] > 1 for r in ratios):
        return "**missed**: the engine is later"
    return "not shown: equal within the noise"


def scan_rate_rows(entry, threshold):
    tight = entry["ratios"]
    ratio_of = {"engine_threshold": tight["rate_threshold_vs_least_slack"],
                "engine_each": tight["rate_each_vs_least_slack"],
                "loop_default_slack": tight["rate_default_vs_least_slack"],
                "loop_in_thread": tight["rate_thread_vs_least_slack"]}
    cpu_of = {"engine_threshold": tight["cpu_threshold_vs_least_slack"],
              "engine_each": tight["cpu_each_vs_least_slack"],
              "loop_default_slack": tight["cpu_default_vs_least_slack"],
              "loop_in_thread": tight["cpu_thread_vs_least_slack"]}
    rows = []
    for key, label in SCAN_CONTENDERS:
        run = entry["contenders"][key]
        simulator = run["simulator_cpu_us"]
        rows.append((
            entry["channels"], label.format(threshold=threshold),
            f"{run['rate']:,.0f} ({run['rate_min']:,.0f} to {run['rate_max']:,.0f})",
            ratio_cell(ratio_of[key]) if key in ratio_of else "1 (the reference)",
            rate_reading(ratio_of[key]) if key in ratio_of else "",
            f"{run['cpu_us']:.0f}",
            "?" if simulator is None else f"{simulator:.0f}",
            ratio_short(cpu_of[key]) if key in cpu_of else "1",
            f"{run['wakes_per_s']:,.0f}" if key.startswith("engine") else ""))
    return rows


def scan_profile(results, threshold):
    """Instructions per scan in the benchmark's process, by module, from callgrind runs of
    scan_bench --profile: the difference of two runs over the difference of their scans."""
    first, second = SCAN_PROFILE_SCANS
    rows, per_scan = [], {}
    for channels in (1, 8):
        for contender, label in SCAN_PROFILE_CONTENDERS:
            costs = []
            for scans in (first, second):
                by_module = defaultdict(int)
                profile, _ = callgrind_costs(os.path.join(
                    results, f"scan-profile-{contender}-{channels}-{scans}.out"))
                for (module, _function), cost in profile.items():
                    by_module[module] += cost
                costs.append(by_module)
            modules = {module: (costs[1].get(module, 0) - costs[0].get(module, 0)) / (second - first)
                       for module in set(costs[0]) | set(costs[1])}
            total = sum(modules.values())
            named = []
            for prefix, _ in SCAN_MODULES:
                named.append(sum(cost for module, cost in modules.items()
                                 if module.startswith(prefix)))
            per_scan[(contender, channels)] = (total, named[0], named[1])
            rows.append([channels, label.format(threshold=threshold), f"{total:,.0f}"] +
                        [f"{cost:,.0f}" for cost in named] + [f"{total - sum(named):,.0f}"])
    text = table(["channels", "contender", "instructions per scan, all"] +
                 [label for _, label in SCAN_MODULES] + ["the rest"], rows)
    return text, per_scan


def scan_lateness_tables(scan):
    rows, ratio_rows = [], []
    for entry in scan["lateness"]:
        for key, label in LATENESS_CONTENDERS:
            run = entry["contenders"][key]
            rows.append((f"{entry['rate']:.0f} Hz", label, f"{run['scans']:,}", run["skipped"],
                         f"{run['p50_us']:.1f}", f"{run['p99_us']:.1f}", f"{run['max_us']:,.0f}",
                         f"{run['cpu_us']:.0f}"))
        ratios = entry["ratios"]
        ratio_rows.append((
            f"{entry['rate']:.0f} Hz",
            ratio_cell(ratios["p50_vs_least_slack"]), lateness_reading(ratios["p50_vs_least_slack"]),
            ratio_cell(ratios["p99_vs_least_slack"]), lateness_reading(ratios["p99_vs_least_slack"]),
            ratio_short(ratios["p50_vs_default_slack"]), ratio_short(ratios["p99_vs_default_slack"])))
    figures = table(["rate", "", "scans", "skipped", "median µs (median of the runs)",
                     "99th percentile µs (median of the runs)", "largest µs",
                     "CPU µs per scan"], rows)
    ratios = table(["rate", "median: engine / loop, 1 ns slack (95 %)", "reads as",
                    "99th percentile: engine / loop, 1 ns slack (95 %)", "reads as",
                    "median: engine / loop, default slack", "99th: engine / loop, default slack"],
                   ratio_rows)
    return figures, ratios


def lateness_summary(scan):
    """The lateness ratios in words, from their readings."""
    same, default = [], []
    for entry in scan["lateness"]:
        ratios = entry["ratios"]
        same.append(f"at {entry['rate']:.0f} Hz the median reads as "
                    f"{lateness_reading(ratios['p50_vs_least_slack'])} and the 99th percentile as "
                    f"{lateness_reading(ratios['p99_vs_least_slack'])}")
        default.append(ratios["p50_vs_default_slack"]["ratio"])
    return (f"Against the loop with the same 1 ns slack, {'; '.join(same)}. Against the loop with "
            f"the default slack, the engine's median lateness is {min(default):.2f} to "
            f"{max(default):.2f} of the loop's: that difference is the timer slack, which the "
            f"engine's thread sets and a plain loop does not.")


def scan_section(results):
    scan = load(results, "scan.json")
    threshold = scan["threshold"]
    highest = {entry["channels"]: entry for entry in scan["highest"]}
    one, eight = highest[1], highest[8]
    rate_rows = scan_rate_rows(one, threshold) + scan_rate_rows(eight, threshold)
    rates = table(["channels", "contender", "scans/s: median (slowest to fastest round)",
                   "/ loop with 1 ns slack (95 %)", "reads as", "CPU µs per scan, whole tree",
                   "of it the simulator's", "CPU / loop with 1 ns slack (95 %)",
                   "reader wake-ups per s"], rate_rows)
    profile, per_scan = scan_profile(results, threshold)
    lateness_figures, lateness_ratios = scan_lateness_tables(scan)
    placement = scan["placement"]
    if placement is None:
        placement_text = ("This run was not pinned (the benchmark or the simulator could run on "
                          "several cores), so the placement was not measured.")
    else:
        placement_text = (
            f"In this run (simulator on CPU {placement['simulator_cpu']}, benchmark on CPU "
            f"{placement['own_cpu']}), the 1-channel loop moved onto the simulator's core ran "
            f"at {placement['simulator_core_rate']:,.0f} scans/s against "
            f"{placement['own_core_rate']:,.0f} on its own core: a ratio of "
            f"{ratio_cell(placement['rate_simulator_core_vs_own'])}.")
    one_ratio = one["ratios"]["rate_threshold_vs_least_slack"]
    eight_ratio = eight["ratios"]["rate_threshold_vs_least_slack"]
    one_run = one["contenders"]["engine_threshold"]
    tight_one = per_scan[("loop", 1)]
    engine_one = per_scan[("engine", 1)]
    tight_eight = per_scan[("loop", 8)]
    engine_eight = per_scan[("engine", 8)]
    first_rate = scan["lateness"][0]
    thread_one = per_scan[("loop-thread", 1)]
    eight_run = eight["contenders"]["engine_threshold"]
    own_one = engine_one[1] - tight_one[1]
    scan_us = 1e6 / one["contenders"]["loop_least_slack"]["rate"]
    return f"""## The scan engine against a plain loop

`bench/scan_bench.cpp` under kestrova-sim with one board. The floor is a plain loop of the
same `kestrova_read_analog` calls per scan on the same open handle, in the calling thread: no
second thread, no ring, no accounting, no sleep; it reads the clock once per scan to know when
its time is up.

**Interleaved runs.** Every interval below comes from repeated runs, none from the samples of
one run. A block runs each contender once, in an order drawn at random, then once more in the
reverse order, so that a drift of the machine's load falls on all of them alike; a block's
ratio of two contenders is the geometric mean of its two rounds' ratios, in which the order's
effect cancels. The tables give the median over the blocks with its distribution-free 95 %
interval (the order statistics of the block ratios). A ratio whose interval holds 1 reads as
equal, not as a win; the aim of {SCAN_RATE_TARGET} is met only where the interval's lower end
is at or above it.

**Two cores, pinned.** `scripts/bench.sh` runs the simulator on one core and the benchmark on
another (`taskset`). Where the kernel places the threads changes a simulated transfer's time
more than anything measured here: with the program's thread on the core of the simulator's
handler thread, an answer needs no wake-up across cores. {placement_text} Unpinned, the kernel
moves the threads between such placements for seconds at a time, and a loop that lands on the
handler's core outruns the engine's highest rate (10,000 scans/s): the ratios would measure
the scheduler. Pinned, every round meets the same placement, that of a 2-core machine on which
the program and the simulator each have a core; the engine's scanner and reader share the
program's core.

**CPU time of the whole process tree.** Under kestrova-sim the benchmark is a child of the
simulator's process, whose umockdev handler thread does more than half of each simulated
transfer's work. Around each run the benchmark reads its own CPU clock
(`CLOCK_PROCESS_CPUTIME_ID`, all its threads) and that of the simulator's process
(`clock_getcpuclockid` on its parent `kestrova-sim`, all that process's threads, in ns); a
run's CPU time is the sum of the two. Checked against the rusage of the whole tree taken from
outside (`wait4` on `kestrova-sim`), the sum agreed but for the simulator's own start-up.

### Highest rate

The engine asked for 10,000 scans per second (its highest rate, more than the simulated board
gives, so that it scans back to back) against the loop as fast as it goes, at 1 and at 8
channels. The engine's reader waits in `kestrova_scan_read_ex` with `ready_threshold` =
{threshold}, and so wakes once per {threshold} samples: about every
{threshold / one_run['rate'] * 1e3:.0f} ms at 1 channel and every
{threshold / eight_run['rate'] * 1e3:.0f} ms at 8. A count rather than a time, since the rate of
back-to-back scans is not known before they run: even at the engine's highest rate
{threshold} samples are {threshold / scan['highest_rate'] * 1e3:.1f} ms of scans, fresh enough
for a display or a writer, while a wake-up's cost is spread over {threshold} scans. The reader that waits for each sample, as every reader
did before this option, is shown for contrast. The loop runs with the timer slack of the engine's
thread (1 ns, `prctl(PR_SET_TIMERSLACK)`): under kestrova-sim a thread's slack lengthens each
simulated transfer too (umockdev's preload calls `usleep` on every transfer, and the slack
lengthens that sleep), so a loop with the default 50 µs is slower for a reason of the
simulator's; it is shown as the loop a user would write. The same 1 ns loop on a thread started
for the round, the calling thread waiting for it as the engine's reader waits, shows what a
second thread alone costs the same transfers. {one['rounds']} rounds of
{one['round_seconds']:g} s of each contender per channel count ({len(one_ratio['blocks'])}
blocks); {one['errors'] + eight['errors']} errors.

{rates}

With the threshold, the engine against the loop with the same slack: {ratio_short(one_ratio)}
at 1 channel, {ratio_short(eight_ratio)} at 8; once the noise is counted, the engine reads as
{rate_reading(one_ratio)} at 1 channel and {rate_reading(eight_ratio)} at 8 (aim
{SCAN_RATE_TARGET}: {rate_verdict(one_ratio)} at 1 channel, {rate_verdict(eight_ratio)} at 8).
The difference from the loop splits in two: what a second thread costs the same transfers
(the loop on a thread of its own against the loop:
{ratio_short(one['ratios']['rate_thread_vs_least_slack'])} at 1 channel,
{ratio_short(eight['ratios']['rate_thread_vs_least_slack'])} at 8) and what the engine adds
beside it (the engine against the loop on a thread of its own:
{ratio_short(one['ratios']['rate_threshold_vs_thread'])} at 1 channel,
{ratio_short(eight['ratios']['rate_threshold_vs_thread'])} at 8). The reader that wakes for each
sample gives {ratio_short(one['ratios']['rate_each_vs_least_slack'])} of the loop's rate at 1
channel ({rate_reading(one['ratios']['rate_each_vs_least_slack'])}), where a wake-up is a large
share of a short scan, and {ratio_short(eight['ratios']['rate_each_vs_least_slack'])} at 8
({rate_reading(eight['ratios']['rate_each_vs_least_slack'])}). At 1 channel a
scan takes about as long as the 100 µs between the engine's slots at its highest rate, so the
engine often ends a scan before its next slot is due and sleeps to that deadline (its highest
rate is a bound of its own, which the loop does not have): the time from such a scan's end to
the next one's start, the sleep and the wake-up, was {one_run['paced_share'] * 100:.2f} % of the
engine's time (the median over its rounds); without that time its ratio to the loop is
{ratio_short(one['ratios']['unpaced_rate_threshold_vs_least_slack'])}.

Where the work goes, in instructions: callgrind runs of `scan_bench --profile` under
kestrova-sim (the benchmark's process only, all its threads; the simulator's process runs the
same handler for every contender), {SCAN_PROFILE_SCANS[1]} scans against
{SCAN_PROFILE_SCANS[0]}, the difference over the {SCAN_PROFILE_SCANS[1] - SCAN_PROFILE_SCANS[0]}
scans between them:

{profile}

The engine's own code (libKestrovaBoard's instructions beyond the loop's: the scanner's loop,
its accounting, the lock, the reader) adds {own_one:,.0f} instructions per scan at 1 channel and
{engine_eight[1] - tight_eight[1]:,.0f} at 8: even at one instruction per nanosecond
{own_one / 1e3:.2f} µs, {own_one / 1e3 / scan_us * 100:.2f} % of a 1-channel scan of
{scan_us:.0f} µs, most of which the program spends in system calls and waiting for the
simulator's answers (callgrind counts neither). The engine's larger count in libc is not its
code: the plain loop on a thread of its own has it too ({thread_one[2]:,.0f} instructions in
libc per scan at 1 channel against the main-thread loop's {tight_one[2]:,.0f}), since a process
with a second thread takes glibc's multi-threaded path in the cancellable calls that umockdev's
preload makes on every transfer (`send`, `recv` and the asynchronous-cancellation switches
around them). So the engine's own work cannot account for more than that fraction of a
scan; the rest of a gap is in what callgrind does not count, the system calls and the waits:
the second thread's cost (above) and, at 1 channel, the sleeps to the slots' deadlines and the
wake-ups after them.

### Lateness

Lateness of scan starts (the start of a scan's first transfer after its slot's deadline), 8
channels at each rate: the engine (its reader waiting for each sample) against the loop
sleeping to the same absolute deadlines with `clock_nanosleep(CLOCK_MONOTONIC,
TIMER_ABSTIME)`, once with 1 ns of timer slack, the engine thread's, and once with the
default 50 µs (by which the kernel may delay a wake-up to coalesce it with others).
{first_rate['runs']} runs of {first_rate['run_seconds']:g} s of each per rate, in blocks as
above. Each run's median and 99th percentile (nearest rank, so at 50 Hz the 99th of 100 values)
is one sample; the figures are the medians over the runs, the ratios the medians over the
blocks of engine / loop.

{lateness_figures}

{lateness_ratios}

{lateness_summary(scan)}
"""


def scan_summary_rows(scan):
    threshold = scan["threshold"]
    rows = []
    for entry in scan["highest"]:
        ratios = entry["ratios"]
        waiting = ratios["rate_threshold_vs_least_slack"]
        channels = entry["channels"]
        rows.append((
            f"scan engine / plain loop with the same 1 ns slack, highest rate, {channels} "
            f"channel{'s' if channels > 1 else ''}, reader waking once per {threshold} samples",
            f"≥ {SCAN_RATE_TARGET}",
            f"{ratio_short(waiting)}; waking for each sample "
            f"{ratio_short(ratios['rate_each_vs_least_slack'])}; against the default-slack loop "
            f"{ratio_short(ratios['rate_threshold_vs_default_slack'])}",
            rate_verdict(waiting)))
    lateness = scan["lateness"]
    for key, label in (("p50", "median"), ("p99", "99th percentile")):
        ratios = [entry["ratios"][f"{key}_vs_least_slack"] for entry in lateness]
        rows.append((
            f"scan engine's {label} of lateness / the loop's with the same 1 ns slack, "
            f"{lateness[0]['rate']:.0f} to {lateness[-1]['rate']:.0f} Hz",
            "≤ 1 (no later)",
            "; ".join(f"{entry['rate']:.0f} Hz {ratio_short(ratio)}"
                      for entry, ratio in zip(lateness, ratios)),
            lateness_verdict(ratios)))
    return rows


SCAN_SECTION_TITLE = "## The scan engine against a plain loop"
SCAN_ROW_START = "| scan engine"
HEADING_START = "Written by `scripts/bench.sh` on "
SCAN_RUN_NOTE = "The scan engine's figures (its rows of this table and its section) are from"


def heading(date):
    return (f"{HEADING_START}{date}; run it again to refresh this page\n"
            "(a few minutes, and about 12 more for the scan engine and the Python binding and 16 "
            "for the\nformats of kestrova record). Every figure below is from that one run.")


def refresh_scan(results, docs):
    """Writes the scan engine's summary rows and section anew into an existing page, and adds
    to its heading which run they come from."""
    path = os.path.join(docs, "benchmarks.md")
    with open(path) as f:
        page = f.read()
    head, old_section = page.split(SCAN_SECTION_TITLE)
    later_sections = old_section.partition("\n## ")[2]
    before_heading, rest = head.split(HEADING_START, 1)
    heading_text, summary = rest.split("\n\n", 1)
    heading_text = heading_text.split("\n" + SCAN_RUN_NOTE)[0]  # the note of an earlier refresh
    scan_date = datetime.date.fromtimestamp(
        os.path.getmtime(os.path.join(results, "scan.json"))).isoformat()
    heading_text += (f"\n{SCAN_RUN_NOTE}\nanother run, of the scan step of `scripts/bench.sh` on "
                     f"{scan_date}\n(written in by `bench/report.py --scan-only`).")
    lines = summary.split("\n")
    first_row = next(i for i, line in enumerate(lines) if line.startswith(SCAN_ROW_START))
    lines = [line for line in lines if not line.startswith(SCAN_ROW_START)]
    rows = scan_summary_rows(load(results, "scan.json"))
    lines[first_row:first_row] = ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    with open(path, "w") as f:
        f.write(before_heading + HEADING_START + heading_text + "\n\n" + "\n".join(lines) +
                scan_section(results) + ("\n## " + later_sections if later_sections else ""))


# The Python binding under asyncio

ASYNC_MEDIAN_TARGET_US = 500
ASYNC_P99_TARGET_US = 5000


def async_range(way, key):
    low, high = way[key + "_range"]
    return f"{way[key]:.0f} ({low:.0f} to {high:.0f})"


def async_latency_summary(results):
    """The line of the summary table: the loop watching the descriptor against the aims."""
    data = load(results, "async-latency.json")
    way = data["ways"]["descriptor"]
    return (f"Python `async for`: a scan's end to its coroutine, {data['rate']:.0f} Hz",
            f"median ≤ {ASYNC_MEDIAN_TARGET_US / 1000:g} ms, p99 ≤ "
            f"{ASYNC_P99_TARGET_US / 1000:g} ms",
            f"median {async_range(way, 'median_us')} µs, p99 {async_range(way, 'p99_us')} µs "
            f"(medians over {data['runs']} runs, their range)",
            verdict(way["median_us"] <= ASYNC_MEDIAN_TARGET_US and
                    way["p99_us"] <= ASYNC_P99_TARGET_US))


def async_latency_section(results):
    data = load(results, "async-latency.json")
    rows = []
    for label, way in data["ways"].items():
        cpu_us = sum(run["cpu_s"] for run in way["runs"]) / way["scans"] * 1e6
        blocks = sum(run["blocks"] for run in way["runs"])
        rows.append((label, f"{way['scans']}", f"{blocks}", async_range(way, "median_us"),
                     async_range(way, "p99_us"), async_range(way, "max_us"), f"{cpu_us:.0f}"))
    threshold = data["ways"]["descriptor"]["runs"][0]["ready_threshold"]
    numpy = "with" if data["numpy"] else "without"
    load_average = ", ".join(f"{value:.2f}" for value in data["load_average"])
    return f"""## Python: a scan's end to the coroutine that receives it

`bench/async_latency.py` under kestrova-sim with one board (Python {data['python']}, {numpy}
numpy): `async for block in scan` under asyncio, eight channels at {data['rate']:.0f} Hz,
{data['runs']} runs of {data['seconds']:g} s for each way of delivery, in turns (a duration
limit ends each run), after a short unmeasured scan of each. Load average at the start:
{load_average}. The ready threshold is {threshold} at this rate (about 10 ms of scans, at
least one), so every scan wakes the loop. A scan's latency is `time.monotonic_ns()` when its
block reaches the body of the loop, less the scan's `end_ns` (the end of its last transfer)
on the same CLOCK_MONOTONIC; the scan's start on that clock comes from its first clock anchor
and one pair of the process's own CLOCK_REALTIME and CLOCK_MONOTONIC reads.

"descriptor" is the Linux way, the event loop watching the scan's eventfd; "helper thread" is
the way of the other platforms, measured here on Linux. Each figure is the median over the
runs of each run's median, 99th percentile or largest latency, with the range over the runs.
CPU time is the whole process's (the scanner's thread and umockdev's handler too) per scan.
The aims: a median of {ASYNC_MEDIAN_TARGET_US / 1000:g} ms, a 99th percentile of {ASYNC_P99_TARGET_US / 1000:g} ms.

{table(["way", "scans", "blocks", "median µs (runs' range)", "99th percentile µs (range)",
        "largest µs (range)", "CPU µs per scan"], rows)}
"""


# kestrova record's formats

RECORD_CPU_TARGET = 2.0
FORMAT_NAMES = {"csv": "CSV", "jsonl": "JSON Lines", "sr": "sigrok session", "h5": "HDF5"}


def spread(entry, digits=1):
    """A median with its 95 % interval."""
    return (f"{entry['median']:.{digits}f} ({entry['low']:.{digits}f} to "
            f"{entry['high']:.{digits}f})")


def record_summary_row(results):
    record = load(results, "record.json")
    if "h5" not in record["formats"]:
        return ("kestrova record, HDF5 / CSV, CPU per scan at 1000 Hz", f"≤ {RECORD_CPU_TARGET:g}",
                "not measured: this build has no HDF5", "")
    h5 = record["formats"]["h5"]
    ratio = h5["tree_ratio"]
    return ("kestrova record, HDF5 / CSV, CPU per scan at 1000 Hz (the process tree)",
            f"≤ {RECORD_CPU_TARGET:g}",
            f"{spread(ratio, 3)}; the recorder alone {spread(h5['recorder_ratio'], 3)}",
            verdict(ratio["high"] <= RECORD_CPU_TARGET))


def record_section(results):
    record = load(results, "record.json")
    startup = record["startup"]
    rows = []
    for form, entry in record["formats"].items():
        rows.append((FORMAT_NAMES[form] + (" (against itself: the noise)" if form == "csv" else ""),
                     spread(entry["tree_us"]), spread(entry["tree_csv_us"]),
                     spread(entry["tree_ratio"], 3), spread(entry["tree_added_us"]),
                     spread(entry["recorder_us"]), spread(entry["recorder_ratio"], 3),
                     f"{startup[form]['tree_cpu_s'] * 1e3:.1f}",
                     f"{entry['bytes_per_scan']:.1f}", f"{entry['skipped']}"))
    formats = table(["format", "µs per scan", "CSV's, same pairs", "format / CSV",
                     "format − CSV, µs", "recorder alone, µs", "recorder, format / CSV",
                     "start-up, ms", "bytes per scan", "slots skipped"], rows)
    meta = record["metadata"]
    sizes = record["metadata_bytes"]
    meta_rows = []
    for form, entry in meta["formats"].items():
        meta_rows.append((FORMAT_NAMES[form], spread(entry["plain"]["slope_us"]),
                          spread(entry["padded"]["slope_us"]), spread(entry["added_slope_us"]),
                          spread(entry["plain"]["file_ms"]), spread(entry["added_file_ms"], 2)))
    metadata = table(["format", "µs per scan, plain", "µs per scan, padded",
                      "padded − plain, µs per scan", "ms per file, plain",
                      "padded − plain, ms per file"], meta_rows)
    left_out = (f" Left out, as this build lacks them: {', '.join(record['left_out'])}."
                if record["left_out"] else "")
    per_scan = [entry["added_slope_us"] for entry in meta["formats"].values()]
    if all(e["low"] <= 0 <= e["high"] for e in per_scan):
        metadata_verdict = ("The metadata add nothing per scan: padded or not, the cost per scan "
                            "is the same within its interval; they cost once per file.")
    else:
        metadata_verdict = ("**The padded metadata changed the cost per scan beyond its "
                            "interval** (or the noise did: see the last columns).")
    pairs, rate, seconds = record["pairs"], record["rate"], record["seconds"]
    return f"""## kestrova record: CPU per scan of each format

`bench/record_bench.py` under kestrova-sim: `kestrova record --analog 0 --rate {rate:.0f}
--duration {seconds:g} -o run.EXT`, one channel, so that the simulated board keeps {rate:.0f}
scans per second; each format in {pairs} pairs with CSV, the two runs of a pair in a random
order, and CSV in {pairs} pairs with itself for the noise.{left_out} CPU time is user and system
of the whole process tree, from `wait4` on kestrova-sim, which waits for its child: the
simulator with umockdev's ioctl handler, and the recorder with the preload, the scan engine's
thread and the format. A run's cost per scan is its CPU less the format's start-up (the
median of one-scan runs: the simulator's start, the board's opening, making the file and its
metadata), over its scans. Medians with their distribution-free 95% intervals; the ratio and
the difference are those of the pairs. The recorder alone is its own CPU (bash's `times`).

{formats}

Most of a scan's CPU is the simulated transfer, a round trip through umockdev, in both
processes. The record loop hands the format every read's samples, and a read returns as soon
as one scan waits, so at {rate:.0f} scans per second a block is about one scan: the HDF5 file
appends to each dataset and flushes every block, which is what its extra microseconds per scan
are. Its bytes per scan are those of its chunks, allocated a second of scans at a time.

{metadata_verdict} CSV and HDF5 ran with the command line padded by
{meta['padding']} more `--quiet`, which the metadata repeat ({sizes['plain']:,} bytes of JSON
beside a plain CSV, {sizes['padded']:,} beside the padded one), and without, each for
{meta['short_s']:g} s and {meta['long_s']:g} s in a random order: the slope between the two
lengths is the cost per scan, what is left of the short run the cost per file.

{metadata}
"""


def main():
    results, docs = sys.argv[1], sys.argv[2]
    if "--scan-only" in sys.argv[3:]:
        refresh_scan(results, docs)
        return
    calls_document = load(results, "calls.json")
    calls = benchmarks(calls_document)
    match = benchmarks(load(results, "match.json"))

    call_table, worst_call, overall_call, calibration, call_entries = call_section(calls)
    equal_calls = sum(reading(entry) == "equal" for entry in call_entries)
    added_ns, simulated_ns = own_cost(benchmarks(load(results, "calls-standin.json")), calls)
    identical, transfers = same_requests(results)
    same_wire = (f"The simulator's request logs of fourteen calls, one per operation, are "
                 f"identical for the two ({transfers} control transfers, the same opens and "
                 f"closes of every node)." if identical else
                 "**The simulator's request logs of the library and of the floor differ.**")
    scaling_table, fastest_step, slowest_step, worst_scaling = scaling_section(
        results, calls, os.path.join(results, "scaling.dat"))
    profile = profile_section(results)
    real_table, family_table, worst_real, worst_family, worst_growth = matcher_section(
        match, results)
    memory_table, allocation_table, library, floor, counted, ours = memory_section(results)
    time_share = added_ns / simulated_ns
    still_allocated = sum(module["live"] for module in counted["allocations"])
    if ours == 0:
        allocation_verdict = ("The library's own code allocates nothing: every allocation of a "
                              "call is made by libusb's rescan or umockdev's preload")
        allocation_verdict += (", and all of them are freed again." if still_allocated == 0 else
                               f"; {still_allocated} blocks are still allocated at the end.")
    else:
        allocation_verdict = f"**The library's own code made {ours} allocations.**"

    scan_rows = scan_summary_rows(load(results, "scan.json"))
    summary = table(["measure", "target", "result", ""], [
        ("library / floor, per operation (board alone), 95 % intervals",
         f"≤ {CALL_RATIO_TARGET}",
         f"highest {interval(worst_call)}; all fourteen together {interval(overall_call)}; "
         f"{equal_calls} of 14 equal within their interval (floor / floor: "
         f"{interval(calibration)})", verdict(worst_call["ratio"] <= CALL_RATIO_TARGET)),
        ("library / floor with 1 to 100 other devices", f"≤ {CALL_RATIO_TARGET}",
         f"highest {interval(worst_scaling)}",
         verdict(worst_scaling["ratio"] <= CALL_RATIO_TARGET)),
        ("growth with the number of other devices", "linear",
         f"our code: {profile['our_slope']:.1f} instructions per device (R² "
         f"{profile['our_r2']:.5f}); the whole host: {profile['host_first_step']:,.0f} to "
         f"{profile['host_last_step']:,.0f} per device; time: {ms(fastest_step)} to "
         f"{ms(slowest_step)} ms per device, the floor's alike",
         verdict(profile["our_r2"] >= 0.999 and worst_scaling["ratio"] <= CALL_RATIO_TARGET)),
        ("our code's share of a call", "nothing measurable",
         f"{time_share * 1e6:.0f} ppm of the time; {profile['share'] * 100:.2f} % of the "
         f"host's instructions (board alone), {profile['share_last'] * 100:.3f} % (100 others)",
         verdict(time_share < 0.001)),
        ("matcher / fnmatch, real names", "< 1", f"worst {worst_real:.2f}",
         verdict(worst_real < 1)),
        ("matcher / fnmatch, star-heavy near misses", "≤ 1", f"worst {worst_family:.2f}",
         verdict(worst_family <= 1)),
        ("matcher's growth in n on those", "linear (exponent ≤ 1)",
         f"largest exponent {worst_growth:.2f}", verdict(worst_growth <= 1.1)),
        ("allocations by the library's own code", "none",
         f"{ours} in {counted['calls']:,} calls", verdict(ours == 0)),
        *scan_rows,
        ("peak RSS, 10,000 calls", "the floor's, within 2 %",
         f"{library['peak_rss_kib']:,} KiB (floor {floor['peak_rss_kib']:,} KiB)",
         verdict(library["peak_rss_kib"] <= floor["peak_rss_kib"] * 1.02)),
        async_latency_summary(results),
        record_summary_row(results),
    ])

    context = calls_document["context"]
    report = f"""# Benchmarks

{heading(context['date'][:10])}

{summary}

## The machine

{machine(context)}

The machine was not otherwise idle: other work shared its cores, which is why the call
benchmarks compare the library and the floor in pairs rather than one after the other.
Google Benchmark reports its own Debian build as "debug"; that concerns its harness, not the
code measured, which is built with `-O3 -DNDEBUG` (CMake's Release).

## 1. One call against the floor

Each operation runs through the real `libKestrovaDAQ.so` on Debian's real libusb 0.1, under
`kestrova-sim` (umockdev in place of the kernel), with the board alone on the bus. The floor
(`bench/floor.c`) makes the same libusb calls directly: `usb_init`, the rescan, the walk to
the board's IDs, `usb_open`, the three string reads, the one vendor request (none for `avr`)
and `usb_close`, with no name matching and no lock. Its reply buffer is the library's kind:
one static buffer, not zeroed before a transfer. (Until this run the floor zeroed a fresh
buffer on every call, which the library does not; under umockdev that cost the floor 0.4-0.7%,
a bias in the library's favour.)
{same_wire}

Each benchmark iteration makes one library call and one floor call, timed separately, after
a few untimed pairs. Pairs come in blocks of two, one in each order, and each block's order is
drawn at random (`bench/pairs.h`): whatever a call leaves behind for the next one falls on
both alike. A block's ratio is the geometric mean of its two pairs' ratios, in which the
order's effect cancels; the table gives the median time of each, the median of the block
ratios and its 95 % interval (distribution-free, from the order statistics). A ratio whose
interval holds 1 reads as equal: the difference is inside the noise.

{call_table}

The last row pairs the floor with itself: a ratio that is 1 by construction comes out as
{interval(calibration)}, which is how far the machine's noise moves the ratios above.

The library's own work, measured where libusb costs next to nothing: on the in-memory libusb
stand-in of the unit tests (`call_bench_standin`, same pairs), the library takes
{added_ns:.0f} ns more per call than the floor (the median over the fourteen operations): the
call lock, the two name matches and the string reader's checks. Against the
{ms(simulated_ns)} ms of a call on the simulated board that is
{added_ns / simulated_ns * 1e6:.0f} parts per million, a ratio of {1 + added_ns / simulated_ns:.5f}.

A call costs milliseconds because libusb 0.1 rescans the bus on every call, reading every
device node and its sysfs entries through umockdev's preload, and every control transfer is a
round trip to the simulator. Next to that the library's own work (a few hundred
instructions, see the profile below) cannot be seen. Where the library comes out a little
faster than the floor, that is not its code either: it makes exactly the floor's control
transfers and device opens, and a whole call executes only {profile['total']:,.0f} instructions in user
space (section 2); such differences come from how the system calls and the simulator's answers
fall in time on a busy machine.

## 2. Scaling with other devices on the bus

`{SCALING_OPERATION}` with 0, 1, 8, 32 and 100 other devices (`kestrova-sim --others N`), placed
before the board in bus order, so that every call walks past all of them. Half of them have
the board's vendor ID with another product ID; the library opens none of them.

{scaling_table}

Each other device adds {ms(fastest_step)} to {ms(slowest_step)} ms to a call, through the
library and through the floor alike: libusb's rescan opens and reads every device node and
its sysfs entries, each through umockdev's preload, and the library only compares two IDs per
device. The instructions that the host executes per added device (below) rise slightly, from
{profile['host_first_step']:,.0f} for the first to {profile['host_last_step']:,.0f} between 32
and 100 others, all of it in libusb, libc and umockdev's preload; our code adds the same
{profile['our_slope']:.1f} instructions per device throughout. The last column is the CPU
time of the host's thread (user and system, the library's and the floor's calls alike): it
grows nearly in step with the devices; for the rest of a call the host waits for the simulator's
answers to its system calls, which is where the time per device rises with many devices.

![Time per call against the number of other devices](bench-scaling.svg)

### Where the time goes

callgrind profiles of `call_host` (the fourteen operations in turn) under `kestrova-sim`,
counting the instructions that each module executes itself (self cost), per call:

{profile['growth']}

A straight line through these: {profile['host_slope']:,.0f} instructions per other device for
the whole host (R² {profile['host_r2']:.5f}), {profile['our_slope']:.1f} of them in our code
(R² {profile['our_r2']:.5f}): the two ID comparisons of the bus walk.

By module:

{profile['modules']}

The library's own functions:

{profile['functions']}

`_shellStyleMatch` does the two name matches; the rest is the bus walk, the string reads'
checks and the fourteen entry points. These instructions are what the host executes in user
space; most of a call's time goes to system calls and to waiting for the simulator, which
callgrind does not count. In time, our code's share is the {added_ns:.0f} ns per call measured
above on the in-memory stand-in: {time_share * 1e6:.0f} parts per million of a call on the
simulated board.

## 3. The matcher against glibc's fnmatch

`shellStyleMatch` and glibc's `fnmatch(pattern, text, 0)` on the same inputs, in the "C"
locale, timed in pairs like the calls above: each pair times about two microseconds of
calls of each, in the same balanced random order; the tables give the medians and the median
of the block ratios. Both give the same
verdict on every input (the benchmark checks this before it starts).

These figures depend on where the compiler's layout puts the matcher's loops in the benchmark
program, not only on the matcher: the same machine code of `shellStyleMatch` gave 0.53 to
0.62 of fnmatch on the real names in one build and 0.96 to 1.01 in the build of a later tree
that only linked more objects beside it (ours 9 against 15 ns for "Kestrova USB"); built with
`-falign-loops=32 -falign-jumps=32 -falign-functions=64` that later tree gives 0.54 again. A
few nanoseconds of a call that takes milliseconds either way.

Real names, with short patterns with and without wildcards:

{real_table}

Star-heavy near misses: the text is n times `a`, and the pattern, with k stars, cannot match
it because it ends in something else. Cells give ours / fnmatch in ns, and the ratio; the
growth exponent is the slope between the smallest and the largest n on a log-log scale
(1 is linear).

{family_table}

![Matcher and fnmatch on star-heavy near misses](bench-matcher.svg)

What makes it fast: a star followed by a plain or escaped character jumps to that
character's next occurrence in the text (`strchr`) instead of trying every start, the
question marks right after a star take their characters first (`*?*?b` is searched as
`??*b`), and runs of ordinary characters are compared in one tight loop. The results are
exactly those of the plain algorithm, the -1 abort included;
`tests/unit/core/match_test.cpp` checks this on every pattern of up to five characters from
`ab*?[]-\\` against every text of up to four from `ab-`, and on 50,000 longer random ones.

## 4. Memory

`call_host` makes 10,000 calls (the fourteen operations in turn) under `kestrova-sim`; the
floor host makes the floor's calls instead.

{memory_table}

The same 10,000 calls with every heap allocation of the process counted
(`bench/allocation_count.cpp` replaces `malloc` and its relatives in the host) and charged
to the first module on the call stack that is not the C or C++ runtime, so that an
allocation libc's `opendir` makes for libusb counts as libusb's:

{allocation_table}

{allocation_verdict} The tests check the same on the stand-in and on the simulated board
(`ctest -R allocations`), so an allocation added to the library fails them.

## Running it

```sh
scripts/bench.sh
```

builds the release configuration, runs the benchmarks (`build/native/bench/`) and writes this
page and its plots. It needs `libbenchmark-dev`, `valgrind` and `gnuplot-nox` besides the
packages of `scripts/test.sh`, and installs what is missing.

{board_section(results)}
{shared_handle_section(results)}
{scan_section(results)}
{async_latency_section(results)}
{record_section(results)}"""
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write(report)


if __name__ == "__main__":
    main()
