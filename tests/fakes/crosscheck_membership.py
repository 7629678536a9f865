#!/usr/bin/python3
"""Replays the C++ unit test's table of membership logs with membership.py.

Run by ctest (membership_crosscheck), or by hand after building unit_relay:
    /usr/bin/python3 tests/fakes/crosscheck_membership.py build/asan/tests/unit/unit_relay

The unit test writes each case (a log and the exact message the C++ verifier
gives, "" when it accepts) to a JSON-lines file; this replay must give the
same verdict for every one, and also accept the log of every entry kind that
fuzz/v2log_seeds.py signs. Prints the disagreements and exits 1 when any.
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import membership  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def verdict(values):
    _, _, problem = membership.verify_json_log(values)
    return problem or ""


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as scratch:
        table = os.path.join(scratch, "rules.jsonl")
        env = dict(os.environ, LORQUIN_RULE_TABLE=table)
        subprocess.run([sys.argv[1], "--gtest_filter=MembershipRules.TableWrittenForAnIndependentVerifier"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        with open(table) as f:
            cases = [json.loads(line) for line in f]
    wrong = []
    for case in cases:
        got = verdict(case["log"])
        if got != case["want"]:
            wrong.append(f"{case['name']}: C++ {case['want']!r}, Python {got!r}")
    with open(os.path.join(SOURCE, "fuzz", "corpus", "v2log", "signed-log")) as f:
        signed = f.read()[1:]
    if verdict(json.loads(signed)) != "":
        wrong.append(f"signed-log: Python {verdict(json.loads(signed))!r}")
    refused = sum(1 for c in cases if c["want"])
    print(f"{len(cases)} logs ({refused} refused, {len(cases) - refused} accepted) + signed-log: "
          f"{len(wrong)} disagreements")
    for line in wrong:
        print("  " + line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
