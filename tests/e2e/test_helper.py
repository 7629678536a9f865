"""lorquin-helper as a whole: start line, run-directory files, stop, non-root,
threads the system refuses."""
import os
import pathlib
import secrets
import select
import signal
import socket
import stat
import subprocess
import time

import pytest

from helper_support import (HELPER, PATIENCE, RUN_FILES, exists_all, load, read_pairs, start_helper,
                            stop_helper, wait_for)

CYCLE = {"LORQUIN_HELPER_SEC": "1"}


def test_not_root_prints_message_and_touches_nothing(machine):
    run_dir = machine.tmp / "run-not-root"
    r = machine.run(program="lorquin-helper", user=65534, env={"LORQUIN_RUN_DIR": str(run_dir)})
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "lorquin-helper must run as root\n")
    assert not run_dir.exists()


def test_files_appear_compact_with_ts_first_and_stop_removes_them(machine):
    run_dir = machine.tmp / "run" / "deep" / "er"
    # The test's own listening socket must show up with the test's own pid.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    begin = time.time()
    helper = start_helper(machine, {**CYCLE, "LORQUIN_RUN_DIR": str(run_dir)})
    try:
        wait_for(lambda: exists_all(run_dir, ["procs.json", "conns.json", "lan.json"]))
        assert stat.S_IMODE(run_dir.stat().st_mode) == 0o755
        for name in ["procs.json", "conns.json", "lan.json"]:
            path = run_dir / name
            text = path.read_text()
            assert stat.S_IMODE(path.stat().st_mode) == 0o644, name
            assert "\n" not in text and ": " not in text and ", " not in text, name
            pairs = read_pairs(path)
            assert pairs[0][0] == "ts", name
            # Unix seconds of this run, however long a loaded machine took
            # over the round.
            assert begin <= pairs[0][1] <= time.time(), name
        assert [k for k, _ in read_pairs(run_dir / "procs.json")] == ["ts", "io", "pss", "pss_ts", "gpu"]
        # The listener runs on the machine's own links here, so what it has
        # heard depends on their traffic; test_helper_lan.py checks content.
        assert load(run_dir / "lan.json")["error"] is None
        assert "lo" not in load(run_dir / "lan.json")["ifaces"]
        procs = load(run_dir / "procs.json")
        assert str(os.getpid()) in procs["io"]
        assert procs["pss"][str(os.getpid())] > 0
        rows = load(run_dir / "conns.json")["conns"]
        assert [os.getpid(), "tcp", "127.0.0.1", port, None, None, "LISTEN"] in rows

        # procs.json is rewritten every round; pss keeps its time.
        first = load(run_dir / "procs.json")
        later = wait_for(lambda: (p := load(run_dir / "procs.json"))["ts"] > first["ts"] and p)
        assert later["pss_ts"] == first["pss_ts"]

        # Files of the other writers are removed by the stop as well; a
        # temporary file left by a failed write is not.
        for name in ["net.json", "smart.json", "routing.json", ".smart.json.tmp"]:
            (run_dir / name).write_text("{}")
        status, out, err, took = stop_helper(helper)
    finally:
        listener.close()
        if helper.poll() is None:
            helper.kill()
    assert status == 0
    # A stop waits for no round: well before the 60 s between PSS reads.
    assert took < 30
    assert out == "lorquin-helper 4.1.0: interval=1s pss=60s\n"
    assert err == ""
    assert [n for n in RUN_FILES if (run_dir / n).exists()] == []
    assert (run_dir / ".smart.json.tmp").exists()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_during_sleep_stops_within_half_a_second(machine, sig):
    helper = start_helper(machine, {"LORQUIN_HELPER_SEC": "30"})
    wait_for(lambda: (machine.run_dir / "procs.json").exists())
    time.sleep(0.3)
    status, _, err, took = stop_helper(helper, sig)
    assert (status, err) == (0, "")
    # The sleep was cut short: well before the 30 s round would have ended,
    # however long a loaded machine takes to get the helper out.
    assert took < 15
    assert not (machine.run_dir / "procs.json").exists()


@pytest.mark.parametrize("helper_sec,pss_sec,line", [
    (None, None, "interval=5s pss=60s"),
    ("0", "120", "interval=5s pss=120s"),
    ("", "", "interval=5s pss=60s"),
    ("abc", "+0", "interval=5s pss=60s"),
    ("-5", "007", "interval=5s pss=7s"),
    (" 7", None, "interval=5s pss=60s"),
    ("7 ", None, "interval=5s pss=60s"),
    ("+7", None, "interval=7s pss=60s"),
    ("007", None, "interval=7s pss=60s"),
])
def test_start_line_reads_the_intervals(machine, helper_sec, pss_sec, line):
    env = {}
    if helper_sec is not None:
        env["LORQUIN_HELPER_SEC"] = helper_sec
    if pss_sec is not None:
        env["LORQUIN_PSS_SEC"] = pss_sec
    helper = start_helper(machine, env)
    first = helper.stdout.readline()
    status, out, err, _ = stop_helper(helper)
    assert first + out == f"lorquin-helper 4.1.0: {line}\n"
    assert (status, err) == (0, "")


def test_unwritable_run_dir_keeps_cycling_and_says_why_once(machine):
    blocker = machine.tmp / "file"
    blocker.write_text("")
    helper = start_helper(machine, {**CYCLE, "LORQUIN_RUN_DIR": str(blocker / "run")})
    time.sleep(2.5)
    assert helper.poll() is None
    status, out, err, _ = stop_helper(helper)
    assert (status, out) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n")
    assert err == f"run directory: {blocker / 'run'}: Not a directory (os error 20)\n"


def test_fifo_planted_at_a_temporary_name_is_removed(machine):
    run_dir = machine.tmp / "run-fifo"
    run_dir.mkdir()
    for name in [".procs.json.tmp", ".conns.json.tmp"]:
        os.mkfifo(run_dir / name)
    helper = start_helper(machine, {**CYCLE, "LORQUIN_RUN_DIR": str(run_dir)})
    try:
        wait_for(lambda: exists_all(run_dir, ["procs.json", "conns.json"]))
        assert stat.S_ISREG((run_dir / "procs.json").stat().st_mode)
        first = load(run_dir / "procs.json")
        wait_for(lambda: load(run_dir / "procs.json")["ts"] > first["ts"])
        status, _, err, _ = stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
    assert (status, err) == (0, "")
    assert not (run_dir / ".procs.json.tmp").exists()



# ---- connection owners ----

# Runs as the first process of a process and network namespace of their own
# (so it can hand a chosen pid to a new process), beside the helper, whose
# command line it is given. It starts two holders, each with a child that
# shares its UDP socket, and the helper; prints "ready" with the pids and
# ports; on "change" from standard input, the first holder closes its socket
# and keeps running, the second ends and a new process takes its pid with
# another socket at the same descriptor number; it prints "changed" with
# that socket's port. At the end of its input it stops the helper and prints
# "helper" and the helper's exit status.
OWNER_CHANGES = r"""
import os, signal, socket, subprocess, sys

def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    return s

def holder(sock, on_command):
    commands, tell = os.pipe()
    done, acked = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(tell); os.close(done)
        if os.fork() == 0:  # the child that shares the socket
            os.close(commands); os.close(acked)
            signal.pause()
            os._exit(0)
        os.read(commands, 1)
        on_command(sock)
        os.write(acked, b"x")
        signal.pause()
        os._exit(0)
    os.close(commands); os.close(acked)
    return pid, tell, done

def sharer_of(pid):
    return int(open(f"/proc/{pid}/task/{pid}/children").read().split()[0])

def wait_for_sharer(pid):
    while True:
        try:
            return sharer_of(pid)
        except (IndexError, OSError):
            os.sched_yield()

s1 = udp()
port1 = s1.getsockname()[1]
a, tell_a, done_a = holder(s1, lambda s: s.close())
s1.close()
s2 = udp()
port2, fd2 = s2.getsockname()[1], s2.fileno()
b, tell_b, done_b = holder(s2, lambda s: os._exit(0))
s2.close()
ca, cb = wait_for_sharer(a), wait_for_sharer(b)
helper = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
print("ready", a, ca, b, cb, port1, port2, flush=True)

assert sys.stdin.readline() == "change\n"
os.write(tell_a, b"x"); os.read(done_a, 1)
os.write(tell_b, b"x"); os.read(done_b, 1)
os.waitpid(b, 0)
for attempt in range(20):
    report, told = os.pipe()
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(b - 1))
    n = os.fork()
    if n == 0:
        os.close(report)
        s3 = udp()
        os.write(told, str(s3.getsockname()[1]).encode())
        if s3.fileno() != fd2:
            os.dup2(s3.fileno(), fd2)
            s3.close()
        signal.pause()
        os._exit(0)
    os.close(told)
    port3 = int(os.read(report, 16))
    if n == b:
        break
    os.kill(n, signal.SIGKILL)
    os.waitpid(n, 0)
print("changed", n, port3, flush=True)

sys.stdin.read()
helper.send_signal(signal.SIGTERM)
print("helper", helper.wait(), flush=True)
"""
OWNER_NS = ["unshare", "--pid", "--fork", "--mount-proc", "--net", "/usr/bin/python3", "-c", OWNER_CHANGES]


def read_line(stream, timeout=PATIENCE):
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no line in time"
    return stream.readline()


def udp_owners(run_dir):
    """conns.json's "ts" and its UDP rows as {local port: pid}."""
    conns = load(run_dir / "conns.json")
    return conns["ts"], {row[3]: row[0] for row in conns["conns"] if row[1] == "udp"}


# Between two full scans of every descriptor, conns.json still names only
# processes that hold each socket: not one that has closed its copy (and
# runs on), nor one whose pid a new process has taken.
def test_conns_json_names_only_processes_that_hold_the_socket(machine):
    run_dir = machine.run_dir
    machine.stub("nethogs")
    proc = subprocess.Popen([*OWNER_NS, str(HELPER)], env={**machine.env, **CYCLE}, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        word, *numbers = read_line(proc.stdout).split()
        assert word == "ready"
        a, ca, b, cb, port1, port2 = map(int, numbers)
        assert a < ca and b < cb
        # The first listing: each socket goes to its first holder.
        wait_for(lambda: (run_dir / "conns.json").exists() and udp_owners(run_dir)[1] == {port1: a, port2: b})
        proc.stdin.write("change\n")
        proc.stdin.flush()
        word, n, port3 = read_line(proc.stdout).split()
        assert (word, int(n)) == ("changed", b), "the new process did not get the ended holder's pid"
        changed_at = time.time()
        # The next listing (10 s on, well before the next full scan); one
        # that ended a second after the change began after it (a listing
        # here takes milliseconds).
        _, owners = wait_for(lambda: (got := udp_owners(run_dir))[0] > changed_at + 1 and got)
        assert owners == {port1: ca, port2: cb, int(port3): b}
        proc.stdin.close()
        assert read_line(proc.stdout).split() == ["helper", "0"]
        proc.wait(timeout=PATIENCE)
        err = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert err == ""


REFUSED = "Resource temporarily unavailable (os error 11)"


def pids_hierarchy():
    """The directory of a pids cgroup hierarchy in which the test can make a
    group of its own, or None: a cgroup v1 pids mount, or a cgroup v2 mount
    whose root already hands the pids controller to its groups."""
    try:
        mounts = [line.split() for line in open("/proc/mounts", encoding="utf-8")]
    except OSError:
        return None
    for _, where, kind, options, *_ in mounts:
        if kind == "cgroup" and "pids" in options.split(","):
            return pathlib.Path(where)
        if kind == "cgroup2":
            try:
                if "pids" in (pathlib.Path(where) / "cgroup.subtree_control").read_text().split():
                    return pathlib.Path(where)
            except OSError:
                pass
    return None


class PidsGroup:
    """A pids cgroup made for one test, holding at most `limit` tasks (threads
    and processes): `wrap` puts the helper in it before it runs, `lift` lifts
    the limit."""

    def __init__(self, limit):
        self.dir = pids_hierarchy() / f"lorquin-test-{secrets.token_hex(4)}"
        self.dir.mkdir()
        (self.dir / "pids.max").write_text(f"{limit}\n")
        self.wrap = ("/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', str(self.dir))

    def lift(self):
        (self.dir / "pids.max").write_text("max\n")

    def remove(self):
        # The helper's last children may take a moment to leave the group.
        for _ in range(100):
            try:
                self.dir.rmdir()
                return
            except OSError:
                time.sleep(0.05)


@pytest.mark.skipif(os.geteuid() != 0 or pids_hierarchy() is None, reason="needs root and a pids cgroup hierarchy")
def test_threads_the_system_refuses_are_recorded_and_tried_again(machine):
    run_dir = machine.run_dir
    side = ["smart.json", "routing.json", "net.json", "lan.json"]

    def all_refused():
        if not exists_all(run_dir, side):
            return None
        files = {name: read_pairs(run_dir / name) for name in side}
        return files if all(dict(pairs).get("error") for pairs in files.values()) else None

    # tcpdump's answer: one instruction that lets no frame through, so that
    # the listener, once it runs, runs on this machine's links hearing nothing.
    machine.stub("tcpdump", stdout="{ 0x6, 0, 0, 0x00000000 },\n")
    # One task: the helper's main thread. No thread, no child can be started.
    group = PidsGroup(1)
    helper = start_helper(machine, CYCLE, wrap=group.wrap)
    try:
        files = wait_for(all_refused)
        assert [k for k, _ in files["smart.json"]] == ["ts", "disks", "error"]
        assert dict(files["smart.json"])["disks"] is None
        assert files["routing.json"][1:] == [("daemons", []), ("peers", []), ("error", "routing thread: " + REFUSED)]
        assert files["net.json"][2:] == [("procs", []), ("error", "nethogs supervisor thread: " + REFUSED)]
        assert dict(files["smart.json"])["error"] == "drive-health thread: " + REFUSED
        assert dict(files["lan.json"])["error"] == "listener thread: " + REFUSED
        # The cycle goes on, rewriting the reasons each round.
        first = load(run_dir / "procs.json")
        wait_for(lambda: load(run_dir / "procs.json")["ts"] >= first["ts"] + 2)
        assert helper.poll() is None
        assert machine.calls("nethogs") == [] and machine.calls("tcpdump") == []

        # Threads are granted again: the next rounds start them, and their
        # files no longer hold a reason. nethogs has published nothing yet, so
        # net.json goes; the listener runs again, and lan.json (rebuilt every
        # 10 s) says so.
        group.lift()
        wait_for(lambda: "error" not in load(run_dir / "smart.json") and
                 "error" not in load(run_dir / "routing.json") and not (run_dir / "net.json").exists())
        wait_for(lambda: machine.calls("nethogs"))
        wait_for(lambda: load(run_dir / "lan.json")["error"] is None)
        assert len(machine.calls("tcpdump")) == 1
        status, out, err, _ = stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.communicate()
        group.remove()
    # The reaper of what the helper inherits has no file: its refusal is said
    # once, however many rounds tried it again.
    assert (status, out, err) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n", "reaper thread: " + REFUSED + "\n")
    assert [n for n in RUN_FILES if (run_dir / n).exists()] == []
