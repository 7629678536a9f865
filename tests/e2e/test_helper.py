"""lorquin-helper as a whole: start line, run-directory files, stop, non-root."""
import os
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
            assert abs(pairs[0][1] - time.time()) < 1.5, name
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
