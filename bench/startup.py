#!/usr/bin/python3
"""Start-up cost of `lorquin version` against /bin/true, measured side by side.

Usage: bench/startup.py [path/to/lorquin] [rounds]   (default build/release/cli/lorquin, 300)
Runs both programs alternately, many times, and prints for each the median and
best wall time, the median processor time and the page faults of one run, and
the differences; the goal is a difference of 5 ms or less with the page faults of
one run held where they are (about 205). Wall and processor times move with the
machine's load; the page faults do not, and most of a short run's cost here is
the faults of the loader writing the program's pointers: a position-independent
program that holds OpenSSL's tables cannot come within 2 ms.
"""
import os
import statistics
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
lorquin = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/release/cli/lorquin")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
devnull = os.open(os.devnull, os.O_WRONLY)


def once(argv):
    """Wall ms, processor ms (user and system) and minor faults of one run."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed")
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt


def summary(runs):
    wall, cpu, faults = zip(*runs)
    return statistics.median(wall), min(wall), statistics.median(cpu), statistics.median(faults)


ours, base = [], []
for _ in range(rounds):
    ours.append(once([lorquin, "version"]))
    base.append(once(["/bin/true"]))
a, b = summary(ours), summary(base)
for name, s in (("lorquin version", a), ("/bin/true", b)):
    print(f"{name:16} wall {s[0]:6.2f} ms (best {s[1]:5.2f})  processor {s[2]:6.2f} ms  "
          f"page faults {s[3]:.0f}")
print(f"difference: {a[0] - b[0]:.2f} ms median, {a[1] - b[1]:.2f} ms best, "
      f"{a[2] - b[2]:.2f} ms processor, {a[3] - b[3]:.0f} page faults (goal <= 5 ms, about 205 faults a run)")
