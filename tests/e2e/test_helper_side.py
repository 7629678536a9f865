"""lorquin-helper's side steps as a whole: the nethogs supervisor and net.json,
drive health and smart.json, routing daemons and routing.json.

Outside programs are recording stubs on PATH; routing daemons are real
processes whose names match (copies of sleep); interface changes happen in a
network namespace of the test's own.
"""
import itertools
import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import BUILD
from helper_support import HELPER, PATIENCE, load, read_pairs, start_helper, stop_helper, wait_for

CYCLE = {"LORQUIN_HELPER_SEC": "1"}
SYSTEM_DIRS = ["/usr/sbin", "/sbin", "/usr/bin", "/bin"]
NETHOGS_MISSING = "nethogs not installed: per-app network disabled\n"


def installed(name):
    """Whether the machine itself has the tool where the helper also looks."""
    return any(os.path.isfile(os.path.join(d, name)) for d in SYSTEM_DIRS)


def stub_pids(machine, name):
    """Running processes of the stub installed as `name`: the interpreter
    running its script (a run's keeper, which names the script among the
    paths it tries, is not one)."""
    target = str(machine.bin / name).encode()
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (entry / "cmdline").read_bytes().split(b"\0")[1:2] == [target]:
                pids.append(int(entry.name))
        except OSError:
            pass
    return pids


def end_helper_and_nethogs(helper, machine):
    """Kills a helper the test did not stop, and what is left of the nethogs
    stand-ins; the pids of those that were left."""
    if helper.poll() is None:
        helper.kill()
        helper.communicate()
    left = stub_pids(machine, "nethogs")
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return left


def net_ns(pid):
    """The network namespace of the process, or None once it is gone."""
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return None


# ---- nethogs ----

# The helper runs in a network namespace of its own with a fresh /sys, on one
# veth pair a0/a1 whose two ends are up.
NETNS_SETUP = r"""
mount -t sysfs sysfs /sys || exit 97
ip link add a0 type veth peer name a1 && ip link set a0 up && ip link set a1 up || exit 98
for i in $(seq 200); do
  [ "$(cat /sys/class/net/a0/operstate)" = up ] && [ "$(cat /sys/class/net/a1/operstate)" = up ] && break
  sleep 0.05
done
exec "$@"
"""
NETNS = ["unshare", "--net", "--mount", "sh", "-c", NETNS_SETUP, "sh"]


def netns_usable():
    try:
        return subprocess.run([*NETNS, "true"], capture_output=True, timeout=PATIENCE).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def nethogs_args(*names):
    return ["-t", "-v", "2", "-d", "1", *names]


TRACE = ("Refreshing:\n"
         "firefox/4242/1000\t12.5\t3\n"
         "x/7/0\t1\t10\n"
         "bad\udcffname/9/0\t1\t2\n"       # not UTF-8: kept, with a replacement character
         "x/7/0\t2\t20\n"                   # same pid again: figures add up, latest name
         "nethogs: some notice\n"
         "/usr/lib/a b/y/17/0\t0.5\tinf\r\n"
         "Refreshing:\n"
         "late/1/1\t1\t1\n")                # after the last Refreshing: never published


@pytest.mark.skipif(not netns_usable(), reason="cannot create a network namespace here")
def test_nethogs_blocks_reach_net_json_and_interface_changes_restart_it(machine):
    machine.stub("nethogs", answers=[{"stdout": TRACE, "linger": 600},
                                     {"stdout": "Refreshing:\n", "linger": 600}])
    begin = time.time()
    helper = start_helper(machine, CYCLE, wrap=NETNS)
    holder = None
    try:
        net = machine.run_dir / "net.json"
        # The trace's first mark publishes the empty block before it: wait
        # for the block with the processes.
        pairs = wait_for(lambda: net.exists() and (p := read_pairs(net))[2][1] and p)
        assert [k for k, _ in pairs] == ["ts", "started", "procs"]
        ts, started = pairs[0][1], pairs[1][1]
        assert begin <= started <= ts <= time.time()
        assert pairs[2][1] == [("4242", [12.5, 3, "firefox"]), ("7", [3, 30, "x"]),
                               ("9", [1, 2, "bad\ufffdname"]), ("17", [0.5, None, "/usr/lib/a b/y"])]
        assert machine.calls("nethogs") == [nethogs_args("a0", "a1")]

        # A new interface comes up: b0, whose peer is up already in another
        # namespace, so b0 alone changes.
        holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        own = os.readlink("/proc/self/ns/net")
        wait_for(lambda: (ns := net_ns(holder.pid)) and ns != own)
        into = ["nsenter", f"--net=/proc/{helper.pid}/ns/net"]
        subprocess.run([*into, "ip", "link", "add", "b0", "type", "veth", "peer", "name", "b1",
                        "netns", str(holder.pid)], check=True)
        subprocess.run(["nsenter", f"--net=/proc/{holder.pid}/ns/net", "ip", "link", "set", "b1", "up"],
                       check=True)
        subprocess.run([*into, "ip", "link", "set", "b0", "up"], check=True)
        wait_for(lambda: len(machine.calls("nethogs")) == 2)
        assert machine.calls("nethogs")[1] == nethogs_args("a0", "a1", "b0")
        # The new run has published nothing yet beyond its first mark: its
        # block is empty, and "started" moved on.
        later = wait_for(lambda: (n := load(net))["started"] > started and n)
        assert later["procs"] == {}
        assert len(stub_pids(machine, "nethogs")) == 1
        status, out, err, _ = stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
        if holder is not None:
            holder.kill()
            holder.wait()
    assert (status, err) == (0, "")
    assert out == ("lorquin-helper 4.1.0: interval=1s pss=60s\n"
                   'interfaces changed ({"a0", "a1", "b0"}): restarting nethogs\n')
    # The stop killed the running nethogs and started no other.
    wait_for(lambda: stub_pids(machine, "nethogs") == [])
    assert len(machine.calls("nethogs")) == 2
    assert not net.exists()


def test_nethogs_that_ends_at_once_is_restarted_after_ten_seconds(machine):
    machine.stub("nethogs", exit=1)
    helper = start_helper(machine, CYCLE)
    try:
        # The stand-in notes when each run began, before it ends: the second
        # began ten seconds after the first had ended, however slow the
        # machine made either.
        first, second = wait_for(lambda: (times := machine.call_times("nethogs"))[1:] and times[:2])
        assert second - first >= 10
        assert not (machine.run_dir / "net.json").exists()
        status, _, err, _ = stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
    assert (status, err) == (0, "")
    # Every run gets the interval and, after the fixed arguments, only names.
    for args in machine.calls("nethogs"):
        assert args[:5] == nethogs_args() and "lo" not in args[5:] and args[5:] == sorted(args[5:])


def test_a_nethogs_run_ends_when_nethogs_exits_whatever_holds_its_output(machine):
    # The first nethogs publishes a block and exits, leaving a descendant in a
    # session of its own that holds its standard output open for ten
    # minutes; the second keeps running.
    machine.stub("nethogs", answers=[{"stdout": "Refreshing:\nfirefox/4242/1000\t12.5\t3\nRefreshing:\n",
                                      "descendant": 600},
                                     {"stdout": "Refreshing:\nlate/7/0\t1\t1\nRefreshing:\n", "linger": 600}])
    helper = start_helper(machine, CYCLE)
    net = machine.run_dir / "net.json"
    try:
        wait_for(lambda: machine.descendants("nethogs"))
        [holder] = machine.descendants("nethogs")
        # The run ended when nethogs exited: it was started again after its
        # pause, the holder ended with the run, and net.json shows the new
        # run's block, no longer the rows of the run that ended.
        wait_for(lambda: len(machine.calls("nethogs")) == 2)
        assert holder not in stub_pids(machine, "nethogs")
        wait_for(lambda: net.exists() and load(net)["procs"] == {"7": [1, 1, "late"]})
        assert len(stub_pids(machine, "nethogs")) == 1
        status, out, err, _ = stop_helper(helper)
    finally:
        left = end_helper_and_nethogs(helper, machine)
    assert (status, out, err) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n", "")
    assert left == []
    assert len(machine.calls("nethogs")) == 2


# A block holds at most 4 MiB of program text (4,194,304 bytes): names of
# 64,000 bytes fill it after 65 processes, and the rows after them are
# dropped, whatever more nethogs prints.
BLOCK_TEXT_ROWS = 65


def test_a_nethogs_block_keeps_at_most_its_bytes_of_program_text(machine):
    machine.stub("nethogs", flood=["p" * 64000 + "/{n}/0\t1\t2\n", BLOCK_TEXT_ROWS + 5], after="Refreshing:\n",
                 linger=600)
    helper = start_helper(machine, CYCLE)
    net = machine.run_dir / "net.json"
    try:
        procs = wait_for(lambda: net.exists() and load(net)["procs"])
        status, _, err, _ = stop_helper(helper)
    finally:
        left = end_helper_and_nethogs(helper, machine)
    assert (status, err, left) == (0, "", [])
    assert list(procs) == [str(n) for n in range(BLOCK_TEXT_ROWS)]
    assert all(row == [1, 2, "p" * 64000] for row in procs.values())


def test_the_rows_of_a_nethogs_run_that_ended_are_not_written_again(machine):
    # The first nethogs publishes one block and runs on until the test ends
    # it; the next, started ten seconds later, publishes nothing.
    machine.stub("nethogs", answers=[{"stdout": "Refreshing:\nfirefox/4242/1000\t12.5\t3\nRefreshing:\n",
                                      "linger": 600},
                                     {"stdout": "", "linger": 600}])
    helper = start_helper(machine, CYCLE)
    run = machine.run_dir
    try:
        # The first mark publishes the empty block before it: wait for the
        # block with the process.
        written = wait_for(lambda: (run / "net.json").exists() and (n := load(run / "net.json"))["procs"] and n)
        assert written["procs"] == {"4242": [12.5, 3, "firefox"]}
        [first] = stub_pids(machine, "nethogs")
        os.kill(first, signal.SIGKILL)
        # Rounds after the second start: net.json is as the ended run left it.
        wait_for(lambda: len(machine.calls("nethogs")) == 2)
        last = load(run / "net.json")
        procs = load(run / "procs.json")
        for _ in range(3):
            procs = wait_for(lambda p=procs: (q := load(run / "procs.json"))["ts"] > p["ts"] and q)
        assert load(run / "net.json") == last
        assert last["ts"] < procs["ts"] - 2
        status, _, err, _ = stop_helper(helper)
    finally:
        left = end_helper_and_nethogs(helper, machine)
    assert (status, err, left) == (0, "", [])


@pytest.mark.skipif(installed("nethogs"), reason="nethogs is installed on this machine")
def test_without_nethogs_says_so_once_and_writes_no_net_json(machine):
    helper = start_helper(machine, CYCLE, nethogs=False)
    try:
        first = wait_for(lambda: (machine.run_dir / "procs.json").exists() and load(machine.run_dir / "procs.json"))
        wait_for(lambda: load(machine.run_dir / "procs.json")["ts"] >= first["ts"] + 1)
        assert not (machine.run_dir / "net.json").exists()
        status, out, err, _ = stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
    assert (status, out, err) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n", NETHOGS_MISSING)


# ---- the stop ----

# A private mount namespace whose /sys/block shows one drive, sda, so that
# smartctl is run whatever drives this machine has.
ONE_DRIVE = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             'mount -t tmpfs none /sys/block && mkdir -p /sys/block/sda/device && exec "$@"', "sh"]


def test_children_still_running_at_the_stop_end_with_it(machine):
    # tcpdump is inside its 30 s of compiling the capture filter, smartctl
    # inside its 20 s, when the stop comes.
    machine.stub("tcpdump", sleep=600)
    machine.stub("smartctl", sleep=600)
    helper = start_helper(machine, CYCLE, wrap=ONE_DRIVE)
    try:
        # Each has recorded its call: a stand-in seen running may not have
        # written it yet.
        wait_for(lambda: all(stub_pids(machine, name) and machine.calls(name) for name in ("tcpdump", "smartctl")))
        [scratch] = list(machine.temp.iterdir())
        assert (scratch / "empty.pcap").exists()
        status, out, err, took = stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.communicate()
        left = stub_pids(machine, "tcpdump") + stub_pids(machine, "smartctl")
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    assert (status, err) == (0, "")
    # Well before their own limits would have ended them (20 s and 30 s from
    # their start, which came a moment before the stop).
    assert took < 10
    # Killed and waited for by the helper before it exited, with the compile
    # step's scratch directory.
    assert left == []
    assert list(machine.temp.iterdir()) == []
    assert not (machine.run_dir / "smart.json").exists()
    assert machine.calls("smartctl") == [["-j", "-a", "-n", "standby", "/dev/sda"]]


# ---- what outside commands leave behind ----

# A process namespace of the test's own whose first process, a shell, shows
# one drive (sda; the drives DRIVES names, when it is set), starts the
# routing daemons named (copies of sleep, each
# running under its name before the next starts), then runs the helper and
# stays after it, so that whatever the helper leaves behind lives on to be
# seen. The helper's exit status goes to the file named first.
KEEPING_SHELL = ["unshare", "--pid", "--fork", "--mount-proc", "--net", "--propagation", "private", "/bin/sh", "-c",
                 r"""
status="$1"; dir="$2"; shift 2
mount -t tmpfs none /sys/block || exit 97
for drive in ${DRIVES:-sda}; do mkdir -p "/sys/block/$drive/device" || exit 97; done
while [ "$1" != -- ]; do
  "$dir/$1" 600 &
  while [ "$(cat /proc/$!/comm 2>/dev/null)" != "$1" ]; do sleep 0.01; done
  shift
done
shift
"$@"
echo $? > "$status"
exec sleep 600
""", "sh"]


def child_pids(pid):
    """Processes whose parent is `pid`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry.name))
    return found


def program_pid(pids, program):
    """The one of `pids` that runs `program`."""
    found = []
    for pid in pids:
        try:
            if pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0] == bytes(program):
                found.append(pid)
        except OSError:
            pass
    [pid] = found
    return pid


def tcpdump_done(machine):
    # Its call is recorded once the compile step's scratch directory exists;
    # the directory goes when the run is over.
    return machine.calls("tcpdump") and not list(machine.temp.iterdir())


# Each outside command, the daemons that make the helper run it, its answer,
# and what shows that its run is over.
LEAVERS = {
    "vtysh": (["bgpd"], "", lambda m: (m.run_dir / "routing.json").exists()),
    "birdc": (["bird"], "", lambda m: (m.run_dir / "routing.json").exists()),
    "smartctl": ([], "", lambda m: (m.run_dir / "smart.json").exists()),
    "tcpdump": ([], "{ 0x6, 0, 0, 0x00040000 },\n", tcpdump_done),
    "nethogs": ([], "Refreshing:\n", None),
}


@pytest.mark.parametrize("tool,when", [(tool, "after its run") for tool in LEAVERS if LEAVERS[tool][2]] +
                         [(tool, "at the stop") for tool in LEAVERS])
def test_what_an_outside_command_starts_does_not_outlive_its_run(machine, tool, when):
    daemons, stdout, over = LEAVERS[tool]
    # A descendant in a session of its own, asleep for ten minutes; at the
    # stop the command itself still runs too.
    machine.stub(tool, stdout=stdout, descendant=600, sleep=600 if when == "at the stop" else 0,
                 linger=600 if tool == "nethogs" else 0)
    folder, status_file = machine.tmp / "daemons", machine.tmp / "status"
    folder.mkdir()
    for name in daemons:
        shutil.copy("/bin/sleep", folder / name)
    wrapper = start_helper(machine, CYCLE, wrap=[*KEEPING_SHELL, str(status_file), str(folder), *daemons, "--"])
    left = []
    try:
        wait_for(lambda: machine.descendants(tool))
        if when == "after its run":
            wait_for(lambda: over(machine))
            left = stub_pids(machine, tool)
        [shell] = child_pids(wrapper.pid)
        os.kill(program_pid(child_pids(shell), HELPER), signal.SIGTERM)
        wait_for(lambda: status_file.exists() and status_file.read_text().strip())
        left += stub_pids(machine, tool)
    finally:
        # The namespace ends with its first process, and all in it.
        for shell in child_pids(wrapper.pid):
            os.kill(shell, signal.SIGKILL)
        wrapper.kill()
        _, err = wrapper.communicate(timeout=PATIENCE)
    # unshare's own words when it passes on the SIGKILL that ended its shell
    # at the teardown are not the helper's.
    err = "".join(line for line in err.splitlines(True) if not line.startswith("unshare: sigprocmask"))
    assert status_file.read_text() == "0\n", err
    assert err == ""
    assert left == []


def orphans_left(machine, name):
    """Pids of the orphans the stand-in `name` left, each on record once it
    had come to the reaper of its descendants."""
    path = machine.stub_dir / f"{name}.orphans"
    return [int(line) for line in path.read_text().split()] if path.exists() else []


def state_and_parent(pid):
    """(state letter, parent) of the process, or None once it is gone."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[0], int(fields[1])


def test_orphans_that_end_while_nethogs_runs_on_are_reaped(machine):
    # nethogs runs on and leaves an orphan every 0.2 s that ends 0.5 s after
    # it came to the helper; no other run ends meanwhile.
    count = 10
    machine.stub("nethogs", stdout="Refreshing:\n", orphans=[count, 0.2, 0.5], linger=600)
    helper = start_helper(machine, CYCLE)
    try:
        orphans = wait_for(lambda: len(o := orphans_left(machine, "nethogs")) == count and o)
        # Each came to the reaper of nethogs's run; once it has ended it is
        # gone, not even a zombie.
        wait_for(lambda: all(state_and_parent(pid) is None for pid in orphans))
        assert len(machine.calls("nethogs")) == 1 and len(stub_pids(machine, "nethogs")) == 1
        status, out, err, _ = stop_helper(helper)
    finally:
        left = end_helper_and_nethogs(helper, machine)
    assert (status, out, err) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n", "")
    assert left == []


# The helper is started by exec from a shell that has a child of its own;
# told to, that child leaves an orphan that belongs to no run of the
# helper's and comes to it. A private mount namespace shows one drive, sda,
# so that smartctl is run.
PRE_EXEC_CHILD = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", r"""
go="$1"; pid_file="$2"; shift 2
mount -t tmpfs none /sys/block && mkdir -p /sys/block/sda/device || exit 97
(while [ ! -e "$go" ]; do sleep 0.05; done
 (setsid sleep 600 & echo $! > "$pid_file.tmp"; mv "$pid_file.tmp" "$pid_file")) </dev/null >/dev/null 2>&1 &
exec "$@"
""", "sh"]


SLEEPER = b"sleep\x00600\x00"


def cmdline(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return None


def test_the_end_of_a_run_ends_no_orphan_of_another_run_or_of_none(machine):
    go, stray_file, answer = machine.tmp / "go", machine.tmp / "stray.pid", machine.tmp / "answer"
    # nethogs leaves an orphan at once and runs on; smartctl answers when told.
    machine.stub("nethogs", stdout="Refreshing:\n", orphans=[1, 0, 600], linger=600)
    machine.stub("smartctl", start_when=str(answer), stdout=json.dumps(NVME_ANSWER))
    helper = start_helper(machine, CYCLE, wrap=[*PRE_EXEC_CHILD, str(go), str(stray_file)])
    smart = machine.run_dir / "smart.json"
    stray = None
    try:
        [orphan] = wait_for(lambda: orphans_left(machine, "nethogs"))
        go.touch()
        stray = wait_for(lambda: stray_file.exists() and int(stray_file.read_text()))
        wait_for(lambda: state_and_parent(stray) == ("S", helper.pid))
        # The orphan came to the reaper of nethogs's run, a child of the
        # helper's.
        keeper = state_and_parent(orphan)[1]
        assert state_and_parent(orphan) == ("S", keeper) and state_and_parent(keeper)[1] == helper.pid
        # smartctl's run ends now, with the orphans in place; smart.json is
        # written once it is over.
        answer.touch()
        wait_for(lambda: smart.exists())
        assert list(load(smart)["disks"]) == ["sda"]
        assert state_and_parent(orphan) == ("S", keeper)
        assert state_and_parent(stray) == ("S", helper.pid)
        status, out, err, _ = stop_helper(helper)
        stray_after = cmdline(stray)
    finally:
        left = end_helper_and_nethogs(helper, machine)
        if stray is not None and cmdline(stray) == SLEEPER:
            os.kill(stray, signal.SIGKILL)
    assert (status, out, err) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n", "")
    # The stop ended nethogs with the orphan its run left (a copy of the
    # stand-in), and left the one of no run alone.
    assert left == []
    assert stray_after == SLEEPER


# The helper in a process namespace of the test's own, with one drive (sda)
# and the routing daemons named (copies of sleep), started by exec from a
# shell that has a child of its own: once the file named third exists, that
# child leaves a process of no run (sleep, for as long as the fourth
# argument says) that comes to the helper. The namespace's first process, a
# shell, stays after the helper, so that whatever the helper leaves lives on
# to be seen; all of it ends with the namespace. The helper's exit status
# goes to the file named first.
ESCAPES_SHELL = ["unshare", "--pid", "--fork", "--mount-proc", "--net", "--propagation", "private", "/bin/sh", "-c",
                 r"""
status="$1"; dir="$2"; go="$3"; stray="$4"; shift 4
mount -t tmpfs none /sys/block && mkdir -p /sys/block/sda/device || exit 97
while [ "$1" != -- ]; do
  "$dir/$1" 600 &
  while [ "$(cat /proc/$!/comm 2>/dev/null)" != "$1" ]; do sleep 0.01; done
  shift
done
shift
/bin/sh -c '
go="$1"; stray="$2"; shift 2
(while [ ! -e "$go" ]; do sleep 0.05; done; (setsid /bin/sleep "$stray" &)) </dev/null >/dev/null 2>&1 &
exec "$@"' sh "$go" "$stray" "$@"
echo $? > "$status"
exec sleep 600
""", "sh"]


def sleeping(token):
    """Whether a process runs /bin/sleep with `token` (in any namespace)."""
    want = b"/bin/sleep\0" + token.encode() + b"\0"
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "cmdline").read_bytes() == want:
                return True
        except OSError:
            pass
    return False


def escaped(machine, name):
    """Whether the stand-in `name` has seen its sleeper run."""
    return (machine.stub_dir / f"{name}.escaped").exists()


def tokens(*names):
    """A sleep length for each name, unlike any other test's: what finds
    each one's sleeper in /proc."""
    nonce = "".join(random.choice("0123456789") for _ in range(9))
    return {name: f"600.{nonce}{i}" for i, name in enumerate(names)}


def end_namespace(wrapper):
    """Ends the namespace (with its first process, and all in it); unshare's
    standard error without its own words on passing that SIGKILL on."""
    for shell in child_pids(wrapper.pid):
        os.kill(shell, signal.SIGKILL)
    wrapper.kill()
    _, err = wrapper.communicate(timeout=PATIENCE)
    return "".join(line for line in err.splitlines(True) if not line.startswith("unshare: sigprocmask"))


# How a descendant leaves the environment of its run: which process leaves
# the run's session, and what gives its program its environment.
ESCAPES = [("setsid", "env -i"), ("setsid", "env -u"), ("setsid", "own"), ("double", "env -i"), ("double", "own")]


@pytest.mark.parametrize("fork,launcher", ESCAPES)
def test_what_a_run_starts_ends_with_it_whatever_its_environment(machine, fork, launcher):
    token = tokens("smartctl", "vtysh", "nethogs", "stray")
    # smartctl answers at once; vtysh hangs past its 5 s limit and is cut
    # off; nethogs runs on until the stop. Each first leaves a sleeper in a
    # session and an environment of its own.
    machine.stub("smartctl", stdout=json.dumps(NVME_ANSWER), escape=[fork, launcher, token["smartctl"]])
    machine.stub("vtysh", answers=[{"sleep": 600, "escape": [fork, launcher, token["vtysh"]]}, {}])
    machine.stub("nethogs", stdout="Refreshing:\n", linger=600, escape=[fork, launcher, token["nethogs"]])
    folder, status_file, go = machine.tmp / "daemons", machine.tmp / "status", machine.tmp / "go"
    folder.mkdir()
    shutil.copy("/bin/sleep", folder / "bgpd")
    wrapper = start_helper(machine, CYCLE, wrap=[*ESCAPES_SHELL, str(status_file), str(folder), str(go),
                                                 token["stray"], "bgpd", "--"])
    try:
        # Each sleeper ran (smartctl's may be gone again by now).
        wait_for(lambda: all(escaped(machine, name) for name in ("smartctl", "vtysh", "nethogs")))
        go.touch()
        wait_for(lambda: sleeping(token["stray"]))
        # smartctl's run is over once smart.json is written, vtysh's once its
        # deadline has cut it off and routing.json is written: what each
        # started ends with it.
        wait_for(lambda: (machine.run_dir / "smart.json").exists())
        wait_for(lambda: not sleeping(token["smartctl"]))
        wait_for(lambda: (machine.run_dir / "routing.json").exists())
        wait_for(lambda: not sleeping(token["vtysh"]))
        # Not what nethogs's run, still going, started; nor the process of no
        # run.
        assert sleeping(token["nethogs"]) and sleeping(token["stray"])
        [shell] = child_pids(wrapper.pid)
        os.kill(program_pid(child_pids(shell), HELPER), signal.SIGTERM)
        wait_for(lambda: status_file.exists() and status_file.read_text().strip())
        # The stop ended nethogs's run whole, and left the process of no run.
        wait_for(lambda: not sleeping(token["nethogs"]))
        assert sleeping(token["stray"])
    finally:
        err = end_namespace(wrapper)
    assert status_file.read_text() == "0\n", err
    assert err == ""


@pytest.mark.parametrize("fork,launcher", [("setsid", "env -i"), ("double", "own")])
def test_what_a_run_starts_ends_when_the_helper_is_killed(machine, fork, launcher):
    token = tokens("nethogs")["nethogs"]
    machine.stub("nethogs", stdout="Refreshing:\n", linger=600, escape=[fork, launcher, token])
    status_file = machine.tmp / "status"
    wrapper = start_helper(machine, CYCLE, wrap=[*ESCAPES_SHELL, str(status_file), str(machine.tmp), "", "0", "--"])
    try:
        wait_for(lambda: escaped(machine, "nethogs") and stub_pids(machine, "nethogs"))
        [shell] = child_pids(wrapper.pid)
        os.kill(program_pid(child_pids(shell), HELPER), signal.SIGKILL)
        wait_for(lambda: status_file.exists() and status_file.read_text().strip())
        # No stop ran; nethogs's run ends with the helper all the same.
        wait_for(lambda: not sleeping(token) and not stub_pids(machine, "nethogs"))
    finally:
        end_namespace(wrapper)
    assert status_file.read_text() == f"{128 + signal.SIGKILL}\n"


# ---- exhausted memory ----

HEAP_LIMITED = BUILD / "tests" / "unit" / "lorquin-helper-heap-limited"
HEAP_LIMIT_MB = 48
# A network namespace of its own (the listener hears nothing) and the one
# drive of ONE_DRIVE.
ALONE_WITH_ONE_DRIVE = ["unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        'mount -t tmpfs none /sys/block && mkdir -p /sys/block/sda/device && exec "$@"', "sh"]
# Output far beyond the heap limit, then, at the next call, a short answer.
MEGABYTE_LINES = ["x" * 1_000_000 + "\n", 60]


@pytest.mark.skipif(not HEAP_LIMITED.exists(), reason="no heap-limited build of the helper")
def test_memory_exhausted_by_tool_output_ends_no_side_for_good(machine):
    # tcpdump and smartctl: 60 MB each, so that each runs out of memory on its
    # first try; the second answers are short. (A nethogs block is bounded
    # far below the limit: nethogs runs out only when the others leave it no
    # room, and then shows the same table when started again.)
    machine.stub("nethogs", stdout="Refreshing:\nfirefox/4242/1000\t12.5\t3\nRefreshing:\n", linger=60)
    machine.stub("tcpdump", answers=[{"flood": MEGABYTE_LINES}, {"stdout": "{ 0x6, 0, 0, 0x00000000 },\n"}])
    machine.stub("smartctl", answers=[{"flood": MEGABYTE_LINES}, {"stdout": json.dumps(NVME_ANSWER)}])
    env = {**machine.env, **CYCLE, "LORQUIN_TEST_HEAP_LIMIT_MB": str(HEAP_LIMIT_MB)}
    helper = subprocess.Popen([*ALONE_WITH_ONE_DRIVE, str(HEAP_LIMITED)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    run = machine.run_dir
    try:
        # Drive health and the listener were tried again; nethogs's table
        # is written.
        # The first mark publishes the empty block before it: wait for the
        # block with the process.
        net = wait_for(lambda: (run / "net.json").exists() and (n := load(run / "net.json"))["procs"] and n)
        assert net["procs"] == {"4242": [12.5, 3, "firefox"]}
        smart = wait_for(lambda: (run / "smart.json").exists() and load(run / "smart.json"))
        assert list(smart["disks"]) == ["sda"]
        wait_for(lambda: (run / "lan.json").exists() and load(run / "lan.json")["error"] is None and
                 len(machine.calls("tcpdump")) == 2)
        assert len(machine.calls("smartctl")) == 2
        # Still cycling.
        first = load(run / "procs.json")
        wait_for(lambda: load(run / "procs.json")["ts"] > first["ts"])
        # unshare and the shell become the helper: the signal reaches it.
        helper.send_signal(signal.SIGTERM)
        out, err = helper.communicate(timeout=PATIENCE)
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.communicate()
        left = [pid for name in ("nethogs", "tcpdump", "smartctl") for pid in stub_pids(machine, name)]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    assert helper.returncode == 0
    assert out == "lorquin-helper 4.1.0: interval=1s pss=60s\n"
    # Each failure said on standard error (drive health's once, through its
    # file, which is then written again), and no other text.
    lines = err.splitlines()
    assert lines and all(line.endswith(": std::bad_alloc") or line.endswith(": written again") for line in lines), err
    assert lines.count("smart.json: not written: drive-health thread: std::bad_alloc") == 1, err
    assert "smart.json: written again" in lines, err
    assert left == []
    assert list(machine.temp.iterdir()) == []
    assert [n for n in ("net.json", "procs.json", "smart.json", "lan.json") if (run / n).exists()] == []


UNSANITIZED = BUILD / "tests" / "unit" / "lorquin-helper-unsanitized"
# Room given beyond the helper's own peak of address space (the first
# rounds, each side started once): a block of 65,536 processes published,
# read again and written into net.json needs about 9 MB of it.
FLOOD_ROOM_MB = 20
FLOOD_ROWS = 200_000


def vm_peak_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmPeak:"):
            return int(line.split()[1])
    raise AssertionError("no VmPeak")


# A sanitizer reserves terabytes of address space, so no address-space limit
# can be set under the sanitizer build: the same sources built without the
# sanitizers run under a real limit here.
@pytest.mark.skipif(not UNSANITIZED.exists(), reason="no build of the helper without sanitizers")
def test_a_nethogs_flood_under_an_address_space_limit_stays_within_its_bounds(machine):
    go = machine.tmp / "flood"
    # Short rows of 200,000 processes in one block, once the limit is set.
    machine.stub("nethogs", start_when=str(go), stdout="Refreshing:\n", flood=["x/{n}/0\t1\t2\n", FLOOD_ROWS],
                 after="Refreshing:\n", linger=600)
    # One malloc arena: the address space is then what the helper holds, not
    # what each thread's arena reserves on this machine.
    env = {**CYCLE, "MALLOC_ARENA_MAX": "1"}
    # A network namespace of its own: the listener hears nothing.
    helper = start_helper(machine, env, wrap=["unshare", "--net"], program=UNSANITIZED)
    run = machine.run_dir
    try:
        wait_for(lambda: all((run / n).exists() for n in ("procs.json", "lan.json", "smart.json", "routing.json"))
                 and machine.calls("nethogs"))
        limit = (vm_peak_kb(helper.pid) + FLOOD_ROOM_MB * 1024) * 1024
        subprocess.run(["prlimit", f"--pid={helper.pid}", f"--as={limit}"], check=True)
        go.touch()
        # The block keeps its first 65,536 processes, and each round writes
        # net.json from the one published table.
        net = wait_for(lambda: (run / "net.json").exists() and (n := load(run / "net.json"))["procs"] and n)
        assert len(net["procs"]) == 65536
        assert (net["procs"]["0"], net["procs"]["65535"]) == ([1, 2, "x"], [1, 2, "x"])
        wait_for(lambda: load(run / "net.json")["ts"] >= net["ts"] + 3)
        assert len(load(run / "net.json")["procs"]) == 65536
        status, out, err, _ = stop_helper(helper)
    finally:
        left = end_helper_and_nethogs(helper, machine)
    # Nothing ran out of memory, so nothing was reported.
    assert (status, out, err) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n", "")
    assert left == []


# ---- drive health ----

NVME_ANSWER = {
    "smartctl": {"messages": [{"string": "A", "severity": "error"}, {"string": "B", "severity": "information"},
                              {"string": "C"}]},
    "device": {"name": "/dev/nvme0", "type": "nvme"},
    "model_name": "Disk", "serial_number": "S1", "smart_status": {"passed": True},
    "power_on_time": {"hours": 1200}, "temperature": {"current": 41},
    "nvme_smart_health_information_log": {"percentage_used": 93, "available_spare": 100, "media_errors": 0,
                                          "unsafe_shutdowns": 12, "data_units_written": 36028797018963968},
}
NVME_RECORD = (
    '{"device":"/dev/nvme0","model":"Disk","serial":"S1","passed":true,"hours":1200,"temp":41,'
    '"wear_pct":93,"spare_pct":100,"media_errors":0,"reallocated":null,"pending":null,'
    '"unsafe_shutdowns":12,"written_bytes":18446744073709551615,"messages":["A"],'
    '"warnings":["93% of rated wear used"],"health":"warning"}')


def test_smart_json_holds_one_record_per_drive_smartctl_answered(machine):
    machine.stub("smartctl", stdout=json.dumps(NVME_ANSWER))
    start = time.time()
    helper = start_helper(machine, CYCLE)
    try:
        path = machine.run_dir / "smart.json"
        wait_for(lambda: path.exists())
        text = path.read_text()
        status, _, err, _ = stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
    assert (status, err) == (0, "")
    calls = machine.calls("smartctl")
    for args in calls:
        assert args[:4] == ["-j", "-a", "-n", "standby"] and args[4].startswith("/dev/")
    names = [args[4][len("/dev/"):] for args in calls]
    assert names == sorted(names)
    ts = json.loads(text)["ts"]
    assert start - 1 <= ts <= time.time()
    disks = ",".join(f'"{n}":{NVME_RECORD}' for n in names)
    assert text == '{"ts":' + json.dumps(ts) + ',"disks":{' + disks + "}}"


@pytest.mark.skipif(installed("smartctl"), reason="smartctl is installed on this machine")
def test_without_smartctl_disks_is_null(machine):
    helper = start_helper(machine, CYCLE)
    try:
        path = machine.run_dir / "smart.json"
        wait_for(lambda: path.exists())
        pairs = read_pairs(path)
        stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
    assert [k for k, _ in pairs] == ["ts", "disks"] and pairs[1][1] is None


# ---- routing ----

BGP_SUMMARY = json.dumps({
    "ipv4Unicast": {"routerId": "10.0.0.1", "peers": {
        "10.0.0.2": {"remoteAs": 65002, "state": "Established", "peerUptime": "01:02:03", "pfxRcd": 12},
        "10.0.0.3": {"remoteAs": 65003, "state": "Active", "pfxRcd": 0}}},
    "ipv6Unicast": {"peers": {"swp1": {"remoteAs": "external", "state": "Idle"}}},
})
OSPF_NEIGHBORS = json.dumps({"neighbors": {"10.0.0.9": [
    {"nbrState": "Full/DR", "ifaceAddress": "192.0.2.9", "ifaceName": "eth0:192.0.2.1"},
    {"nbrState": None, "state": "2-Way", "address": "198.51.100.9", "ifaceName": "eth1"}]}})
BIRD_TABLE = ("BIRD 2.0.12 ready.\n"
              "Name       Proto      Table      State  Since         Info\n"
              "device1    Device     ---        up     2024-05-01\n"
              "up4        BGP        ---        up     10:00:00.000  Established\n")
BGP_RECORDS = [
    {"proto": "BGP", "peer": "10.0.0.2", "family": "ipv4Unicast", "asn": 65002, "state": "Established",
     "up": "01:02:03", "prefixes": 12},
    {"proto": "BGP", "peer": "10.0.0.3", "family": "ipv4Unicast", "asn": 65003, "state": "Active",
     "up": None, "prefixes": 0},
    {"proto": "BGP", "peer": "swp1", "family": "ipv6Unicast", "asn": "external", "state": "Idle",
     "up": None, "prefixes": None},
]
OSPF_RECORDS = [
    {"proto": "OSPF", "peer": "10.0.0.9", "state": "Full/DR", "addr": "192.0.2.9", "iface": "eth0:192.0.2.1"},
    {"proto": "OSPF", "peer": "10.0.0.9", "state": "2-Way", "addr": "198.51.100.9", "iface": "eth1"},
]
BIRD_RECORDS = [
    {"proto": "Device", "peer": "device1", "state": "up", "info": ""},
    {"proto": "BGP", "peer": "up4", "state": "up", "info": "Established"},
]


# The helper runs in a process namespace of its own, with its own /proc: it
# sees the daemons the test starts there (copies of sleep under the daemons'
# names, each running under its name before the next starts), and nothing of
# the processes of tests that run beside it. Their "name pid" lines go to
# the file named first.
OWN_PIDS = ["unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", r"""
log="$1"; dir="$2"; shift 2
while [ "$1" != -- ]; do
  "$dir/$1" 120 &
  while [ "$(cat /proc/$!/comm 2>/dev/null)" != "$1" ]; do sleep 0.01; done
  echo "$1 $!" >> "$log"
  shift
done
shift
exec "$@"
""", "sh"]


def run_routing(machine, names):
    """routing.json's members in file order, from a helper run beside the
    daemons `names`, and the daemons' names in the order of their ids."""
    path = machine.run_dir / "routing.json"
    folder, log = machine.tmp / "daemons", machine.tmp / "daemon-pids"
    folder.mkdir(exist_ok=True)
    for name in names:
        if not (folder / name).exists():
            shutil.copy("/bin/sleep", folder / name)
    helper = start_helper(machine, CYCLE, wrap=[*OWN_PIDS, str(log), str(folder), *names, "--"])
    try:
        wait_for(lambda: path.exists())
        pairs = read_pairs(path)
        # unshare leaves the stop signal to the helper, its child.
        children = pathlib.Path(f"/proc/{helper.pid}/task/{helper.pid}/children")
        os.kill(int(children.read_text().split()[0]), signal.SIGTERM)
        _, err = helper.communicate(timeout=PATIENCE)
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.communicate()
    assert (helper.returncode, err) == (0, "")
    by_id = sorted((int(pid), name) for name, pid in (line.split() for line in log.read_text().splitlines()))
    first_met = list(dict.fromkeys(name for _, name in by_id))
    return pairs, first_met


def test_routing_json_lists_daemons_and_peers_of_each_suite(machine):
    machine.stub("vtysh", answers=[{"stdout": BGP_SUMMARY}, {"stdout": OSPF_NEIGHBORS}])
    machine.stub("birdc", stdout=BIRD_TABLE)
    start = time.time()
    pairs, first_met = run_routing(machine, ["ospfd", "bird6", "bgpd", "ospfd", "bird"])
    assert [k for k, _ in pairs] == ["ts", "daemons", "peers"]
    assert start <= pairs[0][1] <= time.time()
    # Each daemon once, in the order its first process was met in /proc.
    labels = {"bgpd": "BGP", "ospfd": "OSPF", "bird": "BIRD", "bird6": "BIRD"}
    assert pairs[1][1] == [(name, labels[name]) for name in first_met]
    peers = [dict(p) for p in pairs[2][1]]
    assert peers == BGP_RECORDS + OSPF_RECORDS + BIRD_RECORDS
    assert [list(dict(p)) for p in pairs[2][1]][0] == ["proto", "peer", "family", "asn", "state", "up", "prefixes"]
    assert machine.calls("vtysh") == [["-c", "show bgp summary json"], ["-c", "show ip ospf neighbor json"]]
    assert machine.calls("birdc") == [["show", "protocols"]]


def test_routing_client_that_hangs_is_cut_off_and_the_rest_follows(machine):
    machine.stub("vtysh", sleep=600, stdout=BGP_SUMMARY)
    machine.stub("birdc", stdout=BIRD_TABLE)
    begin = time.monotonic()
    # Well before the stub would have answered: vtysh was killed at its limit.
    pairs, _ = run_routing(machine, ["bgpd", "bird"])
    assert time.monotonic() - begin < PATIENCE
    assert [dict(p) for p in pairs[2][1]] == BIRD_RECORDS
    assert machine.calls("vtysh") == [["-c", "show bgp summary json"]]
    assert stub_pids(machine, "vtysh") == []


@pytest.mark.parametrize("names,daemons,vtysh,birdc,peers", [
    # zebra alone: vtysh is looked for but not run.
    (["zebra"], [("zebra", "FRR")], [], [], []),
    # bird6 alone is a BIRD daemon: birdc is run.
    (["bird6"], [("bird6", "BIRD")], [], [["show", "protocols"]], BIRD_RECORDS),
])
def test_which_clients_a_lone_daemon_asks(machine, names, daemons, vtysh, birdc, peers):
    machine.stub("vtysh", stdout=BGP_SUMMARY)
    machine.stub("birdc", stdout=BIRD_TABLE)
    pairs, _ = run_routing(machine, names)
    assert pairs[1][1] == daemons
    assert [dict(p) for p in pairs[2][1]] == peers
    assert (machine.calls("vtysh"), machine.calls("birdc")) == (vtysh, birdc)


# ---- exhausted address space, every side that reads a tool's answer ----

# Answers that each built far more than the room left beyond the helper's
# peak when a reader made a document of the answer: a tree of millions of
# members from a few megabytes of text, or one array of millions of numbers
# where the reader copies a single value. smartctl's such answers (millions
# of messages, an array of zeros as the device's name) are now read as they
# are read within a small multiple of their size (see
# test_an_answer_costs_a_small_multiple_of_its_size); vtysh's peers and
# birdc's rows are reduced until their records pass a file's bound, which
# with the answer may still be more than the room holds.
VTYSH_FLOOD = {"stdout": '{"ipv4Unicast":{"peers":{', "flood": ['"{n}":{},', 600_000], "after": '"x":{}}}}'}
VTYSH_REMOTE_AS_FLOOD = {"stdout": '{"ipv4Unicast":{"peers":{"x":{"remoteAs":[', "flood": ["0," * 1000, 4_000],
                         "after": "0]}}}}"}
BIRDC_FLOOD = {"stdout": "", "flood": ["p{n} BGP t up\n", 500_000]}
# What each tool answers first, one flood a call.
FLOODS = {"smartctl": [],
          "vtysh": [VTYSH_FLOOD, VTYSH_REMOTE_AS_FLOOD, VTYSH_REMOTE_AS_FLOOD],
          "birdc": [BIRDC_FLOOD] * 3}


class KeptHelper:
    """The unsanitized helper (or `program`) beside the daemons `names`, in
    namespaces of its own with one drive (or the `drives` named), under an
    address-space limit when given one; its exit status goes to `status`."""

    def __init__(self, machine, names, limit=None, env=None, program=UNSANITIZED, drives=None):
        self.machine, self.status, self.program = machine, machine.tmp / "status", program
        self.status.unlink(missing_ok=True)
        folder = machine.tmp / "daemons"
        folder.mkdir(exist_ok=True)
        for name in names:
            shutil.copy("/bin/sleep", folder / name)
        prefix = ["prlimit", f"--as={limit}", "--"] if limit else []
        # One malloc arena: the address space is then what the helper holds,
        # not what each thread's arena reserves on this machine.
        env = {**CYCLE, "MALLOC_ARENA_MAX": "1", **(env or {})}
        if drives:
            env["DRIVES"] = " ".join(drives)
        self.wrapper = start_helper(machine, env, program=program,
                                    wrap=[*KEEPING_SHELL, str(self.status), str(folder), *names, "--", *prefix])
        self.err = None

    def wait_for(self, condition):
        """Waits for `condition`; a helper that ended fails the wait at once."""
        def check():
            if self.status.exists() and self.status.read_text().strip():
                raise AssertionError(f"the helper ended with status {self.status.read_text().strip()}")
            return condition()
        return wait_for(check)

    def pid(self):
        [shell] = child_pids(self.wrapper.pid)
        return program_pid(child_pids(shell), self.program)

    def stop(self):
        """Stops the helper; its exit status."""
        os.kill(self.pid(), signal.SIGTERM)
        wait_for(lambda: self.status.exists() and self.status.read_text().strip())
        return int(self.status.read_text())

    def watch(self, body):
        """Runs `body` (waits on the running helper), then ends what is left:
        body's result (None when a wait failed), the failed wait, and the
        helper's standard error."""
        result = ended = None
        try:
            result = body()
        except AssertionError as failure:
            ended = failure
        finally:
            err = self.end()
        return result, ended, err

    def end(self):
        """Ends what is left; the helper's standard error."""
        for shell in child_pids(self.wrapper.pid):
            os.kill(shell, signal.SIGKILL)
        self.wrapper.kill()
        _, err = self.wrapper.communicate(timeout=PATIENCE)
        # unshare's own words when it passes on the SIGKILL that ended its
        # shell at the teardown are not the helper's.
        self.err = "".join(line for line in err.splitlines(True) if not line.startswith("unshare: sigprocmask"))
        return self.err


@pytest.mark.skipif(not UNSANITIZED.exists(), reason="no build of the helper without sanitizers")
def test_tool_floods_under_an_address_space_limit_end_no_side_and_not_the_helper(machine):
    shorts = {"smartctl": {"stdout": json.dumps(NVME_ANSWER)}, "vtysh": {"stdout": BGP_SUMMARY},
              "birdc": {"stdout": BIRD_TABLE}}
    run = machine.run_dir
    # The helper's own peak of address space, once each side has run with
    # short answers. (Drive health runs once an hour unless its run failed,
    # so the floods are its first answers, in a second run under the limit.)
    for tool, short in shorts.items():
        machine.stub(tool, answers=[short])
    first = KeptHelper(machine, ["bgpd", "bird"])
    try:
        first.wait_for(lambda: all((run / n).exists() for n in ("procs.json", "smart.json", "routing.json")))
        peak_kb = vm_peak_kb(first.pid())
        status = first.stop()
    finally:
        first.end()
    assert (status, first.err) == (0, "")
    for tool in shorts:
        (machine.stub_dir / f"{tool}.calls").unlink()

    # Each tool floods its first calls, then answers short. A side whose run
    # failed is due again the next round.
    for tool, short in shorts.items():
        machine.stub(tool, answers=FLOODS[tool] + [short])
    helper = KeptHelper(machine, ["bgpd", "bird"], limit=(peak_kb + FLOOD_ROOM_MB * 1024) * 1024)
    last = {tool: len(FLOODS[tool]) + 1 for tool in FLOODS}
    # Drive health answers short; it runs again only if the routing floods
    # left it no room.
    last["smartctl"] = 1

    def until_stopped():
        smart = helper.wait_for(lambda: len(machine.calls("smartctl")) >= last["smartctl"]
                                and (run / "smart.json").exists() and (s := load(run / "smart.json"))["disks"] and s)
        routing = helper.wait_for(lambda: len(machine.calls("birdc")) >= last["birdc"]
                                  and (run / "routing.json").exists() and (r := load(run / "routing.json"))["peers"]
                                  and r)
        procs = load(run / "procs.json")
        helper.wait_for(lambda: load(run / "procs.json")["ts"] > procs["ts"])
        return smart, routing, helper.stop()
    outcome, ended, err = helper.watch(until_stopped)
    assert ended is None, f"{ended}\n{err}"
    smart, routing, status = outcome
    assert status == 0, err
    assert list(smart["disks"]) == ["sda"] and "error" not in smart
    assert routing["peers"] == BGP_RECORDS + BIRD_RECORDS
    assert len(machine.calls("vtysh")) >= last["vtysh"]
    # The routing floods ran their side out of memory or past a file's bound:
    # each cause was said once, through routing.json, and once more when it
    # was written again; nothing else was said.
    lines = err.splitlines()
    beyond = "routing.json: the answers make more than the 8388608 bytes the file may hold"
    assert any(line.startswith("routing.json: ") and line != "routing.json: written again" for line in lines), err
    assert all(line.endswith(": std::bad_alloc") or line == beyond or line.endswith(": written again")
               for line in lines), err
    assert len(set(lines)) == len(lines), err


# An answer of millions of members that nothing reads, read whole under a
# limit and dropped: the document is freed with its arena, allocating
# nothing, however many members it holds. Large allocations are always
# mapped afresh and given back (a fixed threshold), so the address space is
# what the helper holds: reading this answer takes between 240 and 280 MB
# beyond the helper's own peak (a value of 24 bytes per member, held once on
# the reader's stack and once in the document).
BIG_MEMBERS = 4_000_000
BIG_ANSWER = {"stdout": '{"model_name":"BIG","smart_status":{"passed":true},"filler":[',
              "flood": ["1,", BIG_MEMBERS - 1], "after": "1]}"}
BIG_ROOM_MB = 320
EXACT_MALLOC = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072"}


def own_peak_kb(machine, names, tool, short, written):
    """The helper's own peak of address space once `tool` has answered
    `short` and `written` is there; the stand-in's calls are forgotten."""
    machine.stub(tool, answers=[short])
    first = KeptHelper(machine, names, env=EXACT_MALLOC)
    try:
        first.wait_for(lambda: (machine.run_dir / written).exists())
        peak_kb = vm_peak_kb(first.pid())
        status = first.stop()
    finally:
        first.end()
    assert (status, first.err) == (0, "")
    (machine.stub_dir / f"{tool}.calls").unlink()
    return peak_kb


@pytest.mark.skipif(not UNSANITIZED.exists(), reason="no build of the helper without sanitizers")
def test_a_large_answer_dropped_under_an_address_space_limit_ends_nothing(machine):
    run = machine.run_dir
    peak_kb = own_peak_kb(machine, [], "smartctl", {"stdout": json.dumps(NVME_ANSWER)}, "smart.json")
    machine.stub("smartctl", answers=[BIG_ANSWER, {"stdout": json.dumps(NVME_ANSWER)}])
    helper = KeptHelper(machine, [], limit=(peak_kb + BIG_ROOM_MB * 1024) * 1024, env=EXACT_MALLOC)
    ended = None
    try:
        smart = helper.wait_for(lambda: (run / "smart.json").exists() and "sda" in (m := load(run / "smart.json"))["disks"]
                                and m)
        procs = load(run / "procs.json")
        helper.wait_for(lambda: load(run / "procs.json")["ts"] > procs["ts"])
        status = helper.stop()
    except AssertionError as failure:
        ended = failure
    finally:
        err = helper.end()
    assert ended is None, f"{ended}\n{err}"
    assert (status, err) == (0, "")
    # The large answer was read whole and reduced like any other.
    assert smart["disks"]["sda"]["model"] == "BIG"
    assert len(machine.calls("smartctl")) == 1


# Answers of nearly the 64 MiB a captured stream may hold, each read under an
# address-space limit of five times its size beyond the helper's own peak.
# smartctl's 21 million messages are walked and none but the last kept;
# its device name is an array of 33 million zeros, which the record
# copies whole: the answer and the copy (whose room doubles as it grows)
# take about four times the answer at their peak, and the record goes no
# further. vtysh's answers are a little over a third of that, as vtysh has
# 5 s to give its answer, which on a loaded machine is not enough to copy
# 64 MiB through a pipe: its summary holds 12 million zeros that no record
# takes, beside one peer; and 80,000 peers with every field vtysh writes for
# one and a list of counts no record takes. A reader that builds a document of
# the answer first needs 16 to 24 bytes a value, 25 to 30 times the answer
# for the zeros and more than five times for the peers: its side runs out.
#
# 2.1 million minimal peers (21 MB, as 6.4 million would be 64 MB), under a
# limit of five times their size: a reader that makes every peer's record
# before it looks at the file's bound holds some 18 times the answer, and its
# side runs out.
#
# And many answers of one pass: 24 drives whose smartctl answers 2 MB each,
# every one a record of 2 MB, under a limit of five times the bound of a
# file beyond the peak. A probe that makes every record before it looks at
# the bound holds 48 MB of them, and their file twice over: it runs out.
HUGE_ROOM_TIMES = 5
SIDE_FILE_BOUND = 8 << 20
PEER_FIELDS = ('{"remoteAs":65002,"version":4,"msgRcvd":1000,"msgSent":1000,"tableVersion":0,"outq":0,"inq":0,'
               '"peerUptime":"01:02:03","peerUptimeMsec":3723000,"pfxRcd":12,"pfxSnt":1,"state":"Established",'
               '"connectionsEstablished":1,"connectionsDropped":0,"idType":"ipv4","counts":[' + "0," * 39 + "0]}")
PEER_RECORD = {"proto": "BGP", "family": "ipv4Unicast", "asn": 65002, "state": "Established", "up": "01:02:03",
               "prefixes": 12}
# Peers of four letters or digits each, with nothing in them: 10 bytes a peer.
NAME_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
MANY_DRIVES = [f"sd{a}{b}" for a in "abc" for b in "abcdefgh"]
# (tool, daemons, file, drives, answer)
HUGE_ANSWERS = {
    "smartctl messages": ("smartctl", [], "smart.json", None,
                          {"stdout": '{"smartctl":{"messages":[', "flood": ["{}," * 1000, 21_000],
                           "after": '{"severity":"error","string":"A"}]},"smart_status":{"passed":true}}'}),
    "smartctl name": ("smartctl", [], "smart.json", None,
                      {"stdout": '{"device":{"name":[', "flood": ["0," * 1000, 33_000],
                       "after": '0]},"smart_status":{"passed":true}}'}),
    "smartctl drives": ("smartctl", [], "smart.json", MANY_DRIVES,
                        {"stdout": '{"model_name":"', "flood": ["m" * 1000, 2_000],
                         "after": '","smart_status":{"passed":true}}'}),
    "vtysh zeros": ("vtysh", ["bgpd"], "routing.json", None,
                    {"stdout": '{"ipv4Unicast":{"routerId":"10.0.0.1","ribCount":[', "flood": ["0," * 1000, 12_000],
                     "after": '0],"peers":{"10.0.0.2":' + PEER_FIELDS + "}}}"}),
    "vtysh peers": ("vtysh", ["bgpd"], "routing.json", None,
                    {"stdout": '{"ipv4Unicast":{"routerId":"10.0.0.1","peers":{', "flood": ['"p{n}":' + PEER_FIELDS + ",",
                                                                                            80_000],
                     "after": '"last":{}}}}'}),
    "vtysh minimal peers": ("vtysh", ["bgpd"], "routing.json", None,
                            {"stdout": '{"ipv4Unicast":{"peers":{', "minimal peers": 2_100_000,
                             "after": '"last":{}}}}'}),
}


# What these make (66 MB of device name, 48 MB of model names, 80,000 and
# 2.1 million peer records) is more than a file of the run directory may hold.
BEYOND_A_FILE = {"smartctl name", "smartctl drives", "vtysh peers", "vtysh minimal peers"}


MESSAGES_RECORD = (
    '{"device":null,"model":null,"serial":null,"passed":true,"hours":null,"temp":null,"wear_pct":null,'
    '"spare_pct":null,"media_errors":null,"reallocated":null,"pending":null,"unsafe_shutdowns":null,'
    '"written_bytes":null,"messages":["A"],"warnings":[],"health":"good"}')


def answer_bytes(answer):
    if "minimal peers" in answer:
        return len(answer["stdout"]) + len('"abcd":{},') * answer["minimal peers"] + len(answer["after"])
    line, count = answer["flood"]
    digits = sum(len(str(n)) for n in range(count))
    return len(answer["stdout"]) + len(line) * count + line.count("{n}") * (digits - 3 * count) + len(answer["after"])


def rendered(machine, name, answer):
    """The answer written out once, for the stand-in to copy: a flood of
    millions of short pieces made afresh at every call could take a loaded
    machine longer than the client's 5 seconds."""
    path = machine.tmp / f"{name}.answer"
    with open(path, "w", encoding="utf-8") as f:
        f.write(answer["stdout"])
        if "minimal peers" in answer:
            names = itertools.islice(itertools.product(NAME_CHARS, repeat=4), answer["minimal peers"])
            while chunk := "".join('"%s%s%s%s":{},' % name for name in itertools.islice(names, 100_000)):
                f.write(chunk)
        else:
            line, count = answer["flood"]
            for n in range(count):
                f.write(line.replace("{n}", str(n)))
        f.write(answer["after"])
    assert path.stat().st_size == answer_bytes(answer)
    return {"stdout_file": str(path)}


def made_by(case, text):
    """Whether `text`, a file the side wrote, is the one this answer makes:
    a run whose client ran past its time on a loaded machine writes a file
    without its peers, and the next run is asked the same answer."""
    made = json.loads(text)
    if case in BEYOND_A_FILE:
        return "error" in made
    if case == "smartctl messages":
        return "sda" in made["disks"]
    return made["peers"] != []


@pytest.mark.skipif(not UNSANITIZED.exists(), reason="no build of the helper without sanitizers")
@pytest.mark.parametrize("case", list(HUGE_ANSWERS))
def test_an_answer_costs_a_small_multiple_of_its_size(machine, case):
    tool, daemons, name, drives, answer = HUGE_ANSWERS[case]
    size = answer_bytes(answer)
    if drives:
        assert size * len(drives) > 5 * SIDE_FILE_BOUND
        room = HUGE_ROOM_TIMES * SIDE_FILE_BOUND
    elif tool == "vtysh":
        assert 20 << 20 < size < 30 << 20
        room = HUGE_ROOM_TIMES * size
    else:
        assert 60 << 20 < size < 64 << 20
        room = HUGE_ROOM_TIMES * size
    run = machine.run_dir
    short = {"stdout": json.dumps(NVME_ANSWER) if tool == "smartctl" else BGP_SUMMARY}
    peak_kb = own_peak_kb(machine, daemons, tool, short, name)
    machine.stub(tool, answers=[rendered(machine, tool, answer)])
    helper = KeptHelper(machine, daemons, limit=peak_kb * 1024 + room, env=EXACT_MALLOC, drives=drives)

    def until_stopped():
        text = helper.wait_for(lambda: (run / name).exists() and made_by(case, t := (run / name).read_text()) and t)
        return text, helper.stop()
    outcome, ended, err = helper.watch(until_stopped)
    last = (run / name).read_text()[:200] if (run / name).exists() else None
    assert ended is None, f"{ended}\n{err}\ncalls at {machine.call_times(tool)}; {name}: {last}"
    text, status = outcome
    ts = text[len('{"ts":'):text.index(",")]
    if case in BEYOND_A_FILE:
        # What it makes is more than a file of the run directory may hold:
        # the file says so, naming the bound, and so does standard error,
        # once; nothing ran out of memory.
        assert (status, err) == (0, f"{name}: the answers make more than the 8388608 bytes the file may hold\n"), err
        made = json.loads(text)
        assert list(made)[1:] == (["disks", "error"] if tool == "smartctl" else ["daemons", "peers", "error"])
        counted = re.fullmatch(r"the answers make (\d+) bytes, more than the 8388608 bytes the file may hold",
                               made["error"])
        assert counted and int(counted[1]) > SIDE_FILE_BOUND, made["error"]
        if drives:
            # No drive was asked once the records passed the bound.
            assert len(machine.calls(tool)) == SIDE_FILE_BOUND // size + 1
        return
    # Read whole and written: nothing ran out of memory, so nothing was said.
    assert (status, err) == (0, ""), err
    if case == "smartctl messages":
        assert text == '{"ts":' + ts + ',"disks":{"sda":' + MESSAGES_RECORD + "}}"
        return
    assert json.loads(text)["peers"] == [{**PEER_RECORD, "peer": "10.0.0.2"}]


# birdc's answer of 130,000 rows is read whole (2 MB), but its reduction
# into records (7.5 MB of them, within a file's bound, and their room doubled
# as it grows) runs out of the room part way. The records made so far are
# dropped while the failure unwinds, which takes room of its own: the
# reserve's, which the failed allocation gave back. (Rows of a kind no record
# takes are read in less than 10 MB; the reduction needs about 20.)
BIRDC_ROWS = 130_000
UNWIND_ROOM_MB = 14


@pytest.mark.skipif(not UNSANITIZED.exists(), reason="no build of the helper without sanitizers")
def test_memory_running_out_while_an_answer_is_reduced_ends_only_that_run(machine):
    run = machine.run_dir
    peak_kb = own_peak_kb(machine, ["bird"], "birdc", {"stdout": BIRD_TABLE}, "routing.json")
    machine.stub("birdc", answers=[{"stdout": "", "flood": ["p{n} BGP t up\n", BIRDC_ROWS]}, {"stdout": BIRD_TABLE}])
    helper = KeptHelper(machine, ["bird"], limit=(peak_kb + UNWIND_ROOM_MB * 1024) * 1024, env=EXACT_MALLOC)
    ended = None
    try:
        helper.wait_for(lambda: (run / "routing.json").exists() and load(run / "routing.json")["peers"] == BIRD_RECORDS)
        status = helper.stop()
    except AssertionError as failure:
        ended = failure
    finally:
        err = helper.end()
    assert ended is None, f"{ended}\n{err}"
    assert status == 0, err
    # The run that ran out was said, once, through its file, and the next one
    # wrote its peers.
    assert err == "routing.json: not written: routing thread: std::bad_alloc\nrouting.json: written again\n", err
    assert len(machine.calls("birdc")) == 2


# About 3 MB of very many small members in each answer, as nothing bounds
# their number: read in time that grows with their size, each answer reaches
# its file well within the wait. (A reader whose cost grows with the square
# of the members takes minutes on each.) smartctl's record is written whole;
# the routing answers would make 560,002 records, some 55 MB, more than a
# file of the run directory may hold (8 MiB): the BGP answer is reduced
# until its records pass the bound, and routing.json takes its not-started
# form, naming the bound, as standard error does once.
MANY = 280_000


def members(template, count=MANY):
    return ",".join(template.replace("{n}", str(n)) for n in range(count))


def test_answers_of_very_many_members_reach_their_files_whole(machine):
    bgp = '{"ipv4Unicast":{"peers":{' + members('"{n}":{}') + ',"last":{"remoteAs":65001,"state":"Established"}}}}'
    ospf = '{"neighbors":{' + members('"{n}":{}') + ',"last":{"nbrState":"Full/DR","ifaceName":"eth0"}}}'
    smartctl = ('{' + members('"m{n}":0') + ',"device":{"name":"/dev/sda"},"smart_status":{"passed":true},'
                '"temperature":{"current":41}}')
    assert all(len(text) > 3_000_000 for text in (bgp, ospf, smartctl))
    machine.stub("vtysh", answers=[{"stdout": bgp}, {"stdout": ospf}])
    machine.stub("smartctl", stdout=smartctl)
    run = machine.run_dir
    helper = KeptHelper(machine, ["bgpd", "ospfd"], program=HELPER)

    # The files these answers make: a run whose client ran past its time on a
    # loaded machine writes one without them, and the next run is asked
    # again.
    def until_stopped():
        routing = helper.wait_for(lambda: (run / "routing.json").exists() and "error" in (r := load(run / "routing.json"))
                                  and r)
        smart = helper.wait_for(lambda: (run / "smart.json").exists() and "sda" in (m := load(run / "smart.json"))["disks"]
                                and m)
        return routing, smart, helper.stop()
    outcome, ended, err = helper.watch(until_stopped)
    assert ended is None, f"{ended}\n{err}"
    routing, smart, status = outcome
    assert (status, err) == (0, "routing.json: the answers make more than the 8388608 bytes the file may hold\n")
    assert (list(routing), routing["peers"]) == (["ts", "daemons", "peers", "error"], [])
    assert str(8 * 1024 * 1024) in routing["error"], routing["error"]
    record = smart["disks"]["sda"]
    assert (record["device"], record["temp"], record["health"]) == ("/dev/sda", 41, "good")


# ---- the keeper of a run ----

def keeper_of(pid):
    """The parent of a run's program: its keeper."""
    found = state_and_parent(pid)
    assert found is not None
    return found[1]


def vm_size_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmSize:"):
            return int(line.split()[1])
    raise AssertionError("no VmSize")


SEIZED = BUILD / "tests" / "unit" / "seccomp-refuse"


# How a run ends, and what each case's tool does: it leaves a sleeper in a
# session of its own whose parent ends at once, under an empty environment,
# then answers (smartctl), hangs past its 5 s limit (vtysh), stops itself
# (vtysh) or runs on (nethogs).
END_CAUSES = {
    "program exits": ("smartctl", {"stdout": json.dumps(NVME_ANSWER)}),
    "deadline": ("vtysh", {"sleep": 600}),
    "program stopped at the end": ("vtysh", {"signal": signal.SIGSTOP}),
    "stop": ("nethogs", {"stdout": "Refreshing:\n", "linger": 600}),
    "helper killed": ("nethogs", {"stdout": "Refreshing:\n", "linger": 600}),
    "keeper killed": ("nethogs", {"stdout": "Refreshing:\n", "linger": 600}),
}


@pytest.mark.parametrize("cause", list(END_CAUSES))
def test_the_end_of_a_run_by_every_cause_leaves_nothing_of_it(machine, cause):
    tool, answer = END_CAUSES[cause]
    token = tokens(tool)[tool]
    machine.stub(tool, answers=[{**answer, "escape": ["double", "env -i", token]}, {"stdout": "", "linger": 600}])
    status_file = machine.tmp / "status"
    folder = machine.tmp / "daemons"
    folder.mkdir()
    shutil.copy("/bin/sleep", folder / "bgpd")
    wrapper = start_helper(machine, CYCLE, wrap=[*ESCAPES_SHELL, str(status_file), str(folder), "", "0", "bgpd", "--"])
    helper_ended = None
    try:
        # The stand-in goes on once its sleeper runs (smartctl's may be gone
        # again by now).
        wait_for(lambda: escaped(machine, tool))
        [shell] = child_pids(wrapper.pid)
        helper = program_pid(child_pids(shell), HELPER)
        if cause == "program exits":
            wait_for(lambda: (machine.run_dir / "smart.json").exists())
        elif cause in ("deadline", "program stopped at the end"):
            wait_for(lambda: (machine.run_dir / "routing.json").exists())
        elif cause == "stop":
            os.kill(helper, signal.SIGTERM)
        elif cause == "helper killed":
            os.kill(helper, signal.SIGKILL)
        elif cause == "keeper killed":
            [program] = stub_pids(machine, "nethogs")
            keeper = keeper_of(program)
            assert keeper != helper and keeper_of(keeper) == helper
            os.kill(keeper, signal.SIGKILL)
            # The run is over; the supervisor starts nethogs again.
            wait_for(lambda: len(machine.calls("nethogs")) == 2)
            assert program not in stub_pids(machine, "nethogs")
        # Nothing the run started is left: not its program, not what left its
        # session and environment.
        wait_for(lambda: not sleeping(token))
        if cause not in ("stop", "helper killed"):
            wait_for(lambda: cause != "keeper killed" or len(stub_pids(machine, tool)) == 1)
            os.kill(helper, signal.SIGTERM)
        wait_for(lambda: status_file.exists() and status_file.read_text().strip())
        helper_ended = status_file.read_text()
        wait_for(lambda: stub_pids(machine, tool) == [])
    finally:
        err = end_namespace(wrapper)
    # The shell that ran the helper says how a signal ended it.
    killed = cause == "helper killed"
    assert helper_ended == (f"{128 + signal.SIGKILL}\n" if killed else "0\n"), err
    assert err == ("Killed\n" if killed else "")


@pytest.mark.skipif(not SEIZED.exists(), reason="no seccomp-refuse build")
def test_runs_start_where_close_range_is_refused(machine):
    # A kernel before 5.9, or a seccomp profile that does not list
    # close_range: every run starts all the same.
    machine.stub("smartctl", stdout=json.dumps(NVME_ANSWER))
    machine.stub("nethogs", stdout="Refreshing:\nfirefox/4242/1000\t12.5\t3\nRefreshing:\n", linger=600)
    helper = start_helper(machine, CYCLE, wrap=[*ONE_DRIVE, str(SEIZED), "close_range", "--"])
    run = machine.run_dir
    try:
        smart = wait_for(lambda: (run / "smart.json").exists() and load(run / "smart.json"))
        # The first mark publishes the empty block before it: wait for the
        # block with the process.
        net = wait_for(lambda: (run / "net.json").exists() and (n := load(run / "net.json"))["procs"] and n)
        status, out, err, _ = stop_helper(helper)
    finally:
        left = end_helper_and_nethogs(helper, machine)
    assert (status, out, err, left) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n", "", [])
    assert list(smart["disks"]) == ["sda"] and smart["disks"]["sda"]["device"] == "/dev/nvme0"
    assert net["procs"] == {"4242": [12.5, 3, "firefox"]}


@pytest.mark.skipif(not SEIZED.exists(), reason="no seccomp-refuse build")
def test_runs_without_a_process_namespace_of_their_own_still_end_whole_and_it_is_said_once(machine):
    # The kernel refuses a process namespace (no CAP_SYS_ADMIN, say): each
    # run is kept in the helper's, whose /proc is its own here, so its keeper
    # finds and ends what the run left.
    token = tokens("smartctl", "vtysh")
    machine.stub("smartctl", stdout=json.dumps(NVME_ANSWER), escape=["double", "env -i", token["smartctl"]])
    machine.stub("vtysh", answers=[{"sleep": 600, "escape": ["setsid", "env -i", token["vtysh"]]}, {}])
    status_file, folder = machine.tmp / "status", machine.tmp / "daemons"
    folder.mkdir()
    shutil.copy("/bin/sleep", folder / "bgpd")
    wrapper = start_helper(machine, CYCLE, wrap=[*ESCAPES_SHELL, str(status_file), str(folder), "", "0", "bgpd", "--",
                                                 str(SEIZED), "newpid", "--"])
    try:
        wait_for(lambda: escaped(machine, "smartctl") and escaped(machine, "vtysh"))
        smart = wait_for(lambda: (machine.run_dir / "smart.json").exists() and load(machine.run_dir / "smart.json"))
        wait_for(lambda: not sleeping(token["smartctl"]))
        wait_for(lambda: (machine.run_dir / "routing.json").exists())
        wait_for(lambda: not sleeping(token["vtysh"]))
        [shell] = child_pids(wrapper.pid)
        os.kill(program_pid(child_pids(shell), HELPER), signal.SIGTERM)
        wait_for(lambda: status_file.exists() and status_file.read_text().strip())
    finally:
        err = end_namespace(wrapper)
    assert status_file.read_text() == "0\n", err
    assert list(smart["disks"]) == ["sda"]
    assert err == "run keeper: runs get no process namespace of their own: Operation not permitted (os error 1)\n"


# The helper in a process namespace of its own under the /proc of the one it
# came from (a host's /proc in a container), with one drive (sda) and the
# routing daemons named (copies of sleep); the namespace's first process, a
# shell, stays after the helper, so that whatever the helper leaves lives on
# to be seen. The helper's exit status goes to the file named first.
FOREIGN_PROC_SHELL = ["unshare", "--pid", "--fork", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c",
                      r"""
status="$1"; dir="$2"; shift 2
mount -t tmpfs none /sys/block && mkdir -p /sys/block/sda/device || exit 97
while [ "$1" != -- ]; do
  "$dir/$1" 600 &
  until pgrep -x "$1" >/dev/null; do sleep 0.01; done
  shift
done
shift
"$@"
echo $? > "$status"
exec sleep 600
""", "sh"]


def test_a_run_under_a_proc_of_another_namespace_ends_and_leaves_nothing(machine):
    # vtysh leaves a sleeper in a session of its own and hangs past its 5 s
    # limit: the run is ended at its deadline, the sleeper with it, and the
    # stop finds nothing to wait for.
    token = tokens("vtysh")["vtysh"]
    machine.stub("vtysh", answers=[{"sleep": 600, "escape": ["setsid", "env -i", token]},
                                   {"stdout": BGP_SUMMARY}])
    status_file, folder = machine.tmp / "status", machine.tmp / "daemons"
    folder.mkdir()
    shutil.copy("/bin/sleep", folder / "bgpd")
    wrapper = start_helper(machine, CYCLE, wrap=[*FOREIGN_PROC_SHELL, str(status_file), str(folder), "bgpd", "--"])
    routing = machine.run_dir / "routing.json"
    try:
        wait_for(lambda: escaped(machine, "vtysh"))
        wait_for(lambda: not sleeping(token))
        # The run ended: routing.json is written from the next one, which
        # answers, and never says that vtysh runs on.
        written = wait_for(lambda: routing.exists() and (r := load(routing))["peers"] and r)
        assert "error" not in written
        [shell] = child_pids(wrapper.pid)
        os.kill(program_pid(child_pids(shell), HELPER), signal.SIGTERM)
        wait_for(lambda: status_file.exists() and status_file.read_text().strip())
        left = stub_pids(machine, "vtysh")
    finally:
        err = end_namespace(wrapper)
    assert status_file.read_text() == "0\n", err
    assert err == ""
    assert left == []


def test_a_runs_first_process_holds_none_of_the_helpers_memory(machine):
    # Whatever the helper holds when it starts a run, the run's first process
    # is a small program of its own, not a copy of the helper.
    machine.stub("nethogs", stdout="Refreshing:\n", linger=600)
    helper = start_helper(machine, CYCLE)
    try:
        [program] = wait_for(lambda: stub_pids(machine, "nethogs"))
        keeper = keeper_of(program)
        assert keeper_of(keeper) == helper.pid
        keeper_kb, helper_kb = vm_size_kb(keeper), vm_size_kb(helper.pid)
        exe = os.readlink(f"/proc/{keeper}/exe")
        status, _, err, _ = stop_helper(helper)
    finally:
        left = end_helper_and_nethogs(helper, machine)
    assert (status, err, left) == (0, "", [])
    assert keeper_kb < 16 * 1024 < helper_kb
    assert os.path.basename(exe) == "lorquin-keeper"


def test_a_run_whose_keeper_cannot_start_fails_and_says_why_once(machine):
    # A helper without its keeper beside it: every run fails to start, and
    # the cause is said once, however many runs it fails.
    alone = machine.tmp / "alone"
    alone.mkdir()
    shutil.copy(HELPER, alone / "lorquin-helper")
    machine.stub("smartctl", stdout=json.dumps(NVME_ANSWER))
    machine.stub("tcpdump", stdout="{ 0x6, 0, 0, 0x00040000 },\n")
    helper = start_helper(machine, CYCLE, wrap=ONE_DRIVE, program=alone / "lorquin-helper")
    run = machine.run_dir
    try:
        smart = wait_for(lambda: (run / "smart.json").exists() and load(run / "smart.json"))
        lan = wait_for(lambda: (run / "lan.json").exists() and load(run / "lan.json")["error"] and load(run / "lan.json"))
        # Rounds more, each of which tries the capture filter again.
        procs = load(run / "procs.json")
        wait_for(lambda: load(run / "procs.json")["ts"] >= procs["ts"] + 3)
        status, _, err, _ = stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.communicate()
    assert status == 0
    assert smart["disks"] == {}
    assert lan["error"] == "No such file or directory (os error 2)"
    assert machine.calls("smartctl") == [] and machine.calls("tcpdump") == []
    assert err == f"run keeper: {alone / 'lorquin-keeper'} could not be started: No such file or directory (os error 2)\n"
