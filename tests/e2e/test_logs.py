"""The logs command: the journals of the agent and the root helper."""
import os
import time

import pytest

from local_support import write_program

BASE = ["--no-pager", "-n", "50", "-o", "short-iso"]
USER_JOURNAL = ["--user", "-u", "lorquin-agent.service"]
HINT = ("(reading the system journal may need: sudo lorquin logs, or membership of the "
        "systemd-journal group)\n")


def system_journal(user="bob"):
    return ["-u", f"lorquin-agent@{user}.service", "-u", "lorquin-helper.service"]


def test_both_journals_with_headings(machine):
    machine.stub("journalctl", answers=[{"stdout": "user lines\n"}, {"stdout": "system lines\n"}])
    r = machine.run("logs", env={"USER": "bob"})
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("== agent (user service)\nuser lines\n"
                        "== agent (system service) and helper\nsystem lines\n")
    assert machine.calls("journalctl") == [BASE + USER_JOURNAL, BASE + system_journal()]


def test_unreadable_system_journal_gives_hint(machine):
    machine.stub("journalctl", answers=[{"exit": 0}, {"exit": 1}])
    r = machine.run("logs", env={"USER": "bob"})
    assert r.returncode == 0
    assert r.stdout == ("== agent (user service)\n== agent (system service) and helper\n" + HINT)


def test_missing_journalctl(machine):
    r = machine.run("logs", env={"USER": "bob", "PATH": str(machine.bin)})
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "== agent (user service)\n== agent (system service) and helper\n" + HINT


@pytest.mark.parametrize("args,lines", [
    (["-n", "200"], "200"),
    (["-n"], "50"),
    (["-n", "abc"], "abc"),
    (["-n", "5", "-n", "7"], "5"),
])
def test_line_count(machine, args, lines):
    machine.stub("journalctl")
    r = machine.run("logs", *args, env={"USER": "bob"})
    assert r.returncode == 0
    base = ["--no-pager", "-n", lines, "-o", "short-iso"]
    assert machine.calls("journalctl") == [base + USER_JOURNAL, base + system_journal()]


def test_without_user_variable(machine):
    machine.stub("journalctl")
    env = dict(machine.env)
    env.pop("USER", None)
    machine.env = env
    r = machine.run("logs")
    assert r.returncode == 0
    assert machine.calls("journalctl")[1] == BASE + ["-u", "lorquin-agent@.service",
                                                      "-u", "lorquin-helper.service"]


FOLLOW_READERS = r'''
import os, sys, time
d = os.environ["LORQUIN_STUB_DIR"]
with open(os.path.join(d, "journalctl.calls"), "a") as f:
    f.write(repr(sys.argv[1:]) + "\n")
if "--user" in sys.argv:
    with open(os.path.join(d, "user-reader.pid"), "w") as f:
        f.write(str(os.getpid()))
    time.sleep(600)
    sys.exit(0)
# The system reader ends once the user reader runs (and has recorded its
# call, which it does first), however long that takes.
while not os.path.exists(os.path.join(d, "user-reader.pid")):
    time.sleep(0.01)
print("system lines", flush=True)
sys.exit(int(os.environ.get("SYSTEM_EXIT", "0")))
'''


@pytest.mark.parametrize("system_exit,status", [(0, 0), (1, 1)])
def test_follow_stops_the_user_reader(machine, system_exit, status):
    write_program(machine, "journalctl", FOLLOW_READERS)
    start = time.monotonic()
    r = machine.run("logs", "-f", env={"USER": "bob", "SYSTEM_EXIT": str(system_exit)})
    # Well before the user reader would have ended by itself.
    assert time.monotonic() - start < 300
    assert (r.returncode, r.stdout, r.stderr) == (status, "system lines\n", "")
    calls = sorted((machine.stub_dir / "journalctl.calls").read_text().splitlines())
    follow = BASE + ["-f"]
    assert calls == sorted([repr(follow + USER_JOURNAL), repr(follow + system_journal())])
    pid = int((machine.stub_dir / "user-reader.pid").read_text())
    # Killed and reaped by lorquin before it returned.
    assert not os.path.exists(f"/proc/{pid}")


def test_follow_without_journalctl_fails(machine):
    r = machine.run("logs", "-f", env={"PATH": str(machine.bin)})
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")


PIECEWISE_READER = r'''
import sys, time
# Characters cut between writes, as a pipe may hand them over.
for piece in (b"caf\xc3", b"\xa9 \xe2\x82", b"\xac \xf0\x9f", b"\x98\x80\n"):
    sys.stdout.buffer.write(piece)
    sys.stdout.flush()
    time.sleep(0.1)
sys.stderr.write("warning \u00e9\n")
'''


def test_readers_output_is_copied_whole_to_each_stream(machine):
    write_program(machine, "journalctl", PIECEWISE_READER)
    r = machine.run("logs", env={"USER": "bob"})
    assert r.returncode == 0
    assert r.stdout == ("== agent (user service)\ncaf\u00e9 \u20ac \U0001F600\n"
                        "== agent (system service) and helper\ncaf\u00e9 \u20ac \U0001F600\n")
    assert r.stderr == "warning \u00e9\nwarning \u00e9\n"
