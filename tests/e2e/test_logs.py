"""The logs command: the journals of the agent and the root helper."""
import os
import signal
import subprocess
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


# A reader that follows its journal: it writes on and on, and, like the real
# one waiting for new entries, runs on when nobody reads what it writes.
ENDLESS_READER = r'''
import os, signal, sys, time
signal.signal(signal.SIGPIPE, signal.SIG_IGN)
with open(os.path.join(os.environ["LORQUIN_STUB_DIR"], "readers"), "a") as f:
    f.write(f"{os.getpid()}\n")
n = 0
while True:
    try:
        os.write(1, f"line {n}\n".encode())
    except OSError:
        pass
    n += 1
    time.sleep(0.001)
'''
PLENTY = 120  # seconds: far beyond any of these runs


def readers(machine):
    path = machine.stub_dir / "readers"
    return [int(pid) for pid in path.read_text().split()] if path.exists() else []


def alive(pid):
    """Whether `pid` names a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def running_after(pids):
    """Those of `pids` still running once a SIGKILL sent to them has had every
    chance to take effect."""
    deadline = time.monotonic() + PLENTY
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.02)
    return [pid for pid in pids if alive(pid)]


@pytest.fixture
def reaped(machine):
    """Every reader the test started is gone afterwards, whatever it asserted."""
    yield
    for pid in readers(machine):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


# The reader of lorquin's output goes (a pipe into head): lorquin's next write
# fails, and that ends the command, with status 1 and no words, and every
# program it shows with it; nothing it started runs on under PID 1.
@pytest.mark.parametrize("words,program", [
    (["logs", "-f"], "journalctl"),
    (["logs"], "journalctl"),
    (["service", "status", "--user", "nobody"], "systemctl"),
], ids=["logs -f", "logs", "service status"])
def test_a_closed_output_ends_the_command_and_what_it_shows(machine, reaped, words, program):
    write_program(machine, program, ENDLESS_READER)
    cmd, env = machine.command(*words, env={"USER": "bob"})
    lorquin = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head = subprocess.Popen(["head", "-n", "2"], stdin=lorquin.stdout, stdout=subprocess.PIPE)
    lorquin.stdout.close()
    shown, _ = head.communicate(timeout=PLENTY)
    _, err = lorquin.communicate(timeout=PLENTY)
    assert len(shown.splitlines()) == 2
    assert (lorquin.returncode, err) == (1, b"")
    started = readers(machine)
    assert started and running_after(started) == []
    # Once nobody reads, nothing more is started to be shown (the two
    # readers of logs -f start together).
    if words != ["logs", "-f"]:
        assert len(started) == 1


# A signal that ends lorquin while it shows the journal ends the readers
# first; lorquin itself ends by that signal, as before.
@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_that_ends_the_command_ends_what_it_shows(machine, reaped, signal_number):
    write_program(machine, "journalctl", ENDLESS_READER)
    cmd, env = machine.command("logs", "-f", env={"USER": "bob"})
    # The signal's own default action, whatever the test run was started
    # with: a background job of a shell ignores SIGINT, and lorquin keeps a
    # signal that it was given ignored.
    lorquin = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal_number, signal.SIG_DFL))
    deadline = time.monotonic() + PLENTY
    while len(readers(machine)) < 2:
        assert time.monotonic() < deadline and lorquin.poll() is None, lorquin.poll()
        time.sleep(0.01)
    lorquin.send_signal(signal_number)
    _, err = lorquin.communicate(timeout=PLENTY)
    assert (lorquin.returncode, err) == (-signal_number, b"")
    assert running_after(readers(machine)) == []
