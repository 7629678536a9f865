"""The relay 2.0 commands against a relay that lies (tests/fakes/relay_v2.py
told to tamper), and several `lorquin` runs at once on one machine. Whatever
the relay does, the device refuses with a clear message and stores nothing,
or records a stop reason; once one is recorded it hands out and seals
nothing for the account. Commands that save and load at once lose nothing
and never see the state missing or half written."""
import json
import os
import shutil
import subprocess
import threading

import pytest

from conftest import BUILD
from test_relay import FP_TAIL, own_id, pairing_code, recovery_code
from test_relay import machines, relay, relay_clean  # noqa: F401  (fixtures)

MISMATCH = "log mismatch (the relay may be tampering)"
HEAD_DIFFERS = "the relay's log head differs from the verified log"
WARNING = "WARNING: stopped because of a possible relay attack: "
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
    assert result.returncode == 1, result
    last = result.stdout.splitlines()[-1]
    assert result.stdout.endswith(FP_TAIL + last + "\n") and last.startswith(WARNING), result.stdout
    return last[len(WARNING):]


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
    if reason is None:
        # The relay's lie is recorded at once.
        reason = "the relay's log does not start with this account's first entry"
        assert json.loads(stored(m, "relay2-identity.json").read_text())["fork"] == reason
    assert (listed.returncode, listed.stdout, listed.stderr) == (
        1, f"Relay not reachable: {error}\n{WARNING}{reason}\n", "")
    shown = warning(m.run("fingerprint"))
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
    # Nothing of a membership: only the state's lock, which stays as every lock does.
    assert [p.name for p in b.lorquin_config.glob("relay2*")] == ["relay2.lock"]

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
    assert listed.returncode == 1 and b_id in listed.stdout and listed.stdout.endswith(f"{WARNING}{reason}\n")
    assert warning(a.run("fingerprint")) == reason


def frames_from(relay, device, kinds=("log_append", "epoch_put", "ticket_put", "rename")):
    """How many requests of each kind the device's links sent the relay."""
    return {kind: len([e for e in v2_events(relay, link=device) if e["frame"].get("type") == kind]) for kind in kinds}


def real_log_length(relay, tenant):
    return len(json.loads((relay.dir / "v2-state.json").read_text())["tenants"][tenant]["entries"])


def test_a_device_kept_behind_and_shown_a_branch_stops_once_it_sees_the_real_log(relay_clean, machines, tmp_path):
    """A removes M, but the relay keeps B behind and shows it a branch where M,
    after its removal, adds a device X of the relay's own. B cannot know, and
    wraps its next key for X. Then the relay shows B the real log, shorter,
    as long as and longer than B's branch: each time B finds that the log is
    another one, records why, warns in `fingerprint` and `devices`, and sends
    nothing more for the account."""
    url = relay_clean.url
    a = machines("a", signed_in=True)
    recovery_code(a.run("create", "--invite", "inv", "--url", url, "--name", "a"), "lqr2")
    b, m = machines("b"), machines("m")
    for joiner, name in ((m, "m"), (b, "b")):
        code = pairing_code(a.run("pair", "--role", "admin"), url)
        assert joiner.run("join", code, "--url", url, "--name", name).returncode == 0
    tenant = json.loads(stored(a, "relay2-identity.json").read_text())["tenant"]
    b_id, m_id = own_id(b), own_id(m)
    m_seed = json.loads(stored(m, "relay2-identity.json").read_text())["ed"]
    assert m.run("leave").returncode == 0
    assert real_log_length(relay_clean, tenant) == 6  # B joined at 5 and has not looked since

    relay_clean.control("v2.json", {"branch": {"device": b_id, "at": 5, "signer": m_seed}})
    rotated = b.run("rotate")
    assert (rotated.returncode, rotated.stdout) == (
        0, "New tenant key made (epoch 2). Every current device received it; removed devices did not.\n")
    x_id = v2_events(relay_clean, event="branch")[-1]["x"]
    wraps = [e["frame"]["wraps"] for e in v2_events(relay_clean, link=b_id) if e["frame"].get("type") == "epoch_put"]
    assert {x_id, m_id} <= set(wraps[-1])
    kept = tmp_path / "b-on-the-branch"
    shutil.copytree(b.lorquin_config, kept)

    for length in (6, 7, 8):
        while real_log_length(relay_clean, tenant) < length:
            assert a.run("rotate").returncode == 0
        shutil.rmtree(b.lorquin_config)
        shutil.copytree(kept, b.lorquin_config)
        relay_clean.control("v2.json", {})
        sent = frames_from(relay_clean, b_id)

        listed = b.run("devices")
        assert (listed.returncode, listed.stdout, listed.stderr) == (
            1, f"Relay not reachable: {MISMATCH}\n{WARNING}{HEAD_DIFFERS}\n", ""), length
        assert json.loads(stored(b, "relay2-identity.json").read_text())["fork"] == HEAD_DIFFERS
        assert warning(b.run("fingerprint")) == HEAD_DIFFERS
        for words in (["rotate"], ["pair"], ["role", m_id, "viewer"], ["leave"]):
            refused = b.run(*words)
            assert (refused.returncode, refused.stdout) == (1, f"stopped: {HEAD_DIFFERS}\n"), (length, words)
        assert frames_from(relay_clean, b_id) == sent
        assert (stored(b, "relay2-log.json").read_bytes() == (kept / "relay2-log.json").read_bytes())


def test_a_stopped_machine_shows_the_roles_of_its_verified_log(relay_clean, machines):
    """`devices` on a stopped machine warns, and shows each relay 2.0 row with
    the role its verified log gives: a phantom owner and a member it does not
    hold are no members, a wrong role is put right."""
    a, code = account(relay_clean, machines)
    b = machines("b")
    assert b.run("join", code, "--url", relay_clean.url, "--name", "b").returncode == 0
    assert a.run("devices").returncode == 0
    a_id, b_id = own_id(a), own_id(b)
    reason = f"{b_id} sees a different membership log than this machine"
    identity_path = stored(a, "relay2-identity.json")
    identity_path.write_text(json.dumps(dict(json.loads(identity_path.read_text()), fork=reason)))
    listed = [
        {"id": a_id, "kind": "linux", "online": True, "me": True, "role": "viewer"},
        {"id": b_id, "kind": "linux", "online": True, "role": "owner"},
        {"id": "00000000000000ff", "kind": "linux", "online": True, "role": "owner"},
        {"id": "11111111111111ff", "kind": "linux", "online": True, "role": "operator"},
    ]
    relay_clean.control("v2.json", {"tamper": {"devices": listed}})
    shown = a.run("devices")
    rows = [(a_id, "owner", "  (this machine)"), (b_id, "viewer", ""),
            ("00000000000000ff", "not a member", ""), ("11111111111111ff", "not a member", "")]
    assert (shown.returncode, shown.stdout, shown.stderr) == (
        1, "".join(f"{ident}  {'(no name)':<24} {'linux':<8} {role:<9} online{me}\n" for ident, role, me in rows)
        + f"{WARNING}{reason}\n", "")


# Where the relay shows a wrong head (the right length), the command that
# sees it, and what the command says.
WRONG_HEADS = {
    "welcome": (["devices"], f"Relay not reachable: {MISMATCH}\n{WARNING}{HEAD_DIFFERS}\n"),
    "append": (["pair"], f"{MISMATCH}\n"),
}


@pytest.mark.parametrize("place", list(WRONG_HEADS))
def test_a_wrong_head_in_a_welcome_or_an_append_answer_stops_the_machine(relay_clean, machines, place):
    a, _ = account(relay_clean, machines)
    relay_clean.control("v2.json", {"tamper": {"head": [place]}})
    words, stdout = WRONG_HEADS[place]
    refused = a.run(*words)
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, stdout, "")
    assert json.loads(stored(a, "relay2-identity.json").read_text())["fork"] == HEAD_DIFFERS
    assert warning(a.run("fingerprint")) == HEAD_DIFFERS


def test_a_join_answered_with_a_wrong_head_keeps_nothing(relay_clean, machines):
    _, code = account(relay_clean, machines)
    relay_clean.control("v2.json", {"tamper": {"head": ["join"]}})
    b = machines("b")
    refused = b.run("join", code, "--url", relay_clean.url, "--name", "b")
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, f"{MISMATCH}\n", "")
    # Nothing of a membership: only the state's lock, which stays as every lock does.
    assert [p.name for p in b.lorquin_config.glob("relay2*")] == ["relay2.lock"]


# Something other than a file at the lock's name or at a temporary name of
# the state files, and what `devices` says of it (the path is filled in).
PLANTED = {
    "relay2.lock": "{}: not a regular file\n",
    "relay2-identity.tmp": "Relay not reachable: {}: not a regular file\n",
    "relay2-log.tmp": "Relay not reachable: {}: not a regular file\n",
    "relay2-verified.tmp": "Relay not reachable: {}: not a regular file\n",
}


@pytest.mark.parametrize("kind", ["FIFO", "link"])
@pytest.mark.parametrize("name", list(PLANTED))
def test_a_lock_or_temporary_file_that_is_not_a_file_is_named_and_nothing_is_half_saved(relay_clean, machines,
                                                                                      name, kind):
    """A's `devices` has the other machine's join to save and a welcome to
    record: with a FIFO or a link at the lock or a temporary name it fails,
    naming the file, and neither state file changes."""
    a, code = account(relay_clean, machines)
    b = machines("b")
    assert b.run("join", code, "--url", relay_clean.url, "--name", "b").returncode == 0
    relay_clean.control("v2.json", {"verified": True})
    files = ("relay2-identity.json", "relay2-log.json")
    before = {f: stored(a, f).read_bytes() for f in files}
    planted = stored(a, name)
    if planted.exists():
        planted.unlink()
    if kind == "FIFO":
        os.mkfifo(planted)
    else:
        planted.symlink_to(a.tmp / "elsewhere")

    failed = a.run("devices")
    assert (failed.returncode, failed.stdout, failed.stderr) == (1, PLANTED[name].format(planted), "")
    assert {f: stored(a, f).read_bytes() for f in files} == before
    assert not (a.tmp / "elsewhere").exists()
    assert sorted(p.name for p in a.lorquin_config.glob("*.tmp")) == ([name] if name.endswith(".tmp") else [])

    planted.unlink()
    assert a.run("devices").returncode == 0
    assert len(json.loads(stored(a, "relay2-log.json").read_text())) == 3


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
