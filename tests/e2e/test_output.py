"""Every command's output, with hostile text planted wherever the command
gets text from elsewhere: database rows and schema names, SQLite errors, the
agent's files, the relay's and the account service's answers, the output of
openssl, systemctl and journalctl, the host name, environment variables,
the paths of the folders and the command line itself. Whatever reaches
standard output or standard error is valid UTF-8 without a control character
(C0 but line break and tab, DEL, C1), a line or paragraph separator or a
bidirectional control; outside text shown as one value stays on its line
(nothing it holds starts a line of its own); and JSON output is still JSON
that carries the text, escaped."""
import dataclasses
import json
import os
import sqlite3
import time
from typing import Callable, Optional

import pytest

from conftest import start_fake
from faults_support import fault, make_db
from share_support import IP_ADDR, make_pair
from status_support import build_db, complete_sql

MARK = "PWN"
# Each piece is a way to steer a terminal: set the window title (OSC ... BEL),
# clear the screen (CSI), a C1 CSI and NEL as UTF-8, DEL, BEL, a carriage
# return and a backspace, a NUL, and U+2028.
STEER = "\x1b]0;owned\x07\x1b[2J\x1b[31m\u009b2J\u0085\x7f\x07\r\x08"
# Ways to make a line read as another without steering the terminal: the
# paragraph separator, bidirectional overrides, isolates and marks, and a
# line break followed by a forged line.
FORGED = "FORGED"
DISGUISE = "\u2029\u202e\u2066\u2069\u200f\u061c\n" + FORGED
HOSTILE = MARK + STEER + "\x00\u2028" + DISGUISE + "end"
# Where the text travels as bytes (the command line, the environment, another
# program's output), NUL cannot, and bytes that are not UTF-8 can: a C1 CSI
# and NEL as single bytes, a cut sequence and a byte never valid.
BAD_BYTES = "\udc9b\udc85\udcc2\udcff"
HOSTILE_WORD = MARK + STEER + BAD_BYTES + DISGUISE + "end"
# What a JSON document must carry back, escaped: the text unchanged.
CARRIED = HOSTILE


DISGUISING = {0x2028, 0x2029, 0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)}


def assert_terminal_safe(data: bytes):
    text = data.decode("utf-8")  # strict: no byte that is not UTF-8
    raw = sorted({f"U+{ord(c):04X}" for c in text
                  if (ord(c) < 0x20 and c not in "\n\t") or 0x7F <= ord(c) <= 0x9F or ord(c) in DISGUISING})
    assert raw == [], text


def assert_no_forged_line(data: bytes):
    """Outside text shown as one value broke no line: none begins with what
    followed a line break in it."""
    forged = [line for line in data.decode("utf-8").split("\n") if line.startswith(FORGED)]
    assert forged == [], data


def strings_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from strings_in(item)
    elif isinstance(value, list):
        for item in value:
            yield from strings_in(item)


# ---- The places that hold outside text ----

def hostile_status_db(machine):
    """The complete status fixture with outside text in every place shown."""
    now = time.time()
    path = build_db(machine.tmp / "metrics.db", complete_sql(now))
    con = sqlite3.connect(path)
    con.execute("INSERT INTO live_procs VALUES (?, 90, 1, 1, 0, 0, 0, 0, 'x', 0, 0)", (HOSTILE,))
    con.execute("INSERT INTO alert_log VALUES (?, ?)", (now - 60, HOSTILE))
    live = {
        "relay": {"connected": False, "error": HOSTILE},
        "sharing": {"running": True, "port": HOSTILE},
        "ifaces": [{"name": HOSTILE, "kind": HOSTILE, "up": True, "rx_bps": 1, "tx_bps": 1}],
        "latency": {"gateway": HOSTILE, "gw_ms": 1.0, "host": HOSTILE, "host_ms": 2.0},
    }
    con.executemany("INSERT OR REPLACE INTO live_state VALUES (?, ?, ?)",
                    [(key, now, json.dumps(value)) for key, value in live.items()])
    con.commit()
    con.close()
    write_relay_identity(machine)
    write_live_session(machine)
    return {"LORQUIN_DB": str(path)}


def write_relay_identity(machine):
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    path = machine.lorquin_config / "relay-identity.json"
    path.write_text(json.dumps({"url": "https://relay.example/" + HOSTILE, "account": "a" * 16,
                                "device": "0123456789abcdef", "k": "x", "sk": "x"}))
    path.chmod(0o600)


def write_live_session(machine):
    """terminal-sessions.json naming this test's own process, which is alive."""
    machine.lorquin_data.mkdir(parents=True, exist_ok=True)
    (machine.lorquin_data / "terminal-sessions.json").write_text(json.dumps(
        {"sessions": [{"sid": HOSTILE, "pid": os.getpid(), "started": time.time(), "name": HOSTILE}]}))


def malformed_schema_db(machine):
    """A database whose schema holds an entry named with control characters:
    SQLite names it in the error of every statement."""
    path = machine.tmp / "metrics.db"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE samples (ts REAL)")
    con.execute("PRAGMA writable_schema=ON")
    con.execute("INSERT INTO sqlite_master VALUES ('table', ?, ?, 0, 'CREATE TABLE broken (')",
                (HOSTILE, HOSTILE))
    con.commit()
    con.close()
    return {"LORQUIN_DB": str(path)}


def hostile_faults_db(machine):
    row = fault(state=HOSTILE, severity="critical", title=HOSTILE, detail=HOSTILE, fix=HOSTILE,
                evidence=json.dumps({"raw": HOSTILE}))
    child = fault(severity=HOSTILE, title=HOSTILE, parent=HOSTILE)
    return {"LORQUIN_DB": str(make_db(machine.tmp / "metrics.db", [row, child]))}


def hostile_terminal_files(machine):
    write_live_session(machine)
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    (machine.lorquin_config / "terminal.json").write_text(
        json.dumps({"enabled": True, "ask": True, "allowed": [HOSTILE]}))
    (machine.lorquin_data / "terminal-log.jsonl").write_text(
        json.dumps({"ts": 1, "event": HOSTILE, "name": HOSTILE, "reason": HOSTILE}) + "\n")
    return {}


def hostile_sharing(machine):
    machine.stub("ip", stdout=IP_ADDR)
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    (machine.lorquin_config / "config.json").write_text(
        json.dumps({"sharing": {"enabled": True, "port": 8765, "key": HOSTILE}}))
    return {}


def hostile_openssl(machine):
    machine.stub("ip", stdout=IP_ADDR)
    machine.stub("openssl", stdout=HOSTILE_WORD.replace(BAD_BYTES, ""), stderr=HOSTILE, exit=1)
    return {}


def hostile_host_name(machine):
    """A host name with a comma and control characters (a UTS namespace of
    the run's own), as the real openssl quotes it in its error."""
    machine.stub("ip", stdout=IP_ADDR)
    machine.prefix = ["unshare", "--uts", "/usr/bin/python3", "-c",
                      "import os, socket, sys; socket.sethostname(sys.argv[1]); os.execv(sys.argv[2], sys.argv[2:])",
                      MARK + ",\x1b]0;owned\x07"]
    return {}


def hostile_program(*names):
    def plant(machine):
        for name in names:
            machine.stub(name, stdout=HOSTILE_WORD + "\n", stderr=HOSTILE_WORD + "\n")
        return {"USER": "nobody"}
    return plant


def hostile_web_dir(machine):
    """A page directory whose name holds control characters, a database the
    agent filled and a sharing server that reports an error."""
    env = hostile_status_db(machine)
    (machine.lorquin_config / "config.json").write_text(json.dumps({"sharing": {"enabled": True}}))
    con = sqlite3.connect(env["LORQUIN_DB"])
    con.execute("UPDATE live_state SET value = ? WHERE key = 'sharing'",
                (json.dumps({"running": False, "error": HOSTILE}),))
    con.commit()
    con.close()
    return dict(env, LORQUIN_WEB_DIR=str(machine.tmp / HOSTILE_WORD))


def hostile_folder(machine, kind):
    """A folder whose name holds the hostile text, with its "lorquin" inside."""
    folder = machine.tmp / (kind + HOSTILE_WORD)
    (folder / "lorquin").mkdir(parents=True)
    return folder


def hostile_config_folder(machine, blocked):
    """The configuration folder under a hostile name, with a directory where
    the file `blocked` is saved, so that the save fails naming its path."""
    machine.stub("ip", stdout=IP_ADDR)
    folder = hostile_folder(machine, "config")
    # A certificate pair that stays in use, so that "share on" gets as far as the save.
    make_pair(folder / "lorquin" / "share-cert.pem", folder / "lorquin" / "share-key.pem", 397)
    (folder / "lorquin" / blocked / "kept").mkdir(parents=True)
    return {"XDG_CONFIG_HOME": str(folder)}


def hostile_data_folder(machine):
    """The data folder under a hostile name, with a directory where a restart
    marker is written."""
    folder = hostile_folder(machine, "data")
    (folder / "lorquin" / "relay2-restart" / "kept").mkdir(parents=True)
    return {"XDG_DATA_HOME": str(folder)}


def hostile_state_lock(machine):
    """Relay 2.0 state under a hostile folder name whose lock is a FIFO."""
    folder = hostile_folder(machine, "config")
    (folder / "lorquin" / "relay2-identity.json").write_text("{}")
    os.mkfifo(folder / "lorquin" / "relay2.lock")
    return {"XDG_CONFIG_HOME": str(folder)}


# ---- The account service and the relay ----

class Fakes:
    """The outside services, started on first use for the whole module."""

    def __init__(self, tmp_path_factory):
        self.factory = tmp_path_factory
        self.procs = []
        self._account = None
        self._relay = None

    def account(self, answers):
        if self._account is None:
            self._account = self.factory.mktemp("account")
            proc, self.account_url = start_fake("account.py", self._account)
            self.procs.append(proc)
        (self._account / "answers.json").write_text(json.dumps(answers))
        return {"LORQUIN_ACCOUNT_URL": self.account_url}

    def relay(self, **controls):
        if self._relay is None:
            self._relay = self.factory.mktemp("relay")
            proc, self.relay_url = start_fake("relay_v1.py", self._relay)
            self.procs.append(proc)
        for name in ("behaviour.json", "ws.json", "v2.json"):
            (self._relay / name).write_text(json.dumps(controls.get(name.split(".")[0], {})))
        return self.relay_url

    def stop(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def fakes(tmp_path_factory):
    made = Fakes(tmp_path_factory)
    yield made
    made.stop()


REFUSED = {"status": 400, "json": {"error": HOSTILE}}


def signed_in(machine):
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    (machine.lorquin_config / "account.json").write_text('{"session": "session-token"}')


def account_answers(answers, session=True):
    def plant(machine, fakes):
        if session:
            signed_in(machine)
        return fakes.account(answers)
    return plant


def relay_refusing(machine, fakes):
    url = fakes.relay(behaviour={"invite": "inv", "rules": [{"prefix": "/", **REFUSED}]})
    return {"RELAY": url}


def relay11_account(machine, fakes, **ws):
    """A relay 1.1 account made on the fake relay, which then answers as told."""
    url = fakes.relay(behaviour={"invite": "inv"}, v2={"errors": {"health": [503, "not yet"]}})
    made = machine.run("create", "--invite", "inv", "--url", url)
    assert made.returncode == 0, made
    fakes.relay(behaviour={"invite": "inv"}, v2={"errors": {"health": [503, "not yet"]}}, ws=ws)
    return {}


def hostile_device_list(machine, fakes):
    now = time.time()
    return relay11_account(machine, fakes, devices=[
        {"id": HOSTILE, "kind": HOSTILE, "name": HOSTILE, "role": HOSTILE, "last_seen": now - 100},
        {"id": "00000000000000bb", "name": HOSTILE, "online": True, "me": True}])


def relay_login_refused(machine, fakes):
    return relay11_account(machine, fakes, answer={"type": "error", "error": HOSTILE})


def relay2_account(machine, fakes):
    """A relay 2.0 account whose state records a fork and whose relay then
    refuses every device list with hostile text."""
    signed_in(machine)
    url = fakes.relay()
    assert machine.run("create", "--invite", "inv", "--url", url).returncode == 0
    identity = machine.lorquin_config / "relay2-identity.json"
    identity.write_text(json.dumps(dict(json.loads(identity.read_text()), fork=HOSTILE)))
    fakes.relay(v2={"errors": {"devices": HOSTILE}})
    return {}


# ---- Every command, each way it prints ----

@dataclasses.dataclass
class Case:
    words: list
    plant: Optional[Callable] = None        # (machine) -> env
    service: Optional[Callable] = None      # (machine, fakes) -> env; "RELAY" -> the relay's address
    json: bool = False                      # standard output is a JSON document
    shown: bool = True                      # the planted text is shown (not only refused)
    lines: bool = False                     # another program's output, copied line by line


CASES = {
    "unknown command": Case([HOSTILE_WORD]),
    "help": Case(["help"], shown=False),
    "version": Case(["version"], shown=False),
    "status": Case(["status"], hostile_status_db),
    "status --all": Case(["status", "--all"], hostile_status_db),
    "status --all --json": Case(["status", "--all", "--json"], hostile_status_db, json=True),
    "status, schema error": Case(["status"], malformed_schema_db),
    "status --json, schema error": Case(["status", "--json"], malformed_schema_db),
    "status, host name": Case(["status"], lambda m: dict(
        {"LORQUIN_DB": str(build_db(m.tmp / "metrics.db", complete_sql(time.time())))}, **hostile_host_name(m))),
    "faults": Case(["faults"], hostile_faults_db),
    "faults --all": Case(["faults", "--all"], hostile_faults_db),
    "faults --json": Case(["faults", "--json"], hostile_faults_db, json=True),
    "faults, schema error": Case(["faults"], malformed_schema_db),
    "faults --json, schema error": Case(["faults", "--json"], malformed_schema_db),
    "verify": Case(["verify"], hostile_web_dir),
    "verify, schema error": Case(["verify"], malformed_schema_db, shown=False),
    "terminal": Case(["terminal"], hostile_terminal_files),
    "terminal sessions": Case(["terminal", "sessions"], hostile_terminal_files),
    "terminal log": Case(["terminal", "log"], hostile_terminal_files),
    "terminal --allow": Case(["terminal", "--allow", HOSTILE_WORD]),
    "terminal end": Case(["terminal", "end", HOSTILE_WORD], hostile_terminal_files, shown=False),
    "terminal, unknown word": Case(["terminal", HOSTILE_WORD], shown=False),
    "share": Case(["share"], hostile_sharing),
    "share on, openssl": Case(["share", "on"], hostile_openssl),
    "share on, host name": Case(["share", "on"], hostile_host_name),
    "service status": Case(["service", "status", "--user", "nobody"], hostile_program("systemctl"), lines=True),
    "service enable": Case(["service", "enable", "--user", "nobody"], hostile_program("systemctl", "runuser"),
                           lines=True),
    "service, no user": Case(["service", HOSTILE_WORD], lambda m: {"SUDO_USER": ""}),
    "logs": Case(["logs"], hostile_program("journalctl"), lines=True),
    "logs -f": Case(["logs", "-f"], hostile_program("journalctl"), lines=True),
    "terminal on, folder": Case(["terminal", "on"], lambda m: hostile_config_folder(m, "terminal.json")),
    "share on, folder": Case(["share", "on"], lambda m: hostile_config_folder(m, "config.json")),
    "share off, folder": Case(["share", "off"], lambda m: hostile_config_folder(m, "config.json")),
    "devices, folder": Case(["devices"], hostile_state_lock),
    "login --email, folder": Case(["login", "--email", "a@example.org"], hostile_data_folder,
                                  service=account_answers({"/v2/account/email/start": {"json": {}},
                                                           "/v2/account/email/verify": {"json": {
                                                               "session": "s", "email": "a@example.org"}}},
                                                          session=False)),
    "login": Case(["login"], service=account_answers({"/v2/account/device/start": {"json": {
        "device_code": "d", "user_code": HOSTILE, "verify_url": HOSTILE, "interval": 2, "expires_in": 0}}},
        session=False)),
    "login --email": Case(["login", "--email", HOSTILE_WORD],
                          service=account_answers({"/v2/account/email/start": REFUSED}, session=False)),
    "login approve": Case(["login", "approve", HOSTILE_WORD],
                          service=account_answers({"/v2/account/device/approve": REFUSED})),
    "login --google": Case(["login", "--google"], service=account_answers(
        {"/v2/account/providers": REFUSED, "/v2/account/oidc/begin": REFUSED}, session=False)),
    "logout": Case(["logout"], service=account_answers({"/v2/account/logout": REFUSED})),
    "account": Case(["account"], service=account_answers({"/v2/account/me": {"json": {
        "email": HOSTILE, "verified": False, "logins": [{"provider": HOSTILE}]}}})),
    "account --json": Case(["account", "--json"], service=account_answers({"/v2/account/me": {"json": {
        "email": HOSTILE, "logins": [{"provider": HOSTILE}]}}}), json=True),
    "account, service down": Case(["account"], service=account_answers({"/v2/account/me": {
        "status": 500, "json": {"error": HOSTILE}}})),
    "account delete": Case(["account", "delete", "--yes"],
                           service=account_answers({"/v2/account/delete": REFUSED})),
    "create": Case(["create", "--invite", "inv", "--url", "RELAY", "--name", HOSTILE_WORD], service=relay_refusing),
    "join": Case(["join", "ABCD-EFGH-JKMN-PQRS", "--url", "RELAY"], service=relay_refusing),
    "join --recovery": Case(["join", "--recovery", HOSTILE_WORD, "--url", "RELAY"], service=relay_refusing,
                            shown=False),
    "upgrade": Case(["upgrade", "--invite", HOSTILE_WORD, "--url", "RELAY"], service=relay_refusing,
                    shown=False),
    "pair": Case(["pair", "--role", HOSTILE_WORD], shown=False),
    "role": Case(["role", HOSTILE_WORD, HOSTILE_WORD], shown=False),
    "rotate": Case(["rotate"], shown=False),
    "leave": Case(["leave"], shown=False),
    "devices": Case(["devices"], service=hostile_device_list),
    "devices, login refused": Case(["devices"], service=relay_login_refused),
    "devices, relay 2.0 error": Case(["devices"], service=relay2_account),
    "fingerprint": Case(["fingerprint"], service=relay2_account),
}


@pytest.mark.parametrize("name", list(CASES))
def test_no_control_character_reaches_the_terminal(name, machine, fakes):
    case = CASES[name]
    env = case.plant(machine) if case.plant else {}
    if case.service:
        env.update(case.service(machine, fakes))
    words = [env.get("RELAY", w) if w == "RELAY" else w for w in case.words]
    env.pop("RELAY", None)
    result = machine.run(*words, env=env, binary=True, timeout=120)
    assert b"ERROR: AddressSanitizer" not in result.stderr, result.stderr
    assert_terminal_safe(result.stdout)
    assert_terminal_safe(result.stderr)
    if not case.lines:
        assert_no_forged_line(result.stdout)
        assert_no_forged_line(result.stderr)
    if case.shown:
        # (a device id is shown in lower case)
        assert MARK.lower().encode() in (result.stdout + result.stderr).lower(), result
    if case.json:
        document = json.loads(result.stdout.decode("utf-8"))
        assert any(CARRIED in text for text in strings_in(document)), document
