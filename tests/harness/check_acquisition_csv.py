"""Reads the CSV of docs/acquisition.md's C example with Python's csv module: the header, the
simulated board's values (channel c reads 0x10 + 0x20 * c, port A 0), slots that rise to 199,
times that rise, and the after_gap flag exactly where slots are missing."""
import csv
import sys

with open(sys.argv[1], newline="") as f:
    reader = csv.DictReader(f)
    header = reader.fieldnames
    rows = list(reader)

problems = []
expected = ["time_s", "scan", "a0", "a1", "a2", "a3", "port_a", "late", "after_gap"]
if header != expected:
    problems.append(f"header {header}")
if not rows:
    problems.append("no rows")
previous_scan, previous_time = -1, -1.0
for number, row in enumerate(rows, start=2):
    scan, time_s = int(row["scan"]), float(row["time_s"])
    values = [int(row[f"a{c}"]) for c in range(4)]
    if values != [0x10 + 0x20 * c for c in range(4)] or int(row["port_a"]) != 0:
        problems.append(f"line {number}: values {values}, port A {row['port_a']}")
    if scan <= previous_scan or time_s <= previous_time:
        problems.append(f"line {number}: scan {scan} at {time_s} after {previous_scan} at {previous_time}")
    if (row["after_gap"] == "1") != (scan > previous_scan + 1):
        problems.append(f"line {number}: after_gap {row['after_gap']} for scan {scan} after {previous_scan}")
    if row["late"] not in ("0", "1"):
        problems.append(f"line {number}: late {row['late']}")
    previous_scan, previous_time = scan, time_s
if rows and previous_scan != 199:
    problems.append(f"the last scan is {previous_scan}, not 199")
for problem in problems:
    print(problem)
print(f"{len(rows)} rows, {len(problems)} problems")
sys.exit(1 if problems else 0)
