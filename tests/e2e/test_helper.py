"""lorquin-helper as a whole: start line, run-directory files, stop, non-root,
threads the system refuses."""
import os
import pathlib
import secrets
import signal
import socket
import stat
import time

import pytest

from helper_support import (RUN_FILES, exists_all, load, read_pairs, start_helper, stop_helper,
                            wait_for)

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
    assert took < 1.5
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
    assert took < 1.0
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


def test_unwritable_run_dir_keeps_cycling_silently(machine):
    blocker = machine.tmp / "file"
    blocker.write_text("")
    helper = start_helper(machine, {**CYCLE, "LORQUIN_RUN_DIR": str(blocker / "run")})
    time.sleep(2.5)
    assert helper.poll() is None
    status, out, err, _ = stop_helper(helper)
    assert (status, out, err) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n", "")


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
        files = wait_for(all_refused, timeout=20)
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
                 "error" not in load(run_dir / "routing.json") and not (run_dir / "net.json").exists(), timeout=20)
        wait_for(lambda: machine.calls("nethogs"), timeout=20)
        wait_for(lambda: load(run_dir / "lan.json")["error"] is None, timeout=45)
        assert len(machine.calls("tcpdump")) == 1
        status, out, err, _ = stop_helper(helper)
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.communicate()
        group.remove()
    assert (status, out, err) == (0, "lorquin-helper 4.1.0: interval=1s pss=60s\n", "")
    assert [n for n in RUN_FILES if (run_dir / n).exists()] == []
