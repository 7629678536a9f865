"""lorquin-helper when it cannot read the system or write its files: a read
that failed is no empty result (the file keeps what it holds, or says why in
its "error"), and what stops a file is said on standard error once per
cause, and once when it is over, never every round.

Rounds are counted by what the helper does meanwhile: net.json rewritten
from a nethogs stand-in that keeps running, a nethogs stand-in that ends at
once and is started again ten seconds later, or the cycle's own sleeps.
"""
import os
import pathlib
import stat
import subprocess

import pytest

from helper_support import exists_all, load, start_helper, stop_helper, wait_for

CYCLE = {"LORQUIN_HELPER_SEC": "1"}
EMFILE = "Too many open files (os error 24)"
EACCES = "Permission denied (os error 13)"
PUBLISHING = {"stdout": "Refreshing:\n", "linger": 600}


def end(helper):
    """Kills a helper the test did not stop."""
    if helper.poll() is None:
        helper.kill()
        helper.communicate()


def net_rounds(run, count):
    """Waits until net.json has been written `count` more times; its last ts."""
    ts = load(run / "net.json")["ts"]
    for _ in range(count):
        ts = wait_for(lambda t=ts: (n := load(run / "net.json")["ts"]) > t and n)
    return ts


def main_thread_sleeps(pid):
    """How often the helper's main thread has blocked: every 500 ms sleep of
    the cycle is one."""
    for line in pathlib.Path(f"/proc/{pid}/task/{pid}/status").read_text().splitlines():
        if line.startswith("voluntary_ctxt_switches:"):
            return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches")


def each_once(err, lines):
    """Standard error holds each of `lines` exactly once."""
    said = err.splitlines()
    for line in lines:
        assert said.count(line) == 1, f"{line!r} in\n{err}"


# ---- a file that cannot be written ----

def file_at_run_dir(run):
    run.rmdir()
    run.write_text("")
    run.chmod(0o600)
    return ([f"run directory: {run}: Not a directory (os error 20)"], ["run directory: open again"])


def clear_file_at_run_dir(run):
    # The helper left the file as it found it.
    assert stat.S_IMODE(run.stat().st_mode) == 0o600
    run.unlink()
    run.mkdir()


def directory_at_procs_json(run):
    (run / "procs.json").mkdir()
    return ([f"procs.json: not written: {run}/procs.json: Is a directory (os error 21)"],
            ["procs.json: written again"])


@pytest.mark.parametrize("block,clear", [
    (file_at_run_dir, clear_file_at_run_dir),
    (directory_at_procs_json, lambda run: (run / "procs.json").rmdir()),
], ids=["a file at the run directory's path", "a directory at procs.json's name"])
def test_a_file_that_cannot_be_written_is_said_once_until_it_is_written_again(machine, block, clear):
    # A nethogs that ends at once is started again ten seconds later: that
    # many rounds pass with the file blocked.
    machine.stub("nethogs", exit=1)
    run = machine.run_dir
    said, back = block(run)
    helper = start_helper(machine, CYCLE)
    try:
        wait_for(lambda: len(machine.calls("nethogs")) >= 2)
        clear(run)
        wait_for(lambda: (run / "procs.json").is_file() and load(run / "procs.json")["io"])
        status, out, err, _ = stop_helper(helper)
    finally:
        end(helper)
    assert status == 0
    assert out == "lorquin-helper 4.1.0: interval=1s pss=60s\n"
    assert err.splitlines() == said + back


# ---- descriptors run out ----

def soft_nofile(pid):
    for line in pathlib.Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return line.split()[3]
    raise AssertionError("no open-file limit")


def test_descriptors_that_run_out_keep_the_files_and_are_said_once(machine):
    machine.stub("nethogs", **PUBLISHING)
    run = machine.run_dir
    helper = start_helper(machine, CYCLE)
    try:
        wait_for(lambda: exists_all(run, ["procs.json", "conns.json", "lan.json", "net.json"]))
        before = load(run / "procs.json")
        limit = soft_nofile(helper.pid)
        # Not one descriptor more: /proc cannot be listed, nor any file made.
        subprocess.run(["prlimit", f"--pid={helper.pid}", "--nofile=0:"], check=True)
        sleeps = main_thread_sleeps(helper.pid)
        # A few rounds: each sleeps at least once.
        wait_for(lambda: main_thread_sleeps(helper.pid) >= sleeps + 8)
        assert load(run / "procs.json") == before
        subprocess.run(["prlimit", f"--pid={helper.pid}", f"--nofile={limit}:"], check=True)
        after = wait_for(lambda: (p := load(run / "procs.json"))["ts"] > before["ts"] and p)
        assert str(os.getpid()) in after["io"]
        net_rounds(run, 1)
        status, _, err, _ = stop_helper(helper)
    finally:
        end(helper)
    assert status == 0
    each_once(err, [f"procs.json: not written: /proc: {EMFILE}", "procs.json: written again",
                    f"run directory: {run}: {EMFILE}", "run directory: open again"])
    # conns.json, every ten seconds, may have come due while they were out.
    conns = [line for line in err.splitlines() if line.startswith("conns.json: ")]
    assert conns in ([], [f"conns.json: not written: /proc: {EMFILE}", "conns.json: written again"]), err
    assert len(err.splitlines()) == 4 + len(conns), err


# ---- /proc and /sys/block that cannot be read ----

# The helper as root without the capabilities that read past a file's mode,
# in a mount namespace of its own whose /sys/block cannot be listed (an empty
# file system of mode 000). The test masks /proc the same way later.
UNREADABLE_BLOCK = ["unshare", "--mount", "--propagation", "private",
                    "setpriv", "--inh-caps=-dac_override,-dac_read_search",
                    "--bounding-set=-dac_override,-dac_read_search", "--",
                    "/bin/sh", "-c", 'mount -t tmpfs -o mode=0 none /sys/block && exec "$@"', "sh"]


def in_mounts_of(pid, *command):
    subprocess.run(["nsenter", f"--mount=/proc/{pid}/ns/mnt", *command], check=True)


def test_what_cannot_be_read_is_not_written_as_nothing(machine):
    machine.stub("nethogs", **PUBLISHING)
    machine.stub("smartctl", stdout="{}")
    run = machine.run_dir
    helper = start_helper(machine, CYCLE, wrap=UNREADABLE_BLOCK)
    masked = False
    try:
        wait_for(lambda: exists_all(run, ["procs.json", "net.json", "smart.json"]))
        # The drives could not be listed: no drive data, and why; the step is
        # due again each round.
        smart = load(run / "smart.json")
        assert (list(smart), smart["disks"]) == (["ts", "disks", "error"], None)
        assert smart["error"] == f"/sys/block: {EACCES}"
        wait_for(lambda: load(run / "smart.json")["ts"] > smart["ts"])

        in_mounts_of(helper.pid, "mount", "-t", "tmpfs", "-o", "mode=0", "none", "/proc")
        masked = True
        # Once the next round has begun, procs.json stays as it was, round
        # after round, while the other files go on.
        net_rounds(run, 2)
        kept = (run / "procs.json").read_text()
        net_rounds(run, 3)
        assert (run / "procs.json").read_text() == kept
        assert load(run / "procs.json")["io"]

        in_mounts_of(helper.pid, "umount", "/proc")
        masked = False
        in_mounts_of(helper.pid, "chmod", "755", "/sys/block")
        wait_for(lambda: (run / "procs.json").read_text() != kept)
        assert load(run / "procs.json")["io"]
        # No drive there now: nothing, said as nothing.
        wait_for(lambda: "error" not in (s := load(run / "smart.json")) and s["disks"] == {})
        status, out, err, _ = stop_helper(helper)
    finally:
        if masked:
            in_mounts_of(helper.pid, "umount", "/proc")
        end(helper)
    assert status == 0
    assert out == "lorquin-helper 4.1.0: interval=1s pss=60s\n"
    each_once(err, [f"procs.json: not written: /proc: {EACCES}", "procs.json: written again"])
    conns = [line for line in err.splitlines() if line.startswith("conns.json: ")]
    assert conns in ([], [f"conns.json: not written: /proc: {EACCES}", "conns.json: written again"]), err
    assert len(err.splitlines()) == 2 + len(conns), err
