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
import pathlib
import re
import signal
import subprocess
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


# ---- Where standard output cannot take the recovery code ----

BOUND = 90  # seconds: the command, and its few seconds of bounded words, end well before this, however loaded


def status_masks(pid):
    """The signal masks of /proc/<pid>/status by name ("SigCgt", "SigIgn", "ShdPnd"), as integers."""
    masks = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        if name in ("SigCgt", "SigIgn", "ShdPnd", "SigPnd"):
            masks[name] = int(value.strip(), 16)
    return masks


def bit(sig):
    return 1 << (sig - 1)


def pending(pid, sig):
    """Whether `sig` waits for delivery in the process or one of its threads."""
    try:
        if status_masks(pid)["ShdPnd"] & bit(sig):
            return True
        for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
            for line in (task / "status").read_text().splitlines():
                if line.startswith("SigPnd:") and int(line.split(":")[1].strip(), 16) & bit(sig):
                    return True
    except FileNotFoundError:  # the process or a thread ended meanwhile
        pass
    return False


def stalled_pipe():
    """A pipe that takes nothing more: as small as it can be and full, with
    its reader open and never reading (a stalled pager or log collector)."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def gone_reader_pipe():
    read_end, write_end = os.pipe()
    os.close(read_end)
    return None, write_end


def full_device():
    return None, os.open("/dev/full", os.O_WRONLY)


# (how standard output is made, the words that run the command with it
# closed) for each way it cannot take the code. "closed" starts the command
# with no standard output at all.
OUTPUTS = {
    "full device": (full_device, ()),
    "reader gone": (gone_reader_pipe, ()),
    "stalled pipe": (stalled_pipe, ()),
    "closed": (lambda: (None, None), ("/bin/sh", "-c", 'exec "$@" >&-', "sh")),
}


class Started:
    """A command started with a standard output of the test's making and its
    standard error in a file; ended in any case when the test leaves."""

    def __init__(self, m, words, output, tmp_path, wrapper=WRAPPER, preexec=None):
        self.reader, writer = OUTPUTS[output][0]()
        self.err = tmp_path / f"stderr-{len(list(tmp_path.glob('stderr-*')))}"
        cmd, env = m.command(*words)
        with open(self.err, "w") as err:
            self.proc = subprocess.Popen([*wrapper, *OUTPUTS[output][1], *cmd], env=env, stdin=subprocess.DEVNULL,
                                         stdout=writer if writer is not None else subprocess.DEVNULL, stderr=err,
                                         preexec_fn=preexec)
        if writer is not None:
            os.close(writer)

    def wait(self, bound=BOUND):
        try:
            return self.proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            pytest.fail(f"still running after {bound} s: {self.stderr()!r}")

    def stderr(self):
        return self.err.read_text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.reader is not None:
            os.close(self.reader)


@pytest.fixture
def started():
    runs = []

    def start(*args, **kwargs):
        runs.append(Started(*args, **kwargs))
        return runs[-1]
    yield start
    for run in runs:
        run.stop()


def code_on_stderr(text):
    """The one recovery code that standard error holds, with its head."""
    codes = re.findall(re.escape(RECOVERY_HEAD) + r"  (lqr[12]-\S+)\n", text)
    assert len(codes) == 1 and text.count("lqr") == 1, text
    return codes[0]


def on_relay11_only(relay, m):
    signed_in(relay, m)
    relay.control("v2.json", {"errors": {"health": [503, "not yet"]}})


# (the command, how the machine is made, how the code is checked)
SHOWING_CODES = {
    "create": (CREATE, signed_in, check_v2_code),
    "create-relay11": (CREATE, on_relay11_only, check_v1_code),
    "upgrade": (UPGRADE, on_relay11, check_v2_code),
}
# What the command says of a standard output that failed, after the code.
OUTPUT_FAILURE = {
    "full device": "lorquin: could not write to standard output: No space left on device (os error 28)\n",
    "reader gone": "",
    "stalled pipe": "lorquin: could not write to standard output: Resource temporarily unavailable (os error 11)\n",
    "closed": "lorquin: could not write to standard output: Bad file descriptor (os error 9)\n",
}


# The relay registered the account and the command ends as it would; the
# code that standard output could not take is on standard error, once, and
# the exit status says that the output failed.
@pytest.mark.parametrize("output", list(OUTPUTS))
@pytest.mark.parametrize("case", list(SHOWING_CODES))
def test_a_recovery_code_that_standard_output_cannot_take_is_on_standard_error(relay, tmp_path, started, case,
                                                                              output):
    words, prepare, check = SHOWING_CODES[case]
    m = Machine(tmp_path / "m")
    prepare(relay, m)
    run = started(m, [*words, "--url", relay.url], output, tmp_path)
    assert run.wait() == 1, run.stderr()
    err = run.stderr()
    code = code_on_stderr(err)
    assert err == f"{RECOVERY_HEAD}  {code}\n{OUTPUT_FAILURE[output]}"
    check(relay, m, code, saved=True)


# The same when a signal ends the command while the relay may hold the
# account: the words are one attempt bounded in time, the code that standard
# output could not take is on standard error, and the command ends by the
# signal.
@pytest.mark.parametrize("output", list(OUTPUTS))
@pytest.mark.parametrize("case", ["create-registering", "create-relay11-registering", "upgrade-registering"])
def test_a_signal_whose_code_standard_output_cannot_take_says_it_on_standard_error(relay, tmp_path, started, case,
                                                                                   output):
    words, prepare, hold, arrived, _, check = CASES[case]
    m = Machine(tmp_path / "m")
    prepare(relay, m)
    hold(relay)
    run = started(m, [*words, "--url", relay.url], output, tmp_path)
    wait_for(lambda: arrived(relay) or run.proc.poll() is not None, "the held step")
    assert run.proc.poll() is None, run.stderr()
    run.proc.send_signal(signal.SIGTERM)
    assert run.wait() == -signal.SIGTERM, run.stderr()
    err = run.stderr()
    assert err == f"{RECOVERY_HEAD}  {code_on_stderr(err)}\n"
    check(relay, m, code_on_stderr(err), saved=False)


# While the last words wait for a standard output that takes nothing, a
# second ending signal ends the command at once, by itself: the first gave
# the ending signals their default action back (no longer caught), and the
# command ends by the second, not by the first after its words (which would
# have put the code on standard error once standard output was given up).
@pytest.mark.parametrize("first, second", [(signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM),
                                           (signal.SIGHUP, signal.SIGTERM)],
                         ids=["TERM-INT", "INT-TERM", "HUP-TERM"])
def test_a_second_signal_ends_the_command_at_once(relay, tmp_path, started, first, second):
    words, prepare, hold, arrived, _, _ = CASES["create-registering"]
    m = Machine(tmp_path / "m")
    prepare(relay, m)
    hold(relay)
    run = started(m, [*words, "--url", relay.url], "stalled pipe", tmp_path)
    wait_for(lambda: arrived(relay) or run.proc.poll() is not None, "the held step")
    assert run.proc.poll() is None, run.stderr()
    run.proc.send_signal(first)
    until = time.monotonic() + BOUND
    while run.proc.poll() is None and status_masks(run.proc.pid)["SigCgt"] & bit(second):
        assert time.monotonic() < until, "the second signal is still caught"
        time.sleep(0.01)
    run.proc.send_signal(second)
    assert (run.wait(), run.stderr()) == (-second, "")


# ---- A signal ignored where the command started ----

def hold_v2_registration_until_released(relay):
    relay.control("behaviour.json", {"rules": [{"path": "/v2/tenants", "method": "POST", "while_file": "hold"}]})
    (relay.dir / "hold").write_text("")


def held(relay):
    return any(e.get("held") == "hold" for e in lines_of(relay.dir / "requests.jsonl"))


def ignoring(sig):
    """For preexec_fn: the command starts with `sig` ignored, as under nohup
    (SIGHUP) or as a background job of a shell without job control (SIGINT,
    SIGQUIT), whatever started the tests."""
    def preexec():
        for other in SIGNALS:
            signal.signal(other, signal.SIG_IGN if other == sig else signal.SIG_DFL)
    return preexec


# A signal ignored where the command started stays ignored: sent while the
# relay works on the account, it ends nothing, and the command goes on to
# show its code once and succeed.
@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
@pytest.mark.parametrize("case", ["create", "upgrade"])
def test_a_signal_ignored_where_the_command_started_stays_ignored(relay, tmp_path, started, case, sig):
    words, prepare, check = SHOWING_CODES[case]
    m = Machine(tmp_path / "m")
    prepare(relay, m)
    hold_v2_registration_until_released(relay)
    out = tmp_path / "stdout"
    cmd, env = m.command(*words, "--url", relay.url)
    with open(out, "w") as stdout, open(tmp_path / "stderr", "w") as stderr:
        proc = subprocess.Popen(["prlimit", "--core=0", *cmd], env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=stderr, preexec_fn=ignoring(sig))
    try:
        wait_for(lambda: held(relay) or proc.poll() is not None, "the held registration")
        assert proc.poll() is None, (tmp_path / "stderr").read_text()
        assert status_masks(proc.pid)["SigIgn"] & bit(sig)
        proc.send_signal(sig)
        # Gone from the pending signals: ignored, or taken by a handler.
        wait_for(lambda: not pending(proc.pid, sig), "the signal taken")
        (relay.dir / "hold").unlink()
        status = proc.wait(timeout=BOUND)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert status == 0, (status, (tmp_path / "stderr").read_text())
    text = out.read_text()
    codes = re.findall(re.escape(RECOVERY_HEAD) + r"  (lqr2-\S+)\n", text)
    assert len(codes) == 1 and text.count("lqr") == 1, text
    check(relay, m, codes[0], saved=True)


# ---- A join the relay took, and every save of what the relay did ----

CONNECTED = "Connected. This machine now appears on your other devices.\n"
RECOVERED = "Connected with your recovery code.\n"
JOIN_MAY_BE_TAKEN = ("The command ended while the relay may have been taking this machine into the account, and "
                     "nothing was saved here: if your other devices list a new device, remove it there, then join "
                     "again with a new pairing code.\n")
JOIN_SAVED = ("This machine was taken into the account and saved it, but the command ended before its key and name "
              "reached the relay: if your other devices do not show it by its name, run lorquin leave here, then "
              "join again with a new pairing code.\n")
RECOVER_MAY_BE_TAKEN = ("The command ended while the relay may have been adding this machine with your recovery "
                        "code, and nothing was saved here: if your other devices list a new device, remove it there, "
                        "then recover again.\n")
RECOVER_SAVED = ("This machine was added with your recovery code and saved it, but the command ended before its key "
                 "and name reached the relay: if your other devices do not show it by its name, run lorquin leave "
                 "here, then recover again.\n")
PAIRING = r"[0-9A-HJKMNP-TV-Z]{4}(?:-[0-9A-HJKMNP-TV-Z]{4}){3}"
MOVED = ("Moved to relay 2.0. Write down the new recovery code now (shown once). Your other machines move over "
         "automatically when they are online.\n")


def succeeded(result):
    assert result.returncode == 0, result
    return result.stdout


def v2_account(relay, tmp_path):
    """A signed-in machine that made a relay 2.0 account, and its recovery code."""
    a = Machine(tmp_path / "a")
    signed_in(relay, a)
    made = succeeded(a.run("create", "--invite", "inv", "--url", relay.url, "--name", "alpha", timeout=PLENTY))
    return a, re.search(r"lqr2-\S+", made).group(0)


def v1_account(relay, tmp_path):
    """A machine that made a relay 1.1 account (the relay offers no 2.0), and its recovery code."""
    relay.control("v2.json", {"errors": {"health": [503, "not yet"]}})
    a = Machine(tmp_path / "a")
    signed_in(relay, a)
    made = succeeded(a.run("create", "--invite", "inv", "--url", relay.url, "--name", "alpha", timeout=PLENTY))
    return a, re.search(r"lqr1-\S+", made).group(0)


def pairing(m):
    return re.search(PAIRING, succeeded(m.run("pair", timeout=PLENTY))).group(0)


def identity(m, name="relay2-identity.json"):
    path = m.lorquin_config / name
    return json.loads(path.read_text()) if path.exists() else None


def relay_entries(relay, tenant):
    return json.loads((relay.dir / "v2-state.json").read_text())["tenants"][tenant]["entries"]


def added_devices(relay, tenant):
    return [e["body"]["device"] for e in relay_entries(relay, tenant) if e["kind"] == "add_device"]


def saved_entries(m):
    path = m.lorquin_config / "relay2-log.json"
    return json.loads(path.read_text()) if path.exists() else []


class Ended:
    """A run ended by a signal: its exit status and output."""

    def __init__(self, proc, timeout):
        self.out, self.err = proc.communicate(timeout=timeout)
        self.returncode = proc.returncode


def signalled(m, words, sig, ready, release=lambda: None, timeout=PLENTY, **start):
    """Runs `words` on `m`, sends `sig` once `ready()` holds, then calls
    `release()` (which lets the run go on); the run, ended within `timeout`."""
    proc = m.start(*words, wrapper=WRAPPER, **start)
    try:
        wait_for(lambda: ready() or proc.poll() is not None, "the moment to send the signal")
        assert proc.poll() is None, proc.communicate()
        proc.send_signal(sig)
        release()
        return Ended(proc, timeout)
    finally:
        release()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# (the command's words from the account and its recovery code, what a signal
# says while the relay may be taking the machine, and once it saved it)
JOINS = {
    "join": (lambda a, recovery: ["join", pairing(a)], JOIN_MAY_BE_TAKEN, JOIN_SAVED, CONNECTED),
    "recover": (lambda a, recovery: ["join", "--recovery", recovery], RECOVER_MAY_BE_TAKEN, RECOVER_SAVED,
                RECOVERED),
}


# The relay took the join, and its answer is on its way when the signal
# comes: nothing was saved here, and the last words say what the relay may
# hold and how to go on; going on as they say works.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("case", list(JOINS))
def test_a_signal_while_the_relay_may_be_taking_a_join_says_so(relay, tmp_path, case, sig):
    words, may_be_taken, _, done = JOINS[case]
    a, recovery = v2_account(relay, tmp_path)
    tenant = identity(a)["tenant"]
    b = Machine(tmp_path / "b")
    relay.control("behaviour.json", {"rules": [{"path": f"/v2/tenants/{tenant}/join", "method": "POST",
                                                "served": True, "while_file": "hold"}]})
    (relay.dir / "hold").write_text("")
    before = added_devices(relay, tenant)
    ended = signalled(b, [*words(a, recovery), "--url", relay.url, "--name", "beta"], sig, lambda: held(relay),
                      release=lambda: (relay.dir / "hold").unlink(missing_ok=True))
    assert (ended.returncode, ended.out, ended.err) == (-sig, may_be_taken, "")
    assert identity(b) is None
    assert len(added_devices(relay, tenant)) == len(before) + 1
    relay.control("behaviour.json", {})
    assert succeeded(b.run(*words(a, recovery), "--url", relay.url, "--name", "beta")).startswith(done)
    assert identity(b)["tenant"] == tenant


def pause_env(pause, step):
    pause.mkdir(exist_ok=True)
    (pause / "hold").write_text("")
    return {"LORQUIN_TEST_PAUSE_STEP": step, "LORQUIN_TEST_PAUSE_DIR": str(pause)}


# The relay's answer is in and the membership is being saved when the signal
# comes: the save finishes, then the command ends by the signal and says how
# far it got (here its key waits at the relay).
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("case", list(JOINS))
def test_a_signal_while_a_join_is_saved_lets_the_save_finish(relay, tmp_path, case, sig):
    words, _, saved, _ = JOINS[case]
    a, recovery = v2_account(relay, tmp_path)
    tenant = identity(a)["tenant"]
    b = Machine(tmp_path / "b")
    relay.control("v2.json", {"delays": {"epoch_put": HOLD}})
    pause = tmp_path / "pause"
    ended = signalled(b, [*words(a, recovery), "--url", relay.url, "--name", "beta"], sig,
                      lambda: (pause / "paused").exists(), release=lambda: (pause / "hold").unlink(missing_ok=True),
                      program="lorquin-step-pauses", env=pause_env(pause, "join"))
    assert (ended.returncode, ended.out, ended.err) == (-sig, saved, "")
    assert identity(b)["tenant"] == tenant
    assert identity(b)["device"] in added_devices(relay, tenant)


# A save that does not finish keeps no signal waiting for ever: after its
# bound the command ends by the signal, and says what the relay may hold.
def test_a_save_that_does_not_finish_keeps_a_signal_waiting_a_bounded_while(relay, tmp_path):
    words, may_be_taken, _, _ = JOINS["join"]
    a, recovery = v2_account(relay, tmp_path)
    b = Machine(tmp_path / "b")
    pause = tmp_path / "pause"
    ended = signalled(b, [*words(a, recovery), "--url", relay.url, "--name", "beta"], signal.SIGTERM,
                      lambda: (pause / "paused").exists(), timeout=BOUND, program="lorquin-step-pauses",
                      env=pause_env(pause, "join"))
    assert (ended.returncode, ended.out, ended.err) == (-signal.SIGTERM, may_be_taken, "")


# ---- Every save of what the relay did lets a signal wait for it ----

def place_join_v1(relay, tmp_path):
    a, _ = v1_account(relay, tmp_path)
    b = Machine(tmp_path / "b")
    return b, ["join", pairing(a)], "join", CONNECTED, lambda: identity(b, "relay-identity.json")["account"] == \
        identity(a, "relay-identity.json")["account"]


def place_recover_v1(relay, tmp_path):
    a, recovery = v1_account(relay, tmp_path)
    b = Machine(tmp_path / "b")
    return b, ["join", "--recovery", recovery], "join", RECOVERED, lambda: identity(b, "relay-identity.json")[
        "account"] == identity(a, "relay-identity.json")["account"]


def place_create_v2(relay, tmp_path):
    a = Machine(tmp_path / "a")
    signed_in(relay, a)
    return a, CREATE, "create", EXISTS, lambda: identity(a)["tenant"] == v2_registrations(relay)[0]["genesis"][
        "body"]["tenant"]


def place_create_v1(relay, tmp_path):
    a = Machine(tmp_path / "a")
    on_relay11_only(relay, a)
    return a, CREATE, "create", EXISTS, lambda: identity(a, "relay-identity.json")["account"] == v1_registrations(
        relay)[0]["account"]


def place_upgrade_create(relay, tmp_path):
    a = Machine(tmp_path / "a")
    on_relay11(relay, a)
    return a, UPGRADE, "create", MOVED_EXISTS, lambda: identity(a)["tenant"] == v2_registrations(relay)[0][
        "genesis"]["body"]["tenant"]


def place_upgrade_ticket(relay, tmp_path):
    a, _ = v1_account(relay, tmp_path)
    b = Machine(tmp_path / "b")
    succeeded(b.run("join", pairing(a), "--url", relay.url, "--name", "beta", timeout=PLENTY))
    relay.control("v2.json", {})
    return a, UPGRADE, "append", MOVED_EXISTS, lambda: [e["kind"] for e in saved_entries(a)] == ["genesis", "ticket"]


def place_upgrade_offer(relay, tmp_path):
    a, _ = v1_account(relay, tmp_path)
    b = Machine(tmp_path / "b")
    succeeded(b.run("join", pairing(a), "--url", relay.url, "--name", "beta", timeout=PLENTY))
    relay.control("v2.json", {})
    pending = [identity(b, "relay-identity.json")["device"]]
    return a, UPGRADE, "offer", MOVED, lambda: json.loads((a.lorquin_data / "relay2-offer.json").read_text())[
        "pending"] == pending


def place_pair(relay, tmp_path):
    a, _ = v2_account(relay, tmp_path)
    return a, ["pair"], "append", "", lambda: [e["kind"] for e in saved_entries(a)] == ["genesis", "ticket"]


def two_members(relay, tmp_path):
    a, _ = v2_account(relay, tmp_path)
    b = Machine(tmp_path / "b")
    succeeded(b.run("join", pairing(a), "--url", relay.url, "--name", "beta", timeout=PLENTY))
    return a, b


def place_role(relay, tmp_path):
    a, b = two_members(relay, tmp_path)
    device = identity(b)["device"]
    return a, ["role", device, "viewer"], "append", "", lambda: saved_entries(a)[-1]["kind"] == "grant"


def place_rotate(relay, tmp_path):
    a, _ = v2_account(relay, tmp_path)
    return a, ["rotate"], "new epoch", "", lambda: "2" in identity(a)["epochs"] and saved_entries(a)[-1][
        "kind"] == "rotate"


def place_leave_v2(relay, tmp_path):
    _, b = two_members(relay, tmp_path)
    return b, ["leave"], "leave", "", lambda: identity(b) is None


def place_leave_v1(relay, tmp_path):
    a, _ = v1_account(relay, tmp_path)
    b = Machine(tmp_path / "b")
    succeeded(b.run("join", pairing(a), "--url", relay.url, "--name", "beta", timeout=PLENTY))
    return b, ["leave"], "leave", "", lambda: identity(b, "relay-identity.json") is None


# (how the machine is made: the machine, the command's words, the save it
# pauses in, the start of what the command says, whether the save is done)
PLACES = {
    "join-relay11": place_join_v1,
    "recover-relay11": place_recover_v1,
    "create": place_create_v2,
    "create-relay11": place_create_v1,
    "upgrade-account": place_upgrade_create,
    "upgrade-ticket": place_upgrade_ticket,
    "upgrade-offer": place_upgrade_offer,
    "pair": place_pair,
    "role": place_role,
    "rotate": place_rotate,
    "leave": place_leave_v2,
    "leave-relay11": place_leave_v1,
}


# Every save of what the relay did (joins and recovers of relay 2.0 above)
# lets a signal that comes while it is under way wait for it: the change is
# saved, and the command then ends by the signal with its last words.
@pytest.mark.parametrize("place", list(PLACES))
def test_a_signal_while_what_the_relay_did_is_saved_lets_the_save_finish(relay, tmp_path, place):
    m, words, step, said, saved = PLACES[place](relay, tmp_path)
    pause = tmp_path / "pause"
    ended = signalled(m, [*words, "--url", relay.url] if words[0] in ("join", "create", "upgrade") else words,
                      signal.SIGTERM, lambda: (pause / "paused").exists(),
                      release=lambda: (pause / "hold").unlink(missing_ok=True), program="lorquin-step-pauses",
                      env=pause_env(pause, step))
    assert (pause / "paused").read_text() == step
    assert ended.returncode == -signal.SIGTERM, (ended.out, ended.err)
    assert ended.err == "" and said in ended.out, ended.out
    assert saved()


# A signal ignored where the command started stays ignored while the last
# words of another wait: it neither ends the command nor cuts the words.
def test_an_ignored_signal_stays_ignored_while_the_last_words_wait(relay, tmp_path, started):
    words, prepare, hold, arrived, _, check = CASES["create-registering"]
    m = Machine(tmp_path / "m")
    prepare(relay, m)
    hold(relay)
    run = started(m, [*words, "--url", relay.url], "stalled pipe", tmp_path, wrapper=("prlimit", "--core=0"),
                  preexec=ignoring(signal.SIGHUP))
    wait_for(lambda: arrived(relay) or run.proc.poll() is not None, "the held step")
    assert run.proc.poll() is None, run.stderr()
    run.proc.send_signal(signal.SIGTERM)
    until = time.monotonic() + BOUND
    while run.proc.poll() is None and status_masks(run.proc.pid)["SigCgt"] & bit(signal.SIGINT):
        assert time.monotonic() < until, "the ending signals are still caught"
        time.sleep(0.01)
    run.proc.send_signal(signal.SIGHUP)
    assert run.wait() == -signal.SIGTERM, run.stderr()
    check(relay, m, code_on_stderr(run.stderr()), saved=False)
