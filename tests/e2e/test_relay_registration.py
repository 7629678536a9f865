"""A request that registers an account (create on relay 2.0 or 1.1, the move
to relay 2.0) whose answer never comes whole: the relay took the request and
registered the account, then its answer was late past the client's time
limit, the connection was closed, or the answer was cut short. The account
may exist, and its recovery code is the only way back into it: the command
fails but shows that code, once, with the words that say the relay may hold
the account. An answer that refuses (an error status) says that nothing was
registered: no code is shown. Against the fake relay on loopback
(tests/fakes/relay_v1.py, which serves relay 2.0 as well)."""
import json
import re

import pytest

from conftest import Machine
from relay_support import Relay
from test_relay_signals import (MAY_EXIST, MOVED_MAY_EXIST, RECOVERY_HEAD, check_v1_code, check_v2_code, on_relay11,
                                signed_in)

PLENTY = 300  # seconds: far beyond any of these runs, however loaded the machine
# Past the HTTPS client's own time limit (20 s), so that the answer comes too late.
LATE = 25


@pytest.fixture
def relay(tmp_path):
    fake = Relay(tmp_path / "relay")
    yield fake
    fake.stop()


def relay11_only(relay, m):
    signed_in(relay, m)
    relay.control("v2.json", {"errors": {"health": [503, "not yet"]}})


def v2_tenant_held(relay, code):
    return code.split("-")[1] in json.loads((relay.dir / "v2-state.json").read_text())["tenants"]


def v1_account_held(relay, code):
    return code.split("-")[1] in json.loads((relay.dir / "state.json").read_text())["accounts"]


# (the words, how the machine is made, the path of the registration, the
# sentence of an account that may exist, how the code is checked, how the
# relay is seen to hold its account)
COMMANDS = {
    "create": (["create", "--invite", "inv", "--name", "alpha"], signed_in, "/v2/tenants", MAY_EXIST, check_v2_code,
               v2_tenant_held),
    "create-relay11": (["create", "--invite", "inv", "--name", "alpha"], relay11_only, "/v1/accounts", MAY_EXIST,
                       check_v1_code, v1_account_held),
    "upgrade": (["upgrade", "--invite", "inv2", "--name", "alpha"], on_relay11, "/v2/tenants", MOVED_MAY_EXIST,
                check_v2_code, v2_tenant_held),
}

CUT = ('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\nConnection: close\r\n\r\n'
       '{"tenant": "')
# What the relay does once it has registered the account, instead of answering at once.
REGISTERED_THEN = {
    "closes": {"close": True},
    "cuts-the-answer": {"raw": CUT},
}
# The late answer waits out the client's 20 s limit; the closed connection
# fails the same way after the request was sent, so one command suffices.
SLOW = {"answers-late": {"delay": LATE}}


def registration_cases():
    for command in COMMANDS:
        for how in REGISTERED_THEN:
            yield command, how
    yield "create", "answers-late"


@pytest.mark.parametrize("command,how", list(registration_cases()), ids=lambda v: v)
def test_a_registration_whose_answer_is_lost_shows_the_code_of_the_account_the_relay_may_hold(
        relay, tmp_path, command, how):
    words, prepare, path, sentence, check, held = COMMANDS[command]
    m = Machine(tmp_path / "m")
    prepare(relay, m)
    then = {**REGISTERED_THEN, **SLOW}[how]
    relay.control("behaviour.json", {"rules": [{"path": path, "method": "POST", "served": True, **then}]})
    r = m.run(*words, "--url", relay.url, timeout=PLENTY)
    assert r.returncode == 1, r
    match = re.fullmatch(re.escape(RECOVERY_HEAD) + r"  (lqr[12]-\S+)\n[^\n]+ " + re.escape(sentence), r.stdout)
    assert match and r.stdout.count("lqr") == 1 and "lqr" not in r.stderr, r
    code = match.group(1)
    check(relay, m, code, saved=False)
    assert held(relay, code)


REFUSALS = {
    "forbidden": [403, "That invite is not valid."],
    "server-error": [500, "internal error"],
}


@pytest.mark.parametrize("refusal", list(REFUSALS))
@pytest.mark.parametrize("command", list(COMMANDS))
def test_a_registration_the_relay_refuses_shows_no_code(relay, tmp_path, command, refusal):
    words, prepare, path, _, _, _ = COMMANDS[command]
    m = Machine(tmp_path / "m")
    prepare(relay, m)
    status, text = REFUSALS[refusal]
    relay.control("behaviour.json", {"rules": [{"path": path, "method": "POST", "status": status,
                                                "json": {"error": text}}]})
    r = m.run(*words, "--url", relay.url, timeout=PLENTY)
    assert r.returncode == 1, r
    assert text in r.stdout + r.stderr, r
    assert "lqr" not in r.stdout + r.stderr and "may have registered" not in r.stdout + r.stderr, r
