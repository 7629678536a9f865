"""Fixtures for black-box runs of the built programs.

Every run gets its own HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and run directory
under pytest's tmp_path, and a PATH whose first directory holds only the stubs
the test installed (then the system's directories, for the real tools).
"""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("LORQUIN_BUILD_DIR", ROOT / "build" / "asan"))
STUB = ROOT / "tests" / "stubs" / "stub.py"


def start_fake(script, directory):
    """Starts tests/fakes/<script> on `directory`: the process and its base address."""
    directory.mkdir(parents=True, exist_ok=True)
    proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "fakes" / script), "--dir", str(directory)],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, f"http://127.0.0.1:{int(line.split()[1])}"


class Machine:
    def __init__(self, tmp: pathlib.Path):
        self.tmp = tmp
        self.home = tmp / "home"
        self.config = tmp / "config"
        self.data = tmp / "data"
        self.run_dir = tmp / "run"
        self.bin = tmp / "bin"
        self.stub_dir = tmp / "stubs"
        # A helper stopped while tcpdump runs leaves its scratch directory.
        self.temp = tmp / "temp"
        for d in (self.home, self.run_dir, self.bin, self.stub_dir, self.temp):
            d.mkdir(parents=True, exist_ok=True)
        # Words put before every command line (such as a namespace wrapper).
        self.prefix = []
        self.env = {
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_DATA_HOME": str(self.data),
            "LORQUIN_RUN_DIR": str(self.run_dir),
            "LORQUIN_STUB_DIR": str(self.stub_dir),
            "TMPDIR": str(self.temp),
            "PATH": f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG": "C.UTF-8",
            "TZ": "UTC",
            # Leak checks stay on; sanitizer reports fail the run loudly.
            "ASAN_OPTIONS": "abort_on_error=0:detect_leaks=1",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        }

    @property
    def lorquin_config(self) -> pathlib.Path:
        return self.config / "lorquin"

    @property
    def lorquin_data(self) -> pathlib.Path:
        return self.data / "lorquin"

    def stub(self, name, stdout="", exit=0, stderr="", sleep=0, answers=None, **more):
        """Put a recording stand-in for `name` first on PATH (`more`: the
        stand-in's further keys, such as "descendant" or "flood")."""
        target = self.bin / name
        if not target.exists():
            os.symlink(STUB, target)
        body = answers if answers is not None else {
            "stdout": stdout, "stderr": stderr, "exit": exit, "sleep": sleep, **more}
        (self.stub_dir / f"{name}.json").write_text(json.dumps(body))

    def calls(self, name):
        path = self.stub_dir / f"{name}.calls"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def call_times(self, name):
        """When each call of the stand-in `name` began, on time.monotonic()'s
        clock, in call order."""
        path = self.stub_dir / f"{name}.times"
        if not path.exists():
            return []
        return [float(line) for line in path.read_text().split()]

    def descendants(self, name):
        """Pids of the descendants the stand-in `name` left behind."""
        path = self.stub_dir / f"{name}.descendants"
        if not path.exists():
            return []
        return [int(line) for line in path.read_text().split()]

    def command(self, *args, program="lorquin", env=None, user=None):
        """The command line and environment of one run."""
        exe = {"lorquin": BUILD / "cli" / "lorquin",
               "lorquin-helper": BUILD / "helper" / "lorquin-helper",
               # lorquin whose lock waits are given up after 4 s, not minutes
               "lorquin-short-lock-waits": BUILD / "tests" / "unit" / "lorquin-short-lock-waits",
               # lorquin that stops or is killed at a moment a test names (LORQUIN_TEST_STEP...)
               "lorquin-file-steps": BUILD / "tests" / "unit" / "lorquin-file-steps"}[program]
        cmd = [str(exe), *args]
        if user is not None:
            # Drop to an unprivileged user, keeping our environment.
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
        cmd = [*self.prefix, *cmd]
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return cmd, full_env

    def run(self, *args, program="lorquin", env=None, timeout=300, input=None, user=None, binary=False):
        """Runs the program; its output as text, or as bytes with `binary`.
        `timeout` only keeps a run that hangs from holding the tests: a run
        ends by itself, however long a loaded machine takes over it, well
        before."""
        cmd, full_env = self.command(*args, program=program, env=env, user=user)
        return subprocess.run(cmd, env=full_env, capture_output=True, text=not binary,
                              timeout=timeout, input=input)

    def start(self, *args, program="lorquin", env=None, input=None, wrapper=(), stderr=None):
        """Starts a run without waiting for it (words of `wrapper` before the
        command line), `input` already on its standard input; its output is
        read with communicate(), or its standard error from the file
        `stderr`, while it runs, when one is given."""
        cmd, full_env = self.command(*args, program=program, env=env)
        err = subprocess.PIPE if stderr is None else open(stderr, "w")
        try:
            proc = subprocess.Popen([*wrapper, *cmd], env=full_env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=err, text=True)
        finally:
            if stderr is not None:
                err.close()
        proc.stdin.write(input or "")
        proc.stdin.close()
        proc.stdin = None  # all of it is written: communicate() has nothing to send
        return proc


@pytest.fixture
def machine(tmp_path):
    return Machine(tmp_path)


@pytest.fixture
def sample_db():
    return BUILD / "sample" / "metrics.db"
