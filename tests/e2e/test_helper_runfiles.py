"""lorquin-helper's run directory under pressure: an answer that would make a
file larger than a side's file may be, a file system that fills up, and a
tool whose run cannot be ended.

The helper runs in a process namespace of its own beside the routing daemons
it is to find (copies of sleep), with its run directory on a small tmpfs in a
mount namespace of its own; the test looks into that directory through the
namespace's first process, a shell that stays after the helper has stopped.
"""
import errno
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from helper_support import HELPER, PATIENCE, wait_for

CYCLE = {"LORQUIN_HELPER_SEC": "1"}
RUN_FILES = ["net.json", "procs.json", "conns.json", "smart.json", "lan.json", "routing.json"]
# The most smart.json or routing.json may hold.
SIDE_FILE_BOUND = 8 * 1024 * 1024

# The shell mounts a tmpfs of the given size at the run directory, starts
# the daemons named (each running under its name before the next starts),
# runs the helper and stays after it; the helper's exit status goes to the
# file named first.
SMALL_RUN_DIR = ["unshare", "--pid", "--fork", "--mount-proc", "--propagation", "private", "/bin/sh", "-c", r"""
status="$1"; run="$2"; size="$3"; dir="$4"; shift 4
mount -t tmpfs -o size="$size" none "$run" || exit 97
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

BGP_SUMMARY = json.dumps({"ipv4Unicast": {"peers": {
    "10.0.0.2": {"remoteAs": 65002, "state": "Established", "peerUptime": "01:02:03", "pfxRcd": 12}}}})
BGP_RECORDS = [{"proto": "BGP", "peer": "10.0.0.2", "family": "ipv4Unicast", "asn": 65002, "state": "Established",
                "up": "01:02:03", "prefixes": 12}]
# 120,000 minimal peers: 1.3 MB of answer, about 12 MB of records.
BGP_FLOOD = {"stdout": '{"ipv4Unicast":{"peers":{', "flood": ['"{n}":{},', 120_000], "after": '"x":{}}}}'}


def child_pids(pid):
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


def cmd_of(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0]
    except OSError:
        return None


class PressedHelper:
    """The helper beside the daemons `names`, its run directory a tmpfs of
    `size`; standard error and output go to files of the test's own."""

    def __init__(self, machine, names, size):
        self.machine = machine
        self.status = machine.tmp / "status"
        self.err_path, self.out_path = machine.tmp / "helper.err", machine.tmp / "helper.out"
        folder = machine.tmp / "daemons"
        folder.mkdir(exist_ok=True)
        for name in names:
            shutil.copy("/bin/sleep", folder / name)
        if not (machine.bin / "nethogs").exists():
            machine.stub("nethogs")
        env = {**machine.env, **CYCLE}
        with open(self.err_path, "w") as err, open(self.out_path, "w") as out:
            self.wrapper = subprocess.Popen(
                [*SMALL_RUN_DIR, str(self.status), str(machine.run_dir), size, str(folder), *names, "--",
                 str(HELPER)], env=env, stdout=out, stderr=err)
        [self.shell] = wait_for(lambda: child_pids(self.wrapper.pid))
        # The run directory as the namespace sees it.
        self.run = pathlib.Path(f"/proc/{self.shell}/root") / str(machine.run_dir).lstrip("/")

    def helper_pid(self):
        found = [pid for pid in child_pids(self.shell) if cmd_of(pid) == bytes(HELPER)]
        return found[0] if found else None

    def err(self):
        return self.err_path.read_text()

    def wait_for(self, condition):
        """Waits for `condition`; a helper that ended fails the wait at once."""
        def check():
            if self.status.exists() and self.status.read_text().strip():
                raise AssertionError(f"the helper ended with status {self.status.read_text().strip()}\n{self.err()}")
            return condition()
        return wait_for(check)

    def load(self, name):
        """The file's JSON, or None while it is missing."""
        try:
            return json.loads((self.run / name).read_text())
        except FileNotFoundError:
            return None

    def newer(self, name):
        """Waits until the file is written again; its new content."""
        first = self.wait_for(lambda: self.load(name))
        return self.wait_for(lambda: (f := self.load(name)) and f["ts"] > first["ts"] and f)

    def stop(self):
        """Stops the helper; its exit status."""
        os.kill(self.helper_pid(), signal.SIGTERM)
        wait_for(lambda: self.status.exists() and self.status.read_text().strip())
        return int(self.status.read_text())

    def end(self):
        """Ends the namespace and all in it."""
        for shell in child_pids(self.wrapper.pid):
            os.kill(shell, signal.SIGKILL)
        self.wrapper.kill()
        self.wrapper.wait(timeout=PATIENCE)


def fill(path):
    """Writes `path` until the file system is full."""
    with open(path, "wb", buffering=0) as f:
        chunk = b"\0" * 65536
        while True:
            try:
                f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                if len(chunk) == 1:
                    return
                chunk = chunk[:len(chunk) // 2]


def test_an_answer_beyond_the_bound_and_a_full_file_system_stop_no_other_file(machine):
    # The run directory holds 6 MB: the flood's records (about 12 MB) would
    # fill it.
    machine.stub("vtysh", answers=[BGP_FLOOD])
    helper = PressedHelper(machine, ["bgpd"], "6m")
    try:
        # The answer goes beyond the bound: routing.json takes its
        # not-started form, which names the bound, and stays small. (A run
        # whose vtysh ran past its time on a loaded machine writes the file
        # without the error; the next run is asked the same answer.)
        routing = helper.wait_for(lambda: (r := helper.load("routing.json")) and "error" in r and r)
        assert list(routing) == ["ts", "daemons", "peers", "error"]
        assert (routing["daemons"], routing["peers"]) == ({}, [])
        assert str(SIDE_FILE_BOUND) in routing["error"] and "bytes" in routing["error"], routing
        assert (helper.run / "routing.json").stat().st_size < 4096
        # From the next call on, vtysh answers short.
        machine.stub("vtysh", stdout=BGP_SUMMARY)
        calls = len(machine.calls("vtysh"))
        # The cycle's files go on being written.
        helper.newer("procs.json")
        helper.newer("conns.json")
        assert not (helper.run / ".routing.json.tmp").exists()

        # The file system fills up: the next routing write fails, and takes
        # its temporary file away.
        fill(helper.run / "filler")
        helper.wait_for(lambda: "routing.json: not written: " in helper.err())
        assert len(machine.calls("vtysh")) > calls
        assert not (helper.run / ".routing.json.tmp").exists()
        (helper.run / "filler").unlink()
        # Room again: every file is written again.
        helper.newer("procs.json")
        helper.wait_for(lambda: (r := helper.load("routing.json")) and r["peers"] == BGP_RECORDS)
        helper.newer("conns.json")
        status = helper.stop()
        left = sorted(p.name for p in helper.run.iterdir())
    finally:
        helper.end()
    assert status == 0, helper.err()
    assert left == []
    full = "No space left on device (os error 28)"
    beyond = f"routing.json: the answers make more than the {SIDE_FILE_BOUND} bytes the file may hold"
    lines = helper.err().splitlines()
    assert lines.count(beyond) == 1, lines
    assert f"routing.json: not written: {machine.run_dir}/.routing.json.tmp: {full}" in lines, lines
    assert "routing.json: written again" in lines, lines
    # Nothing else is said but other files waiting for room.
    for line in lines:
        name = line.split(":", 1)[0]
        assert name in RUN_FILES and (line.endswith(full) or line == f"{name}: written again" or line == beyond), lines


FREEZER = pathlib.Path("/sys/fs/cgroup/freezer")


def freezer_usable():
    """Whether the first version's freezer is here to be used: in the second
    version's, a frozen process still ends on SIGKILL."""
    return (FREEZER / "cgroup.procs").exists() and os.access(FREEZER, os.W_OK)


@pytest.fixture
def freezer():
    cgroup = FREEZER / f"lorquin-test-{os.getpid()}-{time.monotonic_ns()}"
    cgroup.mkdir()
    try:
        yield cgroup
    finally:
        (cgroup / "freezer.state").write_text("THAWED")
        wait_for(lambda: not (cgroup / "cgroup.procs").read_text().split())
        cgroup.rmdir()


@pytest.mark.skipif(not freezer_usable(), reason="no freezer cgroup (first version) to stop a tool in the kernel")
def test_a_routing_client_that_cannot_be_ended_is_said_in_its_file_and_once(machine, freezer):
    # The first vtysh freezes itself in the kernel before it answers: the
    # kill at its 5 s deadline cannot end it until the cgroup is thawed.
    machine.stub("vtysh", answers=[{"freeze": str(freezer)}, {"stdout": BGP_SUMMARY}])
    helper = PressedHelper(machine, ["bgpd"], "6m")
    said = "routing thread: vtysh runs on past its deadline of 5 s"
    try:
        routing = helper.wait_for(lambda: helper.load("routing.json"))
        assert list(routing) == ["ts", "daemons", "peers", "error"]
        assert (routing["daemons"], routing["peers"], routing["error"]) == ({}, [], said)
        assert (freezer / "freezer.state").read_text().strip() == "FROZEN"
        # No second run while the first goes on, and nothing said again.
        for _ in range(3):
            helper.newer("procs.json")
        assert len(machine.calls("vtysh")) == 1
        assert helper.load("routing.json") == routing
        assert helper.err() == said + "\n"

        # Thawed, it ends at last; the next run answers.
        (freezer / "freezer.state").write_text("THAWED")
        helper.wait_for(lambda: (r := helper.load("routing.json")) and r["peers"] == BGP_RECORDS)
        assert "error" not in helper.load("routing.json")
        status = helper.stop()
    finally:
        helper.end()
    assert status == 0, helper.err()
    assert helper.err() == f"{said}\nrouting thread: vtysh has ended\n"
