"""Running lorquin-helper in the background for black-box tests.

`Machine.run` waits for a program to end; the helper runs until a signal, so
these helpers start it with Popen under the machine's environment.
"""
import json
import os
import pathlib
import signal
import subprocess
import time

from conftest import BUILD

HELPER = BUILD / "helper" / "lorquin-helper"
# How long a test waits for what it asserts (a file, a call, the helper's
# exit): a wait ends as soon as its condition holds, so the bound is set far
# beyond what a machine running several times its processors' worth of other
# work takes. A test whose subject is how soon something happens bounds it
# by what a fault would have waited for instead.
PATIENCE = 120.0
RUN_FILES = ["net.json", "procs.json", "conns.json", "smart.json", "lan.json", "routing.json"]


def start_helper(machine, env=None, nethogs=True, wrap=(), program=HELPER):
    """Starts the helper (or another build of it, `program`) in the background.

    Unless the test put its own first, a nethogs stand-in that prints nothing
    and ends stands on PATH, so the run does not depend on whether this
    machine has nethogs (the helper says so on standard error when it does
    not). `wrap` is a command line put before the helper's own.
    """
    if nethogs and not (machine.bin / "nethogs").exists():
        machine.stub("nethogs")
    full_env = dict(machine.env)
    if env:
        full_env.update(env)
    return subprocess.Popen([*wrap, str(program)], env=full_env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def stop_helper(proc, sig=signal.SIGTERM, timeout=PATIENCE):
    """Signals the helper and returns (status, stdout, stderr, seconds to exit)."""
    start = time.monotonic()
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err, time.monotonic() - start


def wait_for(predicate, timeout=PATIENCE, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("condition not met in time")


def read_pairs(path: pathlib.Path):
    """The file's JSON object as a list of (key, value) in file order."""
    return json.loads(path.read_text(), object_pairs_hook=lambda pairs: pairs)


def load(path: pathlib.Path):
    return json.loads(path.read_text())


def exists_all(directory: pathlib.Path, names):
    return all((directory / n).exists() for n in names)
