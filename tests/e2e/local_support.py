"""Helpers for the terminal, service and logs tests: unprivileged callers,
terminal-session leaders and hand-written outside programs."""
import contextlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

from conftest import Machine

NOBODY = 65534


def open_to(machine, uid=NOBODY):
    """Let `uid` reach the machine's directories and own its own files."""
    path = machine.tmp
    while path != path.parent:
        mode = path.stat().st_mode
        if not mode & 0o001:
            path.chmod(mode | 0o001)
        path = path.parent
    for d in (machine.home, machine.config, machine.data, machine.stub_dir):
        d.mkdir(parents=True, exist_ok=True)
        for root, dirs, files in os.walk(d):
            for name in [root, *[os.path.join(root, n) for n in dirs + files]]:
                os.chown(name, uid, uid)


@contextlib.contextmanager
def machine_open_to_all():
    """A Machine in a directory of its own under /tmp that every user may pass
    through, for runs as another user. pytest's base directory
    (/tmp/pytest-of-root) does not do: every pytest session of the user
    shares it, and each one sets it back to 0700 when it starts."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="lorquin-e2e-"))
    try:
        top.chmod(0o711)
        yield Machine(top)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def with_default_signals(cmd, *signals):
    """`cmd` run with `signals` at their default action, whatever the test run
    was started with (under nohup SIGHUP is ignored, and an ignored signal
    stays ignored in every program started after): a test that looks for a
    signal's effect, or for its absence, must be able to see it."""
    names = ",".join(signal.Signals(s).name.removeprefix("SIG") for s in signals)
    return ["env", f"--default-signal={names}", *cmd]


def start_leader(preexec=None):
    """A process that leads its own session (setsid), as the agent starts
    terminal sessions, and that a hangup ends."""
    proc = subprocess.Popen(with_default_signals(["setsid", "sleep", "3600"], signal.SIGHUP), preexec_fn=preexec)
    # setsid execs sleep in the same process once it has made the session.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if os.getsid(proc.pid) == proc.pid and read_comm(proc.pid) == "sleep":
            return proc
        time.sleep(0.01)
    raise RuntimeError("no session leader")


def read_comm(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def dead_pid():
    """A pid that is not in use right now."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def ended_by(proc, timeout=120):
    """The signal that ended `proc`, or None when it still runs after
    `timeout` seconds."""
    try:
        code = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return -code if code < 0 else 0


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def write_sessions(machine, sessions):
    machine.lorquin_data.mkdir(parents=True, exist_ok=True)
    (machine.lorquin_data / "terminal-sessions.json").write_text(
        json.dumps({"sessions": sessions}))


def write_program(machine, name, body):
    """A hand-written stand-in for an outside program, first on PATH."""
    path = machine.bin / name
    if path.exists() or path.is_symlink():
        path.unlink()
    path.write_text("#!/usr/bin/python3\n" + body)
    path.chmod(0o755)
    return path


SIGHUP = signal.SIGHUP
