#!/usr/bin/python3
"""Start-up cost of `lorquin version` against /bin/true, measured side by side.

Usage: bench/startup.py [path/to/lorquin]   (default build/release/cli/lorquin)
Runs both programs alternately, many times, and prints the median wall time
of each and the difference; the goal is a difference of 5 ms or less.
"""
import os
import statistics
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
lorquin = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/release/cli/lorquin")
rounds = 300


def once(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


ours, base = [], []
for _ in range(rounds):
    ours.append(once([lorquin, "version"]))
    base.append(once(["/bin/true"]))
a, b = statistics.median(ours) * 1000, statistics.median(base) * 1000
print(f"lorquin version: {a:.2f} ms   /bin/true: {b:.2f} ms   difference: {a - b:.2f} ms (goal <= 5 ms)")
