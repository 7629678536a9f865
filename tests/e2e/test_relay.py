"""The relay commands across real machines: two and three `lorquin` runs with
their own configuration and data directories against one fake relay on
loopback (tests/fakes/relay_v1.py, which serves relay 2.0 as well)."""
import fcntl
import json
import os
import re
import socket
import stat
import subprocess
import time

import pytest

from conftest import Machine
from disk_support import fill, tiny_tmpfs
from local_support import NOBODY, open_to
from relay_support import Relay, read_only

RECOVERY_HEAD = "Recovery code (store it somewhere safe; it is the only way back if you lose every device):\n"
AGENT_DOWN = ("The agent is not running, so this machine is not online yet. Start it: lorquin service enable "
              "(headless) or log in to the desktop.\n")
CONNECTED = "Connected. This machine now appears on your other devices.\n"
FP_TAIL = "The account fingerprint must be the same on every one of your devices.\n"
NO_V2 = "Fingerprints come with relay 2.0 (lorquin upgrade --invite <code>).\n"
CODE = r"[0-9A-HJKMNP-TV-Z]{4}(?:-[0-9A-HJKMNP-TV-Z]{4}){3}"
DEVICE_ID = r"[0-9a-f]{16}"


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    fake = Relay(tmp_path_factory.mktemp("relay"))
    yield fake
    fake.stop()


@pytest.fixture
def relay_clean(relay):
    """The relay with every misbehaviour switched off before and after the test."""
    for name in ("v2.json", "ws.json", "behaviour.json"):
        relay.control(name, {})
    yield relay
    for name in ("v2.json", "ws.json", "behaviour.json"):
        relay.control(name, {})


@pytest.fixture
def machines(tmp_path):
    def make(name, signed_in=False):
        m = Machine(tmp_path / name)
        if signed_in:
            m.lorquin_config.mkdir(parents=True)
            (m.lorquin_config / "account.json").write_text('{"session": "session-token"}')
        return m
    return make


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def markers(m):
    return {name: (m.lorquin_data / name).read_text() if (m.lorquin_data / name).exists() else None
            for name in ("relay-restart", "relay2-restart")}


def ok(result, stdout):
    assert (result.returncode, result.stdout, result.stderr) == (0, stdout, "")


def recovery_code(result, prefix):
    match = re.match(re.escape(RECOVERY_HEAD) + r"  (" + prefix + r"-\S+)\n", result.stdout)
    assert match, result.stdout
    return match.group(1)


def pairing_code(result, url):
    match = re.fullmatch(f"Pairing code: ({CODE})  \\(valid 10 minutes, once\\)\n"
                         f"On the new device: lorquin join \\1   or open {re.escape(url)}/#\\1\n", result.stdout)
    assert match and result.returncode == 0, result.stdout
    return match.group(1)


def device_lines(result):
    """(id, name, kind, role, state, this machine) of each line of `lorquin devices`."""
    assert result.returncode == 0 and result.stderr == "", result
    rows = []
    for line in result.stdout.splitlines():
        match = re.fullmatch(f"({DEVICE_ID})  (.{{24}}) (.{{8}}) (.{{9}}) "
                             r"(online|last seen (?:\d+ s ago|never))(  \(this machine\))?", line)
        assert match, line
        ident, name, kind, role, state, me = match.groups()
        rows.append((ident, name.rstrip(), kind.rstrip(), role.rstrip(), state.split(" ")[0], bool(me)))
    return rows


def fingerprints(result, device, role, epoch):
    """The account fingerprint of a `lorquin fingerprint` that passed."""
    group = r"\d{5}(?: \d{5}){11}"
    match = re.fullmatch(f"Account     ({group})\nThis device {group}  \\({device}, role {role}, account key "
                         f"#{epoch}\\)\n" + re.escape(FP_TAIL), result.stdout)
    assert match and result.returncode == 0, result.stdout
    return match.group(1)


def own_id(m):
    return json.loads((m.lorquin_config / "relay2-identity.json").read_text())["device"]


def test_relay2_accounts_across_three_machines(relay_clean, machines):
    url = relay_clean.url
    a, b, c = machines("a", signed_in=True), machines("b"), machines("c")

    created = a.run("create", "--invite", "inv", "--url", url, "--name", "alpha")
    recovery = recovery_code(created, "lqr2")
    ok(created, f"{RECOVERY_HEAD}  {recovery}\n"
                "Account created. Write down the recovery code now: it is shown only once.\n" + AGENT_DOWN)
    for name in ("relay2-identity.json", "relay2-log.json"):
        assert mode(a.lorquin_config / name) == 0o600
    assert markers(a) == {"relay-restart": "1", "relay2-restart": "1"}
    a_id = own_id(a)

    code = pairing_code(a.run("pair", "--role", "admin"), url)
    # The agent holds its lock on b: no agent sentence after the join.
    b.lorquin_data.mkdir(parents=True)
    with open(b.lorquin_data / "agent.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ok(b.run("join", code, "--url", url, "--name", "beta"), CONNECTED)
    assert markers(b) == {"relay-restart": "1", "relay2-restart": "1"}
    b_id = own_id(b)

    # Each machine sees both, itself online and marked.
    assert device_lines(a.run("devices")) == sorted([
        (a_id, "alpha", "linux", "owner", "online", True), (b_id, "beta", "linux", "admin", "last", False)])
    assert device_lines(b.run("devices")) == sorted([
        (a_id, "alpha", "linux", "owner", "last", False), (b_id, "beta", "linux", "admin", "online", True)])
    account = fingerprints(a.run("fingerprint"), a_id, "owner", 1)
    assert fingerprints(b.run("fingerprint"), b_id, "admin", 1) == account

    ok(a.run("role", b_id, "viewer"), "Role changed to viewer.\n")
    ok(a.run("rotate"), "New tenant key made (epoch 2). Every current device received it; removed devices did not.\n")
    epoch2 = [f for f in relay_clean.v2_frames("epoch_put") if f["epoch"] == 2]
    # Wrapped to every member: both machines and the account's recovery key.
    assert len(epoch2) == 1 and {a_id, b_id} < set(epoch2[0]["wraps"]) and len(epoch2[0]["wraps"]) == 3
    assert "2" in json.loads((a.lorquin_config / "relay2-identity.json").read_text())["epochs"]
    # b's first run after the change brings its log and keys up to date.
    b.run("devices")
    assert fingerprints(b.run("fingerprint"), b_id, "viewer", 2) == account

    # A viewer may not change roles: refused before anything reaches the log.
    grants = len(relay_clean.v2_frames("log_append"))
    refused = b.run("role", a_id, "viewer")
    assert (refused.returncode, refused.stderr) == (1, "") and refused.stdout.strip()
    assert len(relay_clean.v2_frames("log_append")) == grants

    # The welcome of the leaving link writes relay2-verified; it goes with the rest.
    relay_clean.control("v2.json", {"verified": True})
    ok(b.run("leave"), "Removed. A new tenant key was made for the remaining devices.\n")
    # Only the locks stay, as every lock does.
    assert sorted(p.name for p in b.lorquin_config.iterdir()) == ["relay-identity.lock", "relay2.lock"]
    relay_clean.control("v2.json", {})
    assert [(r[0], r[5]) for r in device_lines(a.run("devices"))] == [(a_id, True)]

    ok(c.run("join", "--recovery", recovery, "--url", url, "--name", "gamma"),
       "Connected with your recovery code.\n" + AGENT_DOWN)
    c_id = own_id(c)
    assert fingerprints(c.run("fingerprint"), c_id, "owner", 3) == account
    assert sorted((r[0], r[1]) for r in device_lines(c.run("devices"))) == sorted([(a_id, "alpha"), (c_id, "gamma")])

    # A relay error longer than 200 characters is cut; a recorded fork stops the account.
    relay_clean.control("v2.json", {"errors": {"devices": "é" * 150 + "x" * 100}})
    failed = c.run("devices")
    assert (failed.returncode, failed.stdout) == (1, "Relay not reachable: " + "é" * 150 + "x" * 50 + "\n")
    identity = c.lorquin_config / "relay2-identity.json"
    saved = json.loads(identity.read_text())
    identity.write_text(json.dumps(dict(saved, fork=f"{a_id} sees a different membership log than this machine")))
    forked = c.run("fingerprint")
    assert forked.returncode == 1 and forked.stdout.endswith(
        f"{FP_TAIL}WARNING: stopped because of a possible relay attack: "
        f"{a_id} sees a different membership log than this machine\n")


def test_relay11_account_then_move_to_relay2(relay_clean, machines):
    url = relay_clean.url
    relay_clean.control("behaviour.json", {"invite": "inv1"})
    relay_clean.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    a, b, c = machines("a", signed_in=True), machines("b"), machines("c")

    created = a.run("create", "--invite", "inv1", "--url", url, "--name", "alpha")
    recovery = recovery_code(created, "lqr1")
    ok(created, f"{RECOVERY_HEAD}  {recovery}\nAccount created. Write down the recovery code now.\n" + AGENT_DOWN)
    assert mode(a.lorquin_config / "relay-identity.json") == 0o600
    assert markers(a) == {"relay-restart": None, "relay2-restart": None}
    a_id = json.loads((a.lorquin_config / "relay-identity.json").read_text())["device"]

    code = pairing_code(a.run("pair"), url)
    ok(b.run("join", code, "--url", url, "--name", "beta"), CONNECTED + AGENT_DOWN)
    ok(c.run("join", "--recovery", recovery, "--url", url, "--name", "gamma"),
       "Connected with your recovery code.\n" + AGENT_DOWN)
    assert markers(b) == markers(c) == {"relay-restart": None, "relay2-restart": None}
    ids = {m: json.loads((m.lorquin_config / "relay-identity.json").read_text())["device"] for m in (b, c)}

    # Relay 1.1 rows show "1.1" as their role; devices that never came online were never seen.
    assert device_lines(a.run("devices")) == [
        (a_id, "alpha", "linux", "1.1", "online", True), (ids[b], "beta", "linux", "1.1", "last", False),
        (ids[c], "gamma", "linux", "1.1", "last", False)]
    assert "last seen never" in a.run("devices").stdout
    for m in (a, b):
        shown = m.run("fingerprint")
        assert (shown.returncode, shown.stdout) == (1, NO_V2)

    relay_clean.control("v2.json", {})
    moved = a.run("upgrade", "--invite", "inv2", "--url", url, "--name", "alpha")
    recovery2 = recovery_code(moved, "lqr2")
    ok(moved, f"{RECOVERY_HEAD}  {recovery2}\nMoved to relay 2.0. Write down the new recovery code now (shown once). "
              "Your other machines move over automatically when they are online.\n")
    offer_path = a.lorquin_data / "relay2-offer.json"
    assert mode(offer_path) == 0o600
    offer = json.loads(offer_path.read_text())
    assert list(offer) == ["url", "code", "expires", "pending"]
    assert offer["url"] == url and re.fullmatch(CODE, offer["code"])
    assert abs(offer["expires"] - (time.time() + 604800)) < 120
    assert offer["pending"] == [ids[b], ids[c]]
    assert markers(a) == {"relay-restart": "1", "relay2-restart": "1"}
    assert (a.lorquin_config / "relay-identity.json").exists()

    # The moved machine keeps its id; the relay 1.1 devices follow its relay 2.0 row, once each.
    assert device_lines(a.run("devices")) == [
        (a_id, "alpha", "linux", "owner", "online", True), (ids[b], "beta", "linux", "1.1", "last", False),
        (ids[c], "gamma", "linux", "1.1", "last", False)]
    fingerprints(a.run("fingerprint"), a_id, "owner", 1)


@pytest.mark.parametrize("generation", ["1.1", "2.0"])
def test_interim_answers_of_the_relay_are_read_past(relay_clean, machines, generation):
    """Every HTTP answer of the relay comes after a 100 Continue and a 103
    Early Hints (RFC 9110 section 15.2): create, join and recover go through,
    and create shows its recovery code."""
    url = relay_clean.url
    if generation == "1.1":
        relay_clean.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    relay_clean.control("behaviour.json", {"rules": [{"prefix": "/", "interim": [100, 103]}]})
    log = relay_clean.dir / "requests.jsonl"
    seen = len(log.read_text().splitlines()) if log.exists() else 0
    a, b, c = machines("a", signed_in=True), machines("b"), machines("c")

    created = a.run("create", "--invite", "inv", "--url", url, "--name", "alpha")
    prefix, done = ("lqr1", "Account created. Write down the recovery code now.") if generation == "1.1" else \
        ("lqr2", "Account created. Write down the recovery code now: it is shown only once.")
    recovery = recovery_code(created, prefix)
    ok(created, f"{RECOVERY_HEAD}  {recovery}\n{done}\n" + AGENT_DOWN)
    ok(b.run("join", pairing_code(a.run("pair"), url), "--url", url, "--name", "beta"), CONNECTED + AGENT_DOWN)
    ok(c.run("join", "--recovery", recovery, "--url", url, "--name", "gamma"),
       "Connected with your recovery code.\n" + AGENT_DOWN)
    requests = [json.loads(line) for line in log.read_text().splitlines()[seen:]]
    paths = {r["path"].split("/")[2] for r in requests if not r["path"].endswith("/ws")}
    assert paths >= ({"accounts", "pair", "devices"} if generation == "1.1" else {"tenants", "tickets"})


@pytest.mark.parametrize("words, stdout", [
    (["devices"], "Not connected to a relay.\n"),
    (["fingerprint"], NO_V2),
    (["rotate"], "Not connected to a relay.\n"),
    (["leave"], "Not connected to a relay.\n"),
])
def test_commands_on_a_machine_without_a_relay(machine, words, stdout):
    result = machine.run(*words)
    assert (result.returncode, result.stdout, result.stderr) == (1, stdout, "")


@pytest.mark.parametrize("words, usage", [
    (["join"], "usage: lorquin join <code> [--name N] [--url U]\n"),
    (["join", "--recovery"], "usage: lorquin join <code> [--name N] [--url U]\n"),
    (["join", "--name", "box"], "usage: lorquin join <code> [--name N] [--url U]\n"),
    (["role", "0123456789abcdef"], "usage: lorquin role <device> <viewer|operator|admin>\n"),
])
def test_usage_errors_send_nothing(machine, words, usage):
    result = machine.run(*words)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", usage)
    assert not (machine.lorquin_config / "relay-identity.json").exists()


def test_device_rows_from_what_the_relay_lists(relay_clean, machines):
    """Missing fields, control characters and ages, through a relay 1.1 list the fake is told to give."""
    relay_clean.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    relay_clean.control("behaviour.json", {"invite": "inv"})
    m = machines("m")
    assert m.run("create", "--invite", "inv", "--url", relay_clean.url).returncode == 0
    now = time.time()
    relay_clean.control("ws.json", {"devices": [
        {"id": "00000000000000aa", "kind": "browser", "last_seen": now - 100, "name": None},
        {"id": "00000000000000bb", "kind": "linux\x1b[2J", "role": "admin", "online": True, "me": True},
        {"id": "00000000000000cc", "last_seen": now - 7200},
    ]})
    result = m.run("devices")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        "00000000000000aa  (no name)                browser  1.1       last seen 2 min ago\n"
        "00000000000000bb  (no name)                linux\ufffd[2J admin     online  (this machine)\n"
        "00000000000000cc  (no name)                         1.1       last seen 2.0 h ago\n")


LEFT_KEY_NOT_SENT = ("This machine was removed and its relay 2.0 files are gone, but the new tenant key could not be "
                     "sent to the remaining devices (store full). Rotate the key on one of the remaining devices.\n")


def relay2_files(m):
    return sorted(p.name for p in m.lorquin_config.iterdir() if p.name.startswith("relay2"))


def test_leave_that_the_relay_took_but_whose_key_it_refused(relay_clean, machines):
    """Once the relay holds this machine's removal the machine is out, even
    when the new key for the others cannot be handed over: nothing of relay
    2.0 stays, the agent is told, and the machine can join again."""
    url = relay_clean.url
    a, b = machines("a", signed_in=True), machines("b")
    assert a.run("create", "--invite", "inv", "--url", url, "--name", "alpha").returncode == 0
    relay_clean.control("v2.json", {"verified": True})
    ok(b.run("join", pairing_code(a.run("pair"), url), "--url", url, "--name", "beta"), CONNECTED + AGENT_DOWN)
    b_id = own_id(b)
    assert "relay2-verified" in relay2_files(b)
    for name in ("relay-restart", "relay2-restart"):
        (b.lorquin_data / name).unlink()

    relay_clean.control("v2.json", {"verified": True, "errors": {"epoch_put": "store full"}})
    left = b.run("leave")
    assert (left.returncode, left.stdout, left.stderr) == (1, LEFT_KEY_NOT_SENT, "")
    removal = [e for f in relay_clean.v2_frames("log_append") for e in f["entries"]][-1]
    assert (removal["kind"], removal["body"]["device"]) == ("remove_device", b_id)
    assert relay2_files(b) == ["relay2.lock"]
    assert markers(b) == {"relay-restart": "1", "relay2-restart": "1"}
    for words in (["leave"], ["devices"]):
        result = b.run(*words)
        assert (result.returncode, result.stdout) == (1, "Not connected to a relay.\n")

    # As the message says: the remaining member rotates, then it can invite again.
    relay_clean.control("v2.json", {})
    ok(a.run("rotate"), "New tenant key made (epoch 3). Every current device received it; removed devices did not.\n")
    ok(b.run("join", pairing_code(a.run("pair"), url), "--url", url, "--name", "beta"), CONNECTED + AGENT_DOWN)
    assert own_id(b) != b_id


def test_create_on_a_relay_slow_after_the_registration_shows_the_recovery_code(relay_clean, machines):
    """Every step slow but well within its own limit (registration 20 s, each
    login frame 8 s, restarted by a ping, the wrapped keys 30 s, the name
    20 s): together they outlast the create's 60 s wait, and the account the
    relay registered must not be lost with its only recovery code. The slow
    steps take 63 s in all, and each leaves its limit a margin of 5 s or more
    for a loaded machine. Takes a little over a minute."""
    url = relay_clean.url
    a = machines("a", signed_in=True)
    # The greeting comes after 16 s, a ping every 2 s before it.
    relay_clean.control("ws.json", {"before_greeting": [{"delay": 2}, {"ping": True}] * 8})
    relay_clean.control("v2.json", {"delays": {"register": 12, "login": 3, "epoch_put": 20, "rename": 12}})
    started = time.monotonic()
    created = a.run("create", "--invite", "inv", "--url", url, "--name", "alpha", timeout=300)
    assert time.monotonic() - started < 120
    code = recovery_code(created, "lqr2")
    assert (created.returncode, created.stdout, created.stderr) == (
        1, f"{RECOVERY_HEAD}  {code}\ntimed out. The account exists on the relay: write down the recovery code now, "
           "it is shown only once.\n", "")
    # The code is that of the account the relay registered and this machine saved.
    tenant = json.loads((a.lorquin_config / "relay2-identity.json").read_text())["tenant"]
    assert code.startswith(f"lqr2-{tenant}-")
    assert tenant in json.loads((relay_clean.dir / "v2-state.json").read_text())["tenants"]
    # A failed create does not send the agent to the half-made account.
    assert markers(a) == {"relay-restart": None, "relay2-restart": None}


def test_rotate_that_cannot_save_the_new_key_fails(relay_clean, machines):
    """The relay takes the rotation, then this machine cannot keep the new key
    (its configuration directory is read-only): the key still goes to every
    member, the answer says what was kept where, and the next run takes the
    entry and the key back from the relay."""
    url = relay_clean.url
    a = machines("a", signed_in=True)
    assert a.run("create", "--invite", "inv", "--url", url, "--name", "alpha").returncode == 0
    open_to(a)
    a.lorquin_config.chmod(0o500)
    try:
        rotated = a.run("rotate", user=NOBODY)
    finally:
        a.lorquin_config.chmod(0o700)
    match = re.fullmatch(r"New tenant key made \(epoch 2\) and sent to every current device, but this machine could "
                         r"not save it \((.*)\); it takes the entry and its key from the relay again at its next "
                         r"connection\.\n", rotated.stdout)
    assert match and rotated.returncode == 1 and rotated.stderr == "", rotated
    assert match.group(1).endswith("Permission denied (os error 13)")
    assert list(json.loads((a.lorquin_config / "relay2-identity.json").read_text())["epochs"]) == ["1"]
    put = relay_clean.v2_frames("epoch_put")[-1]
    assert put["epoch"] == 2 and own_id(a) in put["wraps"] and len(put["wraps"]) == 2

    assert a.run("devices").returncode == 0
    assert list(json.loads((a.lorquin_config / "relay2-identity.json").read_text())["epochs"]) == ["1", "2"]


@pytest.mark.parametrize("words", [["rotate"], ["leave"]], ids=["rotate", "leave"])
@pytest.mark.parametrize("tamper, reason", [
    pytest.param({"head": True}, "the relay's log head differs from the verified log", id="head"),
    pytest.param({"entry": 0}, "the relay showed a different entry 0", id="entry"),
])
def test_a_relay_that_lies_about_the_log_is_refused_and_nothing_is_stored(relay_clean, machines, words, tamper,
                                                                           reason):
    """Before rotating or leaving, the machine reads the relay's log: a log
    that contradicts the verified one stops it there. Nothing is appended or
    sent, nothing the relay served is kept, the stop reason is recorded, and a
    leaving machine keeps its membership."""
    url = relay_clean.url
    a = machines("a", signed_in=True)
    assert a.run("create", "--invite", "inv", "--url", url, "--name", "alpha").returncode == 0
    identity, log = a.lorquin_config / "relay2-identity.json", a.lorquin_config / "relay2-log.json"
    before_identity, before_log = json.loads(identity.read_text()), log.read_bytes()
    sent = {kind: len(relay_clean.v2_frames(kind)) for kind in ("log_append", "epoch_put")}

    relay_clean.control("v2.json", {"tamper": tamper})
    refused = a.run(*words)
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        1, "log mismatch (the relay may be tampering)\n", "")
    assert {kind: len(relay_clean.v2_frames(kind)) for kind in sent} == sent
    assert log.read_bytes() == before_log
    assert json.loads(identity.read_text()) == dict(before_identity, fork=reason)


# A lock is opened for reading: in a read-only configuration folder the
# relay 2.0 state is still read under its lock, so the commands that only
# show it work as they did before there were locks.
def test_relay2_state_is_shown_from_a_read_only_folder(relay_clean, machines):
    a = machines("a", signed_in=True)
    assert a.run("create", "--invite", "inv", "--url", relay_clean.url, "--name", "alpha").returncode == 0
    assert (a.lorquin_config / "relay2.lock").is_file()
    device = own_id(a)
    a.prefix = read_only(a.lorquin_config)
    listed = a.run("devices")
    assert (listed.returncode, listed.stderr) == (0, ""), listed.stdout
    assert re.search(f"^{device}  alpha ", listed.stdout, re.M), listed.stdout
    shown = a.run("fingerprint")
    fingerprints(shown, device, "owner", 1)
    # Nothing could be written there meanwhile.
    assert subprocess.run([*a.prefix, "/bin/sh", "-c", f'! touch "{a.lorquin_config}/x" 2>/dev/null'])\
        .returncode == 0


# ---- What a command could not do here is said, and the exit status agrees ---------------------

@pytest.fixture
def tiny_config():
    """Puts a machine's configuration directory on a small tmpfs, full."""
    with tiny_tmpfs() as mount:
        yield lambda m: fill(mount(m.lorquin_config))


def relay_devices(relay, account):
    state = json.loads((relay.dir / "state.json").read_text())
    return [d["id"] for d in state["accounts"][account]["devices"]]


def test_relay11_leave_whose_identity_cannot_be_removed_says_so(relay_clean, machines):
    """This machine could not remove its identity (its lock is a FIFO): the
    lock is taken before the relay is asked, so the leave fails at once,
    naming it, with the device still at the relay and the identity whole."""
    url = relay_clean.url
    relay_clean.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    relay_clean.control("behaviour.json", {"invite": "inv"})
    m = machines("m")
    assert m.run("create", "--invite", "inv", "--url", url).returncode == 0
    identity = m.lorquin_config / "relay-identity.json"
    before = json.loads(identity.read_text())
    assert relay_devices(relay_clean, before["account"]) == [before["device"]]
    lock = m.lorquin_config / "relay-identity.lock"
    lock.unlink()
    os.mkfifo(lock)
    left = m.run("leave")
    assert (left.returncode, left.stdout, left.stderr) == (1, f"{lock}: not a regular file\n", "")
    assert relay_devices(relay_clean, before["account"]) == [before["device"]]
    assert json.loads(identity.read_text()) == before


@pytest.mark.parametrize("planted", ["fifo", "full"])
def test_relay11_create_whose_identity_cannot_be_saved_shows_the_recovery_code(relay_clean, machines, planted,
                                                                               tiny_config):
    """The relay registered the account, then this machine cannot save the
    identity (a FIFO at its lock, a full disk): the recovery code, the only
    way back into the account, is shown all the same, and the status is 1."""
    url = relay_clean.url
    relay_clean.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    relay_clean.control("behaviour.json", {"invite": "inv"})
    a, b = machines("a"), machines("b")
    if planted == "fifo":
        a.lorquin_config.mkdir(parents=True)
        os.mkfifo(a.lorquin_config / "relay-identity.lock")
        reason = f"{a.lorquin_config / 'relay-identity.lock'}: not a regular file"
    else:
        tiny_config(a)
        reason = f"{a.lorquin_config / 'relay-identity.json.tmp'}: No space left on device (os error 28)"
    asked = settled_relay_records(relay_clean)
    created = a.run("create", "--invite", "inv", "--url", url, "--name", "alpha")
    if planted == "fifo":
        # The lock is taken before the relay is asked: no account is registered.
        assert (created.returncode, created.stdout, created.stderr) == (1, f"{reason}\n", "")
        assert relay_records(relay_clean) == asked
        return
    code = recovery_code(created, "lqr1")
    assert (created.returncode, created.stdout, created.stderr) == (
        1, f"{RECOVERY_HEAD}  {code}\ncould not save the identity: {reason}. The account exists on the relay: write "
           "down the recovery code now, it is shown only once.\n", "")
    assert not (a.lorquin_config / "relay-identity.json").exists()
    # The code is the way into the account the relay registered.
    ok(b.run("join", "--recovery", code, "--url", url, "--name", "beta"),
       "Connected with your recovery code.\n" + AGENT_DOWN)
    account = json.loads((b.lorquin_config / "relay-identity.json").read_text())["account"]
    assert code.startswith(f"lqr1-{account}-")


def test_relay2_leave_whose_files_cannot_be_removed_says_what_stays(relay_clean, machines):
    """The relay takes this machine's removal, then the machine cannot remove
    its relay 2.0 files (its configuration directory is read-only to it):
    the answer says what the relay did and which file stays, the status is 1,
    the files stay whole as they were, and the agent is told."""
    url = relay_clean.url
    a, b = machines("a", signed_in=True), machines("b")
    assert a.run("create", "--invite", "inv", "--url", url, "--name", "alpha").returncode == 0
    relay_clean.control("v2.json", {"verified": True})
    ok(b.run("join", pairing_code(a.run("pair"), url), "--url", url, "--name", "beta"), CONNECTED + AGENT_DOWN)
    # A welcome without "verified": nothing for the leaving link to write.
    relay_clean.control("v2.json", {})
    b_id = own_id(b)
    names = ["relay2-identity.json", "relay2-log.json", "relay2-verified", "relay2.lock"]
    assert relay2_files(b) == names
    before = {name: (b.lorquin_config / name).read_bytes() for name in names}
    for name in ("relay-restart", "relay2-restart"):
        (b.lorquin_data / name).unlink()
    open_to(b)
    b.lorquin_config.chmod(0o500)
    try:
        left = b.run("leave", user=NOBODY)
    finally:
        b.lorquin_config.chmod(0o700)
    identity = b.lorquin_config / "relay2-identity.json"
    assert (left.returncode, left.stdout, left.stderr) == (
        1, "Removed. A new tenant key was made for the remaining devices. But this machine's relay 2.0 files could "
           f"not be removed ({identity}: Permission denied (os error 13)): remove them before this machine joins "
           "again.\n", "")
    removal = [e for f in relay_clean.v2_frames("log_append") for e in f["entries"]][-1]
    assert (removal["kind"], removal["body"]["device"]) == ("remove_device", b_id)
    assert {name: (b.lorquin_config / name).read_bytes() for name in names} == before
    assert markers(b) == {"relay-restart": "1", "relay2-restart": "1"}
    assert [(r[0], r[5]) for r in device_lines(a.run("devices"))] == [(own_id(a), True)]


def test_relay2_leave_that_cannot_remove_the_identity_keeps_the_whole_record(relay_clean, machines):
    """The relay takes this machine's removal, then only relay2-identity.json
    cannot be removed (it is immutable): the removal stops there, so the log,
    the verified flag and the lock stay beside it, and the next commands read
    the record as before: a removal that went on past the identity would
    leave an identity without the log it was verified with."""
    url = relay_clean.url
    a, b = machines("a", signed_in=True), machines("b")
    assert a.run("create", "--invite", "inv", "--url", url, "--name", "alpha").returncode == 0
    relay_clean.control("v2.json", {"verified": True})
    ok(b.run("join", pairing_code(a.run("pair"), url), "--url", url, "--name", "beta"), CONNECTED + AGENT_DOWN)
    # A welcome without "verified": nothing for the leaving link to write.
    relay_clean.control("v2.json", {})
    names = ["relay2-identity.json", "relay2-log.json", "relay2-verified", "relay2.lock"]
    assert relay2_files(b) == names
    before = {name: (b.lorquin_config / name).read_bytes() for name in names}
    shown = b.run("fingerprint")
    assert shown.returncode == 0
    identity = b.lorquin_config / "relay2-identity.json"
    if subprocess.run(["chattr", "+i", str(identity)], capture_output=True).returncode != 0:
        pytest.skip("no immutable files on this file system")
    try:
        left = b.run("leave")
    finally:
        subprocess.run(["chattr", "-i", str(identity)], check=True)
    assert (left.returncode, left.stdout, left.stderr) == (
        1, "Removed. A new tenant key was made for the remaining devices. But this machine's relay 2.0 files could "
           f"not be removed ({identity}: Operation not permitted (os error 1)): remove them before this machine "
           "joins again.\n", "")
    assert {name: (b.lorquin_config / name).read_bytes() for name in names} == before
    again = b.run("fingerprint")
    assert (again.returncode, again.stdout, again.stderr) == (0, shown.stdout, "")
    # Read as this machine's membership: it asks the relay, which has removed it.
    devices = b.run("devices")
    assert (devices.returncode, devices.stdout, devices.stderr) == (1, "Relay not reachable: unknown device\n", "")


def test_a_failed_join_whose_leftovers_cannot_be_removed_says_so(relay_clean, machines):
    """A join that fails cleans up the half identity it finds; when that
    cannot be removed (a directory stands at its name), the answer says so by name."""
    relay_clean.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    m = machines("m")
    m.lorquin_config.mkdir(parents=True)
    identity = m.lorquin_config / "relay-identity.json"
    identity.mkdir()
    (identity / "half").write_text('{"url":"https://half.example"}')
    failed = m.run("join", "ABCD-EFGH-JKMN-PQRS", "--url", relay_clean.url)
    assert (failed.returncode, failed.stdout, failed.stderr) == (
        1, f"unknown pairing code. What the attempt left on this machine could not be removed ({identity}: "
           "Is a directory (os error 21)).\n", "")
    assert (identity / "half").read_text() == '{"url":"https://half.example"}'


def test_a_join_whose_identity_lock_is_not_a_file_asks_the_relay_nothing(relay_clean, machines):
    """The identity's lock is taken before the relay is asked: a FIFO at its
    name fails the join at once, by name, with the half identity left as it is."""
    relay_clean.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    m = machines("m")
    m.lorquin_config.mkdir(parents=True)
    identity = m.lorquin_config / "relay-identity.json"
    identity.write_text('{"url":"https://half.example"}')
    lock = m.lorquin_config / "relay-identity.lock"
    os.mkfifo(lock)
    asked = asked_of_relay(relay_clean)
    failed = m.run("join", "ABCD-EFGH-JKMN-PQRS", "--url", relay_clean.url)
    assert (failed.returncode, failed.stdout, failed.stderr) == (1, f"{lock}: not a regular file\n", "")
    assert asked_of_relay(relay_clean) == asked
    assert identity.read_text() == '{"url":"https://half.example"}'


@pytest.mark.parametrize("then", ["leave", "join", "create", "recover"])
def test_files_that_show_this_machine_removed_are_understood(relay_clean, machines, then):
    """Relay 2.0 files of an account whose log, as saved here, no longer holds
    this machine (a leave that could not remove them, taken in by a later
    run): `leave` finishes the removal, and `join`, `create` and `recover`
    remove them first and make the new membership."""
    url = relay_clean.url
    a, b = machines("a", signed_in=True), machines("b", signed_in=then == "create")
    recovery = recovery_code(a.run("create", "--invite", "inv", "--url", url, "--name", "alpha"), "lqr2")
    ok(b.run("join", pairing_code(a.run("pair"), url), "--url", url, "--name", "beta"), CONNECTED + AGENT_DOWN)
    b_id = own_id(b)
    identity = b.lorquin_config / "relay2-identity.json"
    kept = identity.read_bytes()
    ok(b.run("leave"), "Removed. A new tenant key was made for the remaining devices.\n")
    # The files as they stayed, with the relay's log (which holds the removal) taken in.
    identity.write_bytes(kept)
    tenant = json.loads(kept)["tenant"]
    entries = json.loads((relay_clean.dir / "v2-state.json").read_text())["tenants"][tenant]["entries"]
    assert (entries[-1]["kind"], entries[-1]["body"]["device"]) == ("remove_device", b_id)
    (b.lorquin_config / "relay2-log.json").write_text(json.dumps(entries, separators=(",", ":")))
    if then == "leave":
        ok(b.run("leave"), "Removed.\n")
        # Only the lock stays, as every lock does.
        assert relay2_files(b) == ["relay2.lock"]
        return
    if then == "create":
        created = b.run("create", "--invite", "inv", "--url", url, "--name", "beta")
        ok(created, f"{RECOVERY_HEAD}  {recovery_code(created, 'lqr2')}\n"
                    "Account created. Write down the recovery code now: it is shown only once.\n" + AGENT_DOWN)
        assert json.loads(identity.read_text())["tenant"] != tenant
        assert [(r[0], r[5]) for r in device_lines(b.run("devices"))] == [(own_id(b), True)]
        return
    if then == "join":
        ok(b.run("join", pairing_code(a.run("pair"), url), "--url", url, "--name", "beta"), CONNECTED + AGENT_DOWN)
    else:
        ok(b.run("join", "--recovery", recovery, "--url", url, "--name", "beta"),
           "Connected with your recovery code.\n" + AGENT_DOWN)
    assert own_id(b) != b_id
    assert json.loads(identity.read_text())["tenant"] == tenant
    assert sorted(r[0] for r in device_lines(a.run("devices"))) == sorted([own_id(a), own_id(b)])


PLENTY = 300  # seconds: far beyond any of these runs, however loaded the machine


def wait_for(done, what):
    until = time.monotonic() + PLENTY
    while not done():
        assert time.monotonic() < until, f"still waiting for {what}"
        time.sleep(0.02)


def lock_notice(path):
    return f"Waiting for {path}: another command holds it (Ctrl+C to stop)…\n"


def http_asked(relay, route):
    """How many times the relay was asked `route` over HTTP so far."""
    path = relay.dir / "v2.jsonl"
    lines = path.read_text().splitlines() if path.exists() else []
    return sum(1 for line in lines if json.loads(line).get("http") == route)


def test_a_join_that_removes_old_files_keeps_their_lock_until_it_has_saved(relay_clean, machines, tmp_path):
    """On a machine whose saved files show it was removed from its account,
    `join` removes those files under the state's lock before it asks the
    relay, and goes on holding that lock (its name stays) until the new
    membership is saved. A second command meanwhile (`create`) waits for
    that lock, says so, and then fails with its own reason; the join saves
    its membership. (Had the join removed the lock with the files, the
    second command would take a new lock at the name and wait for
    relay-identity.lock, which the join holds, while the join waited for
    the new lock to save: both stalled, and the membership the relay took
    was lost.)"""
    url = relay_clean.url
    a, b = machines("a", signed_in=True), machines("b", signed_in=True)
    assert a.run("create", "--invite", "inv", "--url", url, "--name", "alpha").returncode == 0
    ok(b.run("join", pairing_code(a.run("pair"), url), "--url", url, "--name", "beta"), CONNECTED + AGENT_DOWN)
    identity = b.lorquin_config / "relay2-identity.json"
    kept = identity.read_bytes()
    ok(b.run("leave"), "Removed. A new tenant key was made for the remaining devices.\n")
    # The files as they stayed, with the relay's log (which holds the removal) taken in.
    identity.write_bytes(kept)
    tenant = json.loads(kept)["tenant"]
    entries = json.loads((relay_clean.dir / "v2-state.json").read_text())["tenants"][tenant]["entries"]
    (b.lorquin_config / "relay2-log.json").write_text(json.dumps(entries, separators=(",", ":")))
    code = pairing_code(a.run("pair"), url)
    gate = relay_clean.dir / "join.go"
    gate.unlink(missing_ok=True)
    relay_clean.control("v2.json", {"holds": {"join": gate.name}})
    asked = http_asked(relay_clean, "join")
    errors = tmp_path / "create.stderr"
    runs = []
    try:
        joining = b.start("join", code, "--url", url, "--name", "beta")
        runs.append(joining)
        wait_for(lambda: http_asked(relay_clean, "join") > asked or joining.poll() is not None,
                 "the join to ask the relay")
        assert joining.poll() is None, joining.communicate()
        creating = b.start("create", "--invite", "inv", "--url", url, "--name", "gamma", stderr=errors)
        runs.append(creating)
        wait_for(lambda: errors.read_text() or creating.poll() is not None, "the second command to wait")
        assert (creating.poll(), errors.read_text()) == (None, lock_notice(b.lorquin_config / "relay2.lock"))
        gate.touch()
        joined = joining.communicate(timeout=PLENTY)
        created = creating.communicate(timeout=PLENTY)
    finally:
        gate.touch()
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait()
    assert (joining.returncode, *joined) == (0, CONNECTED + AGENT_DOWN, ""), joined
    assert (creating.returncode, created[0], errors.read_text()) == (
        1, "Already connected to a relay.\n", lock_notice(b.lorquin_config / "relay2.lock"))
    assert json.loads(identity.read_text())["tenant"] == tenant
    assert [r[5] for r in device_lines(b.run("devices")) if r[0] == own_id(b)] == [True]
    assert sorted(r[0] for r in device_lines(a.run("devices"))) == sorted([own_id(a), own_id(b)])


def at_step(folder, step, action, name="run", **more):
    """The environment of lorquin-file-steps stopped ("pause") or killed
    ("kill") at `step`; a paused run says so in folder/<name>.at and goes on
    once folder/<name>.go exists."""
    env = {"LORQUIN_TEST_STEP": step, "LORQUIN_TEST_STEP_ACTION": action, "LORQUIN_TEST_STEP_DIR": str(folder),
           "LORQUIN_TEST_STEP_NAME": name}
    env.update({f"LORQUIN_TEST_STEP_{key.upper()}": str(value) for key, value in more.items()})
    return env


def test_a_leave_holding_the_identitys_lock_never_waits_for_the_state_lock(relay_clean, machines, tmp_path):
    """A machine moved to relay 2.0 keeps relay-identity.json. `leave` found
    no relay 2.0 record when it looked (its files were not there), and holds
    relay-identity.lock while the record is saved again and a join takes
    relay2.lock and waits for relay-identity.lock. Every action takes
    relay2.lock before relay-identity.lock, to hold it or to read the record
    under it, never after: the leave does not wait for the join, it ends,
    and the join then fails with its own reason. (The leave used to read the
    record under relay2.lock once it held relay-identity.lock: it waited for
    the join, and the join for the leave, until one of them gave up.)"""
    url = relay_clean.url
    m, words = mover(url, machines, relay_clean)
    assert m.run(*words).returncode == 0
    saved = {p.name: p.read_bytes() for p in m.lorquin_config.iterdir()
             if p.name.startswith("relay2") and p.name != "relay2.lock"}
    assert "relay2-identity.json" in saved
    for name in saved:
        (m.lorquin_config / name).unlink()
    errors = {name: tmp_path / f"{name}.stderr" for name in ("leave", "join")}
    runs = []
    try:
        # The leave stops once it holds relay-identity.lock and has read the
        # identity under it (the command line read it once before).
        leaving = m.start("leave", program="lorquin-file-steps", stderr=errors["leave"],
                          env=at_step(tmp_path, "read_done", "pause", "leave", path="/relay-identity.json", nth=2,
                                      lock_give_up_ms=30000))
        runs.append(leaving)
        wait_for(lambda: (tmp_path / "leave.at").exists() or leaving.poll() is not None, "the leave to read")
        assert leaving.poll() is None, (leaving.communicate(), errors["leave"].read_text())
        for name, content in saved.items():
            (m.lorquin_config / name).write_bytes(content)
        joining = m.start("join", "ABCD-EFGH-JKMN-PQRS", "--url", url, stderr=errors["join"],
                          program="lorquin-file-steps", env={"LORQUIN_TEST_LOCK_GIVE_UP_MS": "30000"})
        runs.append(joining)
        wait_for(lambda: errors["join"].read_text() or joining.poll() is not None, "the join to wait")
        assert (joining.poll(), errors["join"].read_text()) == (
            None, lock_notice(m.lorquin_config / "relay-identity.lock"))
        (tmp_path / "leave.go").touch()
        joined = joining.communicate(timeout=PLENTY)
        left = leaving.communicate(timeout=PLENTY)
    finally:
        (tmp_path / "leave.go").touch()
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait()
    said = left[0] + errors["leave"].read_text()
    assert (joining.returncode, joined[0]) == (1, "Already connected to a relay.\n")
    assert "gave up" not in said, said
    assert leaving.returncode == 0, said


# ---- Lock before you ask ---------------------------------------------------------------------

def relay_records(relay):
    """Everything the fake relay has recorded so far, relay 1.1 and 2.0 alike."""
    return {p.name: p.read_bytes() for p in relay.dir.glob("*.jsonl")}


def asked_of_relay(relay):
    """relay_records without the ends of links: a link an earlier command
    opened may be seen to end at any moment, and its end asks nothing."""
    records = relay_records(relay)
    if "ws.jsonl" in records:
        records["ws.jsonl"] = b"".join(line for line in records["ws.jsonl"].splitlines(keepends=True)
                                       if not line.strip() or json.loads(line).get("kind") != "end")
    return records


def settled_relay_records(relay):
    """relay_records once every link the fake saw open has been seen to end
    (a command that has exited may still have its link's end on the way)."""
    deadline = time.monotonic() + 60
    while True:
        records = relay_records(relay)
        entries = [json.loads(line) for line in records.get("ws.jsonl", b"").splitlines() if line.strip()]
        opened = {e["conn"] for e in entries if e.get("kind") == "open"}
        ended = {e["conn"] for e in entries if e.get("kind") == "end"}
        if opened <= ended or time.monotonic() > deadline:
            return records
        time.sleep(0.05)


def owner_made(url, machines):
    a = machines("a", signed_in=True)
    assert a.run("create", "--invite", "inv", "--url", url, "--name", "alpha").returncode == 0
    return a


def joiner(url, machines):
    a = owner_made(url, machines)
    code = pairing_code(a.run("pair"), url)
    return machines("b"), ["join", code, "--url", url, "--name", "beta"]


def recoverer(url, machines):
    a = machines("a", signed_in=True)
    code = recovery_code(a.run("create", "--invite", "inv", "--url", url, "--name", "alpha"), "lqr2")
    return machines("b"), ["join", "--recovery", code, "--url", url, "--name", "beta"]


def creator(url, machines):
    return machines("a", signed_in=True), ["create", "--invite", "inv", "--url", url, "--name", "alpha"]


def mover(url, machines, relay):
    """A relay 1.1 account of this machine, moved once relay 2.0 is on."""
    relay.control("behaviour.json", {"invite": "inv1"})
    relay.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    a = machines("a", signed_in=True)
    assert a.run("create", "--invite", "inv1", "--url", url, "--name", "alpha").returncode == 0
    relay.control("v2.json", {})
    return a, ["upgrade", "--invite", "inv2", "--url", url, "--name", "alpha"]


def owners(*words):
    def make(url, machines):
        return owner_made(url, machines), list(words)
    return make


# Every relay action whose change at the relay this machine saves, each on a
# machine ready for it.
SAVING_ACTIONS = {
    "join": lambda url, machines, relay: joiner(url, machines),
    "recover": lambda url, machines, relay: recoverer(url, machines),
    "create": lambda url, machines, relay: creator(url, machines),
    "upgrade": mover,
    "pair": lambda url, machines, relay: owners("pair")(url, machines),
    "role": lambda url, machines, relay: owners("role", "00112233445566aa", "viewer")(url, machines),
    "rotate": lambda url, machines, relay: owners("rotate")(url, machines),
    "leave": lambda url, machines, relay: owners("leave")(url, machines),
}


# The state's lock is taken before anything reaches the relay and held until
# what the relay did is saved: when this machine cannot have it (this user's
# stopped command holds it, reading or writing, until the wait is given up),
# the action fails, saying so, before the relay is asked anything, so the
# relay holds no change this machine lost; and the lock is waited for once.
@pytest.mark.parametrize("held", [fcntl.LOCK_SH, fcntl.LOCK_EX], ids=["shared", "exclusive"])
@pytest.mark.parametrize("action", list(SAVING_ACTIONS))
def test_a_relay_action_that_cannot_have_the_state_lock_asks_the_relay_nothing(relay_clean, machines, action, held):
    m, words = SAVING_ACTIONS[action](relay_clean.url, machines, relay_clean)
    m.lorquin_config.mkdir(parents=True, exist_ok=True)
    lock = m.lorquin_config / "relay2.lock"
    before = {p.name: p.read_bytes() for p in m.lorquin_config.iterdir()}
    asked = asked_of_relay(relay_clean)
    fd = os.open(lock, os.O_RDONLY | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, held)
        r = m.run(*words, program="lorquin-short-lock-waits")
    finally:
        os.close(fd)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, f"{lock}: another command still holds this lock after 4 s (stopped, or hung?); gave up waiting\n",
        f"Waiting for {lock}: another command holds it (Ctrl+C to stop)…\n")
    assert asked_of_relay(relay_clean) == asked
    before.setdefault("relay2.lock", b"")
    assert {p.name: p.read_bytes() for p in m.lorquin_config.iterdir()} == before


def relay11_owner(url, machines, relay):
    """A machine that made a relay 1.1 account (relay 2.0 not yet offered), and what its create said."""
    relay.control("behaviour.json", {"invite": "inv1"})
    relay.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    a = machines("a", signed_in=True)
    created = a.run("create", "--invite", "inv1", "--url", url, "--name", "alpha")
    assert created.returncode == 0, created
    return a, created


def relay11_joiner(url, machines, relay):
    a, _ = relay11_owner(url, machines, relay)
    code = pairing_code(a.run("pair"), url)
    return machines("b"), ["join", code, "--url", url, "--name", "beta"]


def relay11_recoverer(url, machines, relay):
    _, created = relay11_owner(url, machines, relay)
    code = recovery_code(created, "lqr1")
    return machines("b"), ["join", "--recovery", code, "--url", url, "--name", "beta"]


def relay11_creator(url, machines, relay):
    relay.control("behaviour.json", {"invite": "inv1"})
    relay.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    return machines("a", signed_in=True), ["create", "--invite", "inv1", "--url", url, "--name", "alpha"]


def relay11_mover(url, machines, relay):
    """A relay 1.1 account of two machines, the first moved once relay 2.0 is
    on: the relay issues a ticket for the second, which the move saves."""
    a, _ = relay11_owner(url, machines, relay)
    code = pairing_code(a.run("pair"), url)
    assert machines("b").run("join", code, "--url", url, "--name", "beta").returncode == 0
    relay.control("v2.json", {})
    return a, ["upgrade", "--invite", "inv2", "--url", url, "--name", "alpha"]


def relay11_leaver(url, machines, relay):
    a, _ = relay11_owner(url, machines, relay)
    return a, ["leave"]


# Every relay 1.1 action whose change at the relay this machine saves (an
# enrolment in relay-identity.json, its own removal taken out of it, the
# ticket of a move in relay2-offer.json), with the folder and the lock of
# what it saves.
RELAY11_SAVING_ACTIONS = {
    "join": (relay11_joiner, "config", "relay-identity.lock"),
    "recover": (relay11_recoverer, "config", "relay-identity.lock"),
    "create": (relay11_creator, "config", "relay-identity.lock"),
    "leave": (relay11_leaver, "config", "relay-identity.lock"),
    "upgrade": (relay11_mover, "data", "relay2-offer.lock"),
}


# As above for the files relay 1.1 saves: a lock this machine cannot have
# fails the action before the relay is asked anything (no enrolment, no
# removal, no ticket the machine then loses), and changes nothing here.
@pytest.mark.parametrize("held", [fcntl.LOCK_SH, fcntl.LOCK_EX], ids=["shared", "exclusive"])
@pytest.mark.parametrize("action", list(RELAY11_SAVING_ACTIONS))
def test_a_relay11_action_that_cannot_have_its_file_lock_asks_the_relay_nothing(relay_clean, machines, action,
                                                                                 held):
    ready, where, lock_name = RELAY11_SAVING_ACTIONS[action]
    m, words = ready(relay_clean.url, machines, relay_clean)
    folder = m.lorquin_config if where == "config" else m.lorquin_data
    folder.mkdir(parents=True, exist_ok=True)
    lock = folder / lock_name
    folders = (m.lorquin_config, m.lorquin_data)
    before = [{p.name: p.read_bytes() for p in f.iterdir() if p.is_file()} if f.exists() else None for f in folders]
    asked = settled_relay_records(relay_clean)
    fd = os.open(lock, os.O_RDONLY | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, held)
        r = m.run(*words, program="lorquin-short-lock-waits")
    finally:
        os.close(fd)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, f"{lock}: another command still holds this lock after 4 s (stopped, or hung?); gave up waiting\n",
        f"Waiting for {lock}: another command holds it (Ctrl+C to stop)…\n")
    assert relay_records(relay_clean) == asked
    before[folders.index(folder)].setdefault(lock_name, b"")
    # The relay 2.0 state's lock, taken first by an enrolment, stays as every lock does.
    if action in ("join", "recover", "create"):
        before[0].setdefault("relay2.lock", b"")
    assert [{p.name: p.read_bytes() for p in f.iterdir() if p.is_file()} if f.exists() else None
            for f in folders] == before


# The system's bundles of trusted roots, where the link looks for them.
ROOT_BUNDLES = ("/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt")


def bundles_opened(m, words, trace):
    """`words` run on machine `m` under strace: the result, and which of the
    system's bundles of trusted roots the run opened (or tried to)."""
    cmd, env = m.command(*words)
    # The leak check cannot run under ptrace.
    env = {**env, "ASAN_OPTIONS": "abort_on_error=0:detect_leaks=0"}
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", str(trace), *cmd], env=env,
                       capture_output=True, text=True, timeout=600)
    seen = trace.read_text()
    return r, [bundle for bundle in ROOT_BUNDLES if f'"{bundle}"' in seen]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The roots are read only for a relay reached over TLS: a join and a device
# list with a relay over plain http (its health request, its link) open none
# of the system's bundles; the same list with the relay's record naming it
# over https reads them before it connects (nothing answers there).
def test_the_trusted_roots_are_read_only_for_a_relay_over_tls(relay_clean, machines, tmp_path):
    url = relay_clean.url
    a, b, c = machines("a", signed_in=True), machines("b"), machines("c")
    assert a.run("create", "--invite", "inv", "--url", url, "--name", "alpha").returncode == 0
    code = pairing_code(a.run("pair"), url)

    joined, opened = bundles_opened(b, ["join", code, "--url", url, "--name", "beta"], tmp_path / "join.trace")
    assert joined.returncode == 0 and joined.stdout.startswith(CONNECTED), joined
    assert opened == []
    listed, opened = bundles_opened(b, ["devices"], tmp_path / "devices.trace")
    assert len(device_lines(listed)) == 2
    assert opened == []

    c.lorquin_config.mkdir(parents=True)
    identity = json.loads((b.lorquin_config / "relay2-identity.json").read_text())
    identity["url"] = f"https://127.0.0.1:{closed_port()}"
    (c.lorquin_config / "relay2-identity.json").write_text(json.dumps(identity, separators=(",", ":")))
    (c.lorquin_config / "relay2-log.json").write_bytes((b.lorquin_config / "relay2-log.json").read_bytes())
    for name in ("relay2-identity.json", "relay2-log.json"):
        (c.lorquin_config / name).chmod(0o600)
    listed, opened = bundles_opened(c, ["devices"], tmp_path / "devices-tls.trace")
    assert listed.returncode == 1 and "Relay not reachable: relay not reachable (" in listed.stdout, listed
    assert opened == list(ROOT_BUNDLES), opened
