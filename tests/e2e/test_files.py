"""Files the command line reads, found to be something else than a regular
file: a FIFO without a writer (which a plain open would wait on for good), a
directory. Each reads as missing or unreadable, and the command ends."""
import json
import os
import time

import pytest

from share_support import IP_ADDR
from status_support import build_db, complete_sql

# Far beyond any run of these commands; only a command that waits on the
# FIFO for good comes near it.
HANG = 120
SHARING_ON = {"sharing": {"enabled": True, "port": 8765, "key": "k" * 43}}


def plant(path, kind):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.unlink(missing_ok=True)  # such as the lock file an earlier run made
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()


def write_config(machine, settings):
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    (machine.lorquin_config / "config.json").write_text(json.dumps(settings))


@pytest.mark.parametrize("kind", ["fifo", "dir"])
@pytest.mark.parametrize("where, name, args, settings", [
    ("lorquin_config", "config.json", ["share"], None),
    ("lorquin_config", "share-cert.pem", ["share"], SHARING_ON),
    ("lorquin_config", "terminal.json", ["terminal"], None),
    ("lorquin_data", "terminal-sessions.json", ["terminal", "sessions"], None),
    ("lorquin_data", "terminal-log.jsonl", ["terminal", "log"], None),
])
def test_reads_as_missing(machine, kind, where, name, args, settings):
    machine.stub("ip", stdout=IP_ADDR)
    if settings:
        write_config(machine, settings)
    missing = machine.run(*args, timeout=HANG)
    plant(getattr(machine, where) / name, kind)
    r = machine.run(*args, timeout=HANG)
    assert (r.returncode, r.stdout, r.stderr) == (missing.returncode, missing.stdout, missing.stderr)
    assert missing.returncode == 0


def status_parts(machine):
    r = machine.run("status", "--json", timeout=HANG)
    assert (r.returncode, r.stderr) == (0, "")
    report = json.loads(r.stdout)
    return {key: report[key] for key in ("agent", "helper", "relay", "terminal")}


@pytest.mark.parametrize("kind", ["fifo", "dir"])
def test_status_reads_planted_files_as_missing(machine, kind):
    machine.env["LORQUIN_DB"] = str(build_db(machine.tmp / "metrics.db", complete_sql(time.time())))
    machine.stub("systemctl", stdout="inactive\n", exit=3)
    missing = status_parts(machine)
    for where, name in (("run_dir", "procs.json"), ("lorquin_config", "relay-identity.json"),
                        ("lorquin_config", "terminal.json"), ("lorquin_config", "config.json"),
                        ("lorquin_data", "agent.lock")):
        plant(getattr(machine, where) / name, kind)
    assert status_parts(machine) == missing


@pytest.mark.parametrize("name", ["metrics.db", "metrics.db-journal", "metrics.db-wal"])
def test_database_or_journal_that_is_a_fifo_cannot_be_opened(machine, name):
    db = machine.tmp / "metrics.db"
    if name != "metrics.db":
        build_db(db, complete_sql(time.time()))
    os.mkfifo(machine.tmp / name)
    for args in (["faults"], ["status"]):
        r = machine.run(*args, env={"LORQUIN_DB": str(db)}, timeout=HANG)
        assert r.returncode == 1
        assert r.stdout == ""
        assert "unable to open database file" in r.stderr
