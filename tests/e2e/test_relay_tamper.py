"""The relay 2.0 commands against a relay that lies (tests/fakes/relay_v2.py
told to tamper), and several `lorquin` runs at once on one machine. Whatever
the relay does, the device refuses with a clear message and stores nothing,
or records a stop reason; once one is recorded it hands out and seals
nothing for the account. Commands that save and load at once lose nothing
and never see the state missing or half written."""
import json
import subprocess
import threading

import pytest

from conftest import BUILD
from test_relay import FP_TAIL, own_id, pairing_code, recovery_code
from test_relay import machines, relay, relay_clean  # noqa: F401  (fixtures)

MISMATCH = "log mismatch (the relay may be tampering)"
WAY_BACK = "remove {} and join again with a pairing code or recover with the recovery code"
MAX_STATE_FILE = 64 * 1024 * 1024
LIST_ERROR_CHARS = 200


def stored(m, name):
    return m.lorquin_config / name


def account(relay, machines, name="a"):
    """A machine that made a relay 2.0 account and issued one pairing code (two log entries)."""
    m = machines(name, signed_in=True)
    recovery_code(m.run("create", "--invite", "inv", "--url", relay.url, "--name", name), "lqr2")
    code = pairing_code(m.run("pair", "--role", "viewer"), relay.url)
    return m, code


def warning(result):
    """The stop reason `lorquin fingerprint` shows, after checking how it ends."""
    head = "WARNING: stopped because of a possible relay attack: "
    assert result.returncode == 1, result
    last = result.stdout.splitlines()[-1]
    assert result.stdout.endswith(FP_TAIL + last + "\n") and last.startswith(head), result.stdout
    return last[len(head):]


def v2_events(relay, **match):
    lines = (relay.dir / "v2.jsonl").read_text().splitlines()
    return [e for e in map(json.loads, lines) if all(e.get(k) == v for k, v in match.items())]


def drop_pin(m):
    path = stored(m, "relay2-identity.json")
    identity = json.loads(path.read_text())
    identity.pop("genesis", None)
    path.write_text(json.dumps(identity))


def make_too_large(path):
    with open(path, "r+b") as f:
        f.truncate(MAX_STATE_FILE + 1)


def cut_in_half(path):
    text = path.read_bytes()
    path.write_bytes(text[:len(text) // 2])


def unusable(detail, m):
    return ("the membership log saved on this machine cannot be used ({}); ".format(detail)
            + WAY_BACK.format(stored(m, "relay2-identity.json")))


# How the stored log was lost or spoilt, and the stop reason the device gives
# (None: the relay's own genesis is what stops it).
LOST_LOGS = {
    "removed": (lambda m: stored(m, "relay2-log.json").unlink(), lambda m: None),
    "removed, identity of an older version without a pin": (
        lambda m: (stored(m, "relay2-log.json").unlink(), drop_pin(m)),
        lambda m: ("the membership log of this machine is missing and the first entry of its account was never "
                   "recorded here, so the relay's copy cannot be checked; "
                   + WAY_BACK.format(stored(m, "relay2-identity.json")))),
    "too large to load": (
        lambda m: make_too_large(stored(m, "relay2-log.json")),
        lambda m: unusable(f"relay2-log.json cannot be read: larger than {MAX_STATE_FILE} bytes", m)),
    "cut short": (
        lambda m: cut_in_half(stored(m, "relay2-log.json")),
        lambda m: unusable("relay2-log.json is not a list of log entries", m)),
}


@pytest.mark.parametrize("lost", list(LOST_LOGS))
def test_a_relay_that_seeds_its_own_genesis_is_refused(relay_clean, machines, lost):
    """The relay serves its own genesis under the real account id, with this
    machine added: refused, nothing stored, the reason shown."""
    m, _ = account(relay_clean, machines)
    spoil, expected = LOST_LOGS[lost]
    spoil(m)
    log = stored(m, "relay2-log.json")
    before = (log.stat().st_size, log.read_bytes()[:4096]) if log.exists() else None
    relay_clean.control("v2.json", {"tamper": {"seed": True}})

    listed = m.run("devices")
    reason = expected(m)
    error = MISMATCH if reason is None else ("stopped: " + reason)[:LIST_ERROR_CHARS]
    assert (listed.returncode, listed.stdout, listed.stderr) == (1, f"Relay not reachable: {error}\n", "")
    shown = warning(m.run("fingerprint"))
    if reason is None:
        # The relay's lie is recorded at once.
        reason = "the relay's log does not start with this account's first entry"
        assert json.loads(stored(m, "relay2-identity.json").read_text())["fork"] == reason
    assert shown == reason
    # Nothing of the relay's account was stored.
    assert (log.stat().st_size, log.read_bytes()[:4096]) == before if before else not log.exists()
    refused = m.run("pair")
    assert (refused.returncode, refused.stdout) == (1, f"stopped: {shown}\n")


def test_unsigned_bulk_from_the_relay_is_not_stored(relay_clean, machines):
    """Entries served with a large unsigned "tsig" (padding on a genuine ticket
    proof) verify, and are stored without it."""
    a, code = account(relay_clean, machines)
    relay_clean.control("v2.json", {"tamper": {"tsig": 300000}})
    b = machines("b")
    assert b.run("join", code, "--url", relay_clean.url, "--name", "b").returncode == 0
    assert a.run("devices").returncode == 0
    for m, proofs in ((b, 1), (a, 1)):
        log = json.loads(stored(m, "relay2-log.json").read_text())
        assert [e["kind"] for e in log] == ["genesis", "ticket", "add_device"]
        assert [len(e["tsig"]) for e in log if "tsig" in e] == [86] * proofs
        assert stored(m, "relay2-log.json").stat().st_size < 8192


def test_a_forged_join_is_refused(relay_clean, machines):
    """The relay serves an account of its own under the real id, the ticket
    re-signed by its own owner with a higher role: the code names the real
    ticket entry, so the joiner refuses and stores nothing."""
    a, code = account(relay_clean, machines)
    relay_clean.control("v2.json", {"tamper": {"forge_ticket": "admin"}})
    joins = len(v2_events(relay_clean, http="join"))
    b = machines("b")
    refused = b.run("join", code, "--url", relay_clean.url, "--name", "b")
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        1, "the relay's log does not hold the ticket entry this code was made for (refused)\n", "")
    assert len(v2_events(relay_clean, http="join")) == joins
    assert not b.lorquin_config.exists() or not any(b.lorquin_config.glob("relay2*"))

    # The genuine log joins with the same code.
    relay_clean.control("v2.json", {})
    assert b.run("join", code, "--url", relay_clean.url, "--name", "b").returncode == 0


def test_a_stopped_machine_hands_out_nothing(relay_clean, machines):
    """With a stop reason recorded, pair, rotate, role and leave refuse with it
    and send the relay no entry, key or ticket; devices and fingerprint go on."""
    a, code = account(relay_clean, machines)
    b = machines("b")
    assert b.run("join", code, "--url", relay_clean.url, "--name", "b").returncode == 0
    b_id = own_id(b)
    assert a.run("devices").returncode == 0
    reason = f"{b_id} sees a different membership log than this machine"
    identity_path = stored(a, "relay2-identity.json")
    identity_path.write_text(json.dumps(dict(json.loads(identity_path.read_text()), fork=reason)))

    sent = {kind: len(relay_clean.v2_frames(kind)) for kind in ("log_append", "epoch_put", "ticket_put", "rename")}
    for words in (["pair"], ["pair", "--role", "admin"], ["rotate"], ["role", b_id, "admin"], ["leave"]):
        result = a.run(*words)
        assert (result.returncode, result.stdout, result.stderr) == (1, f"stopped: {reason}\n", ""), words
    assert {kind: len(relay_clean.v2_frames(kind)) for kind in sent} == sent
    assert identity_path.exists()
    listed = a.run("devices")
    assert listed.returncode == 0 and b_id in listed.stdout
    assert warning(a.run("fingerprint")) == reason


def drive(m, words):
    """A process of the unit tests that saves or loads this machine's state files as told (v2driver_test.cpp)."""
    env = dict(m.env, LORQUIN_STATE_DRIVER=words.format(stored(m, "relay2-identity.json")))
    return subprocess.Popen([str(BUILD / "tests" / "unit" / "unit_relay"),
                             "--gtest_filter=V2StateDriver.SavesOrLoadsAsToldForAnotherProcess"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def driven(proc):
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    return json.loads(next(line for line in out.splitlines() if line.startswith("{")))


def test_commands_at_once_lose_no_save_and_see_no_half_state(relay_clean, machines):
    """Real `lorquin devices` (each saves the state files) and `lorquin
    fingerprint` (each loads them) on one machine while another member
    rotates the key, beside processes that save and load the same files as
    fast as they can: no save fails or is lost, and no load finds the state
    missing, empty or half written."""
    a, code = account(relay_clean, machines)
    b = machines("b")
    assert b.run("join", code, "--url", relay_clean.url, "--name", "b").returncode == 0
    failures = []
    rotations = 2

    def loop(words, runs, check):
        for _ in range(runs):
            result = b.run(*words)
            if not check(result):
                failures.append((words, result.returncode, result.stdout))

    def listed(result):
        return result.returncode == 0 and result.stdout.count("\n") == 2

    def shown(result):
        return result.returncode == 0 and result.stdout.startswith("Account ") and result.stdout.endswith(FP_TAIL)

    def rotate():
        for _ in range(rotations):
            assert a.run("rotate").returncode == 0

    savers = [drive(b, f"save {{}} 40 {1000 + 100 * k}") for k in range(3)]
    loaders = [drive(b, "load {} 150") for _ in range(2)]
    threads = [threading.Thread(target=loop, args=(["devices"], 3, listed)) for _ in range(2)]
    threads.append(threading.Thread(target=loop, args=(["fingerprint"], 4, shown)))
    threads.append(threading.Thread(target=rotate))
    for t in threads:
        t.start()
    reports = [driven(p) for p in savers + loaders]
    for t in threads:
        t.join()
    assert failures == []
    assert [(r["failed_saves"], r["missing"], r["half"]) for r in reports] == [(0, 0, 0)] * len(reports)
    assert not list(b.lorquin_config.glob("*.tmp"))
    # Every save is in the files: each driver's keys, and, after a last run
    # that fetches any rotation that came after the others, every epoch's.
    assert b.run("devices").returncode == 0
    epochs = set(map(int, json.loads(stored(b, "relay2-identity.json").read_text())["epochs"]))
    for report in reports[:len(savers)]:
        assert len(report["stored"]) == 40 and set(report["stored"]) <= epochs
    assert set(range(1, rotations + 2)) <= epochs
    log = json.loads(stored(b, "relay2-log.json").read_text())
    assert [e["kind"] for e in log].count("rotate") == rotations
