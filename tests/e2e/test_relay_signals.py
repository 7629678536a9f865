"""A relay command ended by a signal (Ctrl+C, a terminal that closes, a kill)
while it makes an account: once the relay holds the new account, or may hold
it, the account's recovery code (the only way back into it) and the action's
own sentence reach the user before the command ends, once each, and the
command still ends by that signal. Before the relay is asked, nothing of a
code is said. Against the fake relay on loopback (tests/fakes/relay_v1.py,
which serves relay 2.0 as well), each step held by the fake until the signal
has come."""
import base64
import fcntl
import json
import os
import re
import signal
import sys
import time

import pytest

from conftest import ROOT, Machine
from relay_support import Relay

sys.path.insert(0, str(ROOT / "tests" / "fakes"))
import membership  # noqa: E402

RECOVERY_HEAD = "Recovery code (store it somewhere safe; it is the only way back if you lose every device):\n"
EXISTS = "The account exists on the relay: write down the recovery code now, it is shown only once.\n"
MAY_EXIST = "The relay may have registered the account: write down the recovery code now, it is shown only once.\n"
MOVED_EXISTS = "The relay 2.0 account exists: write down the new recovery code now (shown once).\n"
MOVED_MAY_EXIST = ("The relay may have registered the relay 2.0 account: write down the new recovery code now "
                   "(shown once).\n")
PLENTY = 300  # seconds: far beyond any of these runs, however loaded the machine
# Longer than any wait of the command: a held step is let go only by the end of the test.
HOLD = 3600
# A shell at a terminal starts a command with these at their defaults, whatever
# the test runner was started with; SIGQUIT would also leave a core.
WRAPPER = ["env", "--default-signal=INT,TERM,HUP,QUIT", "prlimit", "--core=0"]


@pytest.fixture
def relay(tmp_path):
    fake = Relay(tmp_path / "relay")
    yield fake
    fake.stop()


def wait_for(done, what):
    until = time.monotonic() + PLENTY
    while not (value := done()):
        assert time.monotonic() < until, f"still waiting for {what}"
        time.sleep(0.02)
    return value


def lines_of(path):
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def v2_registrations(relay):
    """The bodies of the relay 2.0 registrations the relay received."""
    return [json.loads(e["body"]) for e in lines_of(relay.dir / "v2.jsonl") if e.get("http") == "register"]


def v1_registrations(relay):
    return [json.loads(e["body"]) for e in lines_of(relay.dir / "requests.jsonl")
            if e.get("method") == "POST" and e.get("path") == "/v1/accounts"]


def epoch_keys_sent(relay):
    """The wrapped account keys put by a device logged in to a relay 2.0 account:
    the account was registered, and this machine saved it, before."""
    return [e for e in lines_of(relay.dir / "ws.jsonl")
            if e.get("path") == "/v2/ws" and isinstance(e.get("frame"), dict)
            and e["frame"].get("type") == "epoch_put"]


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check_v2_code(relay, m, code, saved):
    """The code is that of the one account the relay was asked to register:
    its id, and the recovery member's public keys in the registered genesis."""
    prefix, tenant, secret = code.split("-", 2)
    keys = b64url(secret)
    assert (prefix, len(keys)) == ("lqr2", 64), code
    [body] = v2_registrations(relay)
    genesis = body["genesis"]
    assert genesis["body"]["tenant"] == tenant
    seed, x_secret = keys[:32], keys[32:]
    assert genesis["body"]["recovery"] == membership.member_keys_json(membership.new_signing_key(seed), x_secret)
    if saved:
        assert json.loads((m.lorquin_config / "relay2-identity.json").read_text())["tenant"] == tenant


def check_v1_code(relay, m, code, saved):
    prefix, account, _ = code.split("-", 2)
    assert prefix == "lqr1", code
    [body] = v1_registrations(relay)
    assert body["account"] == account


def signed_in(relay, m):
    m.lorquin_config.mkdir(parents=True, exist_ok=True)
    (m.lorquin_config / "account.json").write_text('{"session": "session-token"}')


def on_relay11(relay, m):
    """A signed-in machine with a relay 1.1 account, to be moved."""
    signed_in(relay, m)
    relay.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    made = m.run("create", "--invite", "inv1", "--url", relay.url, "--name", "alpha", timeout=PLENTY)
    assert made.returncode == 0, made
    relay.control("v2.json", {})


def hold_v2(step):
    return lambda relay: relay.control("v2.json", {"delays": {step: HOLD}})


def hold_v1_registration(relay):
    relay.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    relay.control("behaviour.json", {"rules": [{"path": "/v1/accounts", "method": "POST", "delay": HOLD}]})


CREATE = ["create", "--invite", "inv", "--name", "alpha"]
UPGRADE = ["upgrade", "--invite", "inv2", "--name", "alpha"]

# (the command, how the machine is made, the step the relay holds, what shows
# the command got there, what it must say, and how its code is checked)
CASES = {
    # The relay took the account and this machine saved it; the wrapped keys wait.
    "create-registered": (CREATE, signed_in, hold_v2("epoch_put"), epoch_keys_sent, EXISTS, check_v2_code),
    # The registration reached the relay; its answer waits.
    "create-registering": (CREATE, signed_in, hold_v2("register"), v2_registrations, MAY_EXIST, check_v2_code),
    "create-relay11-registering": (CREATE, signed_in, hold_v1_registration, v1_registrations, MAY_EXIST,
                                   check_v1_code),
    "upgrade-registered": (UPGRADE, on_relay11, hold_v2("epoch_put"), epoch_keys_sent, MOVED_EXISTS,
                           check_v2_code),
    "upgrade-registering": (UPGRADE, on_relay11, hold_v2("register"), v2_registrations, MOVED_MAY_EXIST,
                            check_v2_code),
}
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]


@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
@pytest.mark.parametrize("case", list(CASES))
def test_a_signal_while_an_account_is_made_shows_its_recovery_code_once(relay, tmp_path, case, sig):
    words, prepare, hold, arrived, sentence, check = CASES[case]
    m = Machine(tmp_path / "m")
    prepare(relay, m)
    hold(relay)
    proc = m.start(*words, "--url", relay.url, wrapper=WRAPPER)
    wait_for(lambda: arrived(relay) or proc.poll() is not None, "the held step")
    assert proc.poll() is None, proc.communicate()
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=PLENTY)
    # Ended by the signal, as it would have without the words.
    assert proc.returncode == -sig, (proc.returncode, out, err)
    match = re.fullmatch(re.escape(RECOVERY_HEAD) + r"  (lqr[12]-\S+)\n" + re.escape(sentence), out)
    assert match and err == "", (out, err)
    check(relay, m, match.group(1), saved=arrived is epoch_keys_sent)


# Before the relay is asked to register anything (here the command waits for
# the state's lock that another command holds), a signal ends the command
# without a word of a code, and the relay was asked nothing.
@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
def test_a_signal_before_the_relay_is_asked_shows_no_code(relay, tmp_path, sig):
    m = Machine(tmp_path / "m")
    signed_in(relay, m)
    lock = m.lorquin_config / "relay2.lock"
    fd = os.open(lock, os.O_RDONLY | os.O_CREAT, 0o600)
    errors = tmp_path / "stderr"
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        proc = m.start(*CREATE, "--url", relay.url, wrapper=WRAPPER, stderr=errors)
        wait_for(lambda: "Waiting for" in errors.read_text() or proc.poll() is not None, "the wait for the lock")
        assert proc.poll() is None, (proc.communicate(), errors.read_text())
        proc.send_signal(sig)
        out, _ = proc.communicate(timeout=PLENTY)
    finally:
        os.close(fd)
    assert (proc.returncode, out) == (-sig, ""), errors.read_text()
    assert "lqr" not in errors.read_text()
    assert v2_registrations(relay) == [] and v1_registrations(relay) == []
