"""The fake relay (tests/fakes/relay_v1.py, which serves relay 2.0 as well)
as the tests drive it, and a folder made read-only for one command."""
import json
import shutil
import subprocess

import pytest

from conftest import start_fake


class Relay:
    """One fake relay and its control files."""

    def __init__(self, directory):
        self.dir = directory
        self.proc, self.url = start_fake("relay_v1.py", directory)

    def control(self, name, value):
        (self.dir / name).write_text(json.dumps(value))

    def v2_frames(self, kind):
        lines = (self.dir / "v2.jsonl").read_text().splitlines()
        return [e["frame"] for e in map(json.loads, lines)
                if isinstance(e.get("frame"), dict) and e["frame"].get("type") == kind]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def read_only(folder):
    """Words that run a command in a mount namespace of its own in which
    `folder` is a read-only bind mount of itself."""
    unshare, mount = shutil.which("unshare"), shutil.which("mount")
    if not unshare or not mount:
        pytest.skip("no unshare or mount")
    words = [unshare, "--mount", "/bin/sh", "-c", f'{mount} --bind -o ro "$0" "$0" && exec "$@"', str(folder)]
    probe = subprocess.run([*words, "/bin/true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no read-only bind mount here: {probe.stderr.strip()}")
    return words
