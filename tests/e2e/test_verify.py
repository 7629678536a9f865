"""`lorquin verify`: the transcript of checks on a machine where all of them
pass, and on the same machine with one part (or a few) taken away."""
import base64
import fcntl
import hashlib
import json
import math
import os
import re
import socket
import sqlite3
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from conftest import start_fake
from local_support import NOBODY, machine_open_to_all, open_to
from status_support import TABLES

SEED = bytes(range(32))
ACCOUNT = "00112233aabbccdd"
ALLOWED = "0123456789abcdef"
DAY = 86400
INSTALLED = ("/usr/lib/lorquin/lorquin-agent", "/usr/lib/lorquin/lorquin-helper")


def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def device_key():
    """The public key of SEED and the device id that goes with it."""
    pub = Ed25519PrivateKey.from_private_bytes(SEED).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return pub, hashlib.sha256(pub).hexdigest()[:16]


@pytest.fixture(scope="module")
def relay_url(tmp_path_factory):
    """A fake relay that accepts this module's device."""
    directory = tmp_path_factory.mktemp("relay")
    pub, device = device_key()
    (directory / "keys.json").write_text(json.dumps({device: {"pub": b64(pub), "account": ACCOUNT}}))
    proc, url = start_fake("relay_v1.py", directory)
    yield url
    proc.kill()
    proc.wait()


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture
def machine():
    """The runs are as `nobody`: a machine outside pytest's shared base directory."""
    with machine_open_to_all() as m:
        yield m


class Box:
    """A development machine on which every check passes, until a case takes
    a part of it away. The newest sample is written just before the run, so
    its age is the one the case asks for, plus the time the program takes to
    read the clock (see reading)."""

    def __init__(self, machine, relay_url):
        self.m = machine
        self.user = NOBODY
        self.sample_age = 9.5
        self.web = machine.tmp / "web"
        self.web.mkdir()
        (self.web / "index.html").write_text("<html></html>")
        self.db = machine.tmp / "metrics.db"
        machine.env.update({"LORQUIN_DEV": "", "LORQUIN_WEB_DIR": str(self.web), "LORQUIN_DB": str(self.db)})
        self.sql(TABLES["samples"] + TABLES["live_state"])
        now = time.time()
        self.live("relay", {"connected": True, "error": None, "ts": now - 5})
        self.live("sharing", {"running": True, "port": 8765})
        # The helper wrote its procs.json just now; systemd is never asked.
        (machine.run_dir / "procs.json").write_text(json.dumps({"ts": now, "procs": []}))
        machine.stub("systemctl", stdout="inactive\n", exit=3)
        machine.lorquin_data.mkdir(parents=True)
        self.lock = open(machine.lorquin_data / "agent.lock", "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.relay_url = relay_url
        self.identity()
        self.config_file("account.json", {"session": "s", "verified": True, "first_run": now - 30 * DAY})
        self.config_file("terminal.json", {"enabled": True, "ask": True, "allowed": [ALLOWED]})
        self.config_file("config.json", {"sharing": {"enabled": True}})

    def sql(self, script):
        con = sqlite3.connect(self.db)
        try:
            con.executescript(script)
            con.commit()
        finally:
            con.close()

    def live(self, key, value):
        self.sql(f"INSERT OR REPLACE INTO live_state VALUES ('{key}', {time.time()}, '{json.dumps(value)}');")

    def config_file(self, name, value, mode=0o600):
        self.m.lorquin_config.mkdir(parents=True, exist_ok=True)
        path = self.m.lorquin_config / name
        path.write_text(json.dumps(value))
        path.chmod(mode)

    def identity(self, url=None, account=ACCOUNT, drop=(), mode=0o600):
        body = {"sk": b64(SEED), "url": url or self.relay_url, "account": account,
                "device": device_key()[1], "k": b64(bytes(32))}
        self.config_file("relay-identity.json", {k: v for k, v in body.items() if k not in drop}, mode)

    def run(self):
        if self.sample_age is not None:
            self.sample_ts = time.time() - self.sample_age
            self.sql(f"INSERT INTO samples (ts) VALUES ({self.sample_ts});")
        if self.user is not None:
            open_to(self.m, self.user)
        self.started = time.time()
        result = self.m.run("verify", user=self.user)
        self.ended = time.time()
        return result

    def reading(self, verdict):
        """The recording line of the last run: the sample's age in whole
        seconds at the moment the program read the clock, which lies between
        the run's start and its end (on a loaded machine, seconds apart)."""
        rounded = (math.floor(age + 0.5) for age in (self.started - self.sample_ts, self.ended - self.sample_ts))
        first, last = rounded
        figures = "|".join(str(n) for n in range(first, last + 1))
        return re.compile(rf"{verdict} agent recording: last reading ({figures}) s ago")


@pytest.fixture
def box(machine, relay_url):
    b = Box(machine, relay_url)
    yield b
    b.lock.close()


def healthy(box):
    """Key -> expected line of every check, in the order they run."""
    return {
        "agent installed": "PASS installed /usr/lib/lorquin/lorquin-agent",
        "helper installed": "PASS installed /usr/lib/lorquin/lorquin-helper",
        "page": f"PASS page for remote views: {box.web}",
        "database": f"PASS database: {box.db}",
        "recording": lambda b: b.reading("PASS"),
        "agent": "PASS agent running",
        "helper": "PASS root helper (per-app network, drive health): active",
        "identity": "PASS relay identity private (600): 600",
        "reachable": f"PASS relay reachable and login accepted: {box.relay_url}",
        "link": "PASS agent's relay link",
        "grace": "PASS signed in or within the grace period: email confirmed",
        "allowed": "PASS terminal: allowed devices set",
        "root": "PASS terminal: not as root",
        "sharing": "PASS sharing server",
    }


def without_samples(b):
    b.sample_age = None


def age(seconds):
    def setup(b):
        b.sample_age = seconds
    return setup


def relay2_only(b):
    b.identity(drop=("k",))
    b.config_file("relay2-identity.json", {"url": b.relay_url})


def unreachable(b):
    b.identity(url=closed_port_url())


def helper_down(b):
    (b.m.run_dir / "procs.json").unlink()
    b.m.stub("systemctl", stdout="failed\n", exit=3)


def first_run_days_ago(days, session=None):
    def setup(b):
        body = {"first_run": time.time() - days * DAY}
        if session:
            body.update(session=session, verified=True)
        b.config_file("account.json", body)
    return setup


def as_root(b):
    b.user = None


def agent_stopped(b):
    b.lock.close()


def three_failures(b):
    agent_stopped(b)
    helper_down(b)
    first_run_days_ago(15)(b)


RELAY_SKIPPED = {"identity": None, "reachable": "SKIP relay (not set up)", "link": None}

# (id, setup, {key: changed line, or None when the line is left out}, failed checks).
# A line given as a compiled pattern must match in full; one given as a
# function of the box is made after the run.
CASES = [
    ("healthy", lambda b: None, {}, 0),
    # Just under the 60 s limit, by a margin that a slow start of the program
    # on a loaded machine does not use up.
    ("recording 57 s", age(57), {"recording": lambda b: b.reading("PASS")}, 0),
    ("recording 60 s", age(60), {"recording": lambda b: b.reading("FAIL")}, 1),
    ("no samples", without_samples, {"recording": "FAIL agent recording: no readings yet"}, 1),
    ("database missing its directory",
     lambda b: b.m.env.update(LORQUIN_DB=str(b.m.tmp / "gone" / "metrics.db")),
     # The agent's live values live in the database as well.
     {"database": "FAIL database: unable to open database file", "recording": None,
      "link": "FAIL agent's relay link", "sharing": "FAIL sharing server"}, 3),
    ("page missing", lambda b: (b.web / "index.html").unlink(),
     {"page": lambda b: f"FAIL page for remote views: {b.web}"}, 1),
    ("agent stopped", agent_stopped, {"agent": "FAIL agent running"}, 1),
    ("helper failed", helper_down,
     {"helper": "FAIL root helper (per-app network, drive health): failed"}, 1),
    ("relay 2.0 only", relay2_only, RELAY_SKIPPED, 0),
    ("identity readable by all", lambda b: b.identity(mode=0o644),
     {"identity": "FAIL relay identity private (600): 644"}, 1),
    ("relay unreachable", unreachable,
     {"reachable": "FAIL relay reachable and login accepted: relay not reachable (Connection refused)"}, 1),
    ("login refused", lambda b: b.identity(account="ffffffffffffffff"),
     {"reachable": "FAIL relay reachable and login accepted: unknown device"}, 1),
    ("agent link down", lambda b: b.live("relay", {"connected": False, "error": "dns\x1b failed",
                                                   "ts": time.time()}),
     {"link": "FAIL agent's relay link: dns\ufffd failed"}, 1),
    ("agent link stale", lambda b: b.live("relay", {"connected": True, "ts": time.time() - 31}),
     {"link": "FAIL agent's relay link"}, 1),
    ("grace running", first_run_days_ago(1.4),
     {"grace": "PASS signed in or within the grace period: 13 days left to sign in"}, 0),
    ("grace over", first_run_days_ago(15),
     {"grace": "FAIL signed in or within the grace period: relay links paused: lorquin login"}, 1),
    ("terminal off", lambda b: b.config_file("terminal.json", {"enabled": False, "allowed": [ALLOWED]}),
     {"allowed": None, "root": None}, 0),
    ("terminal on as root", as_root, {"root": "FAIL terminal: not as root"}, 1),
    ("terminal on, nobody allowed", lambda b: b.config_file("terminal.json", {"enabled": True}),
     {"allowed": "FAIL terminal: allowed devices set"}, 1),
    ("sharing off", lambda b: b.config_file("config.json", {"sharing": {"enabled": False}}),
     {"sharing": None}, 0),
    ("sharing server down", lambda b: b.live("sharing", {"running": False, "error": "port 8765 in use"}),
     {"sharing": "FAIL sharing server: port 8765 in use"}, 1),
    ("three failures", three_failures,
     {"agent": "FAIL agent running",
      "helper": "FAIL root helper (per-app network, drive health): failed",
      "grace": "FAIL signed in or within the grace period: relay links paused: lorquin login"}, 3),
]


@pytest.mark.parametrize("setup, changes, failed", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_transcript(box, setup, changes, failed):
    setup(box)
    r = box.run()
    # After the run: the recording line depends on when it ran.
    expected = healthy(box) | changes
    expected = {key: line(box) if callable(line) else line for key, line in expected.items()}
    assert r.stderr == ""
    lines = r.stdout.splitlines()
    want = [line for line in expected.values() if line is not None]
    assert len(lines) == len(want) + 1, r.stdout
    for got, line in zip(lines, want):
        assert line.fullmatch(got) if isinstance(line, re.Pattern) else got == line, r.stdout
    assert lines[-1] == (f"{failed} check(s) failed." if failed else "All checks passed.")
    assert r.returncode == (1 if failed else 0)


def test_install_checks_without_the_development_variable(box):
    del box.m.env["LORQUIN_DEV"]
    missing = [path for path in INSTALLED if not os.path.exists(path)]
    r = box.run()
    for path in INSTALLED:
        assert f"{'FAIL' if path in missing else 'PASS'} installed {path}\n" in r.stdout
    assert r.stdout.endswith(f"{len(missing)} check(s) failed.\n" if missing else "All checks passed.\n")
