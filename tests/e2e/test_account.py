"""Sign-in and the account: login (device code, e-mail code, approve), logout,
account (report and deletion), against a fake account service on loopback."""
import fcntl
import json
import os
import pathlib
import secrets
import socket
import stat
import sys
import time

import pytest
from cryptography.hazmat.primitives import serialization

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
import membership  # noqa: E402
from account_support import Service  # noqa: E402
from local_support import NOBODY, machine_open_to_all, open_to  # noqa: E402

HOST = socket.gethostname()
HINT = " Confirm the address with an email code once (Settings → Account)."
NOT_SIGNED_IN_KEYS = ["url", "signed_in", "grace", "tenant_verified", "providers", "pending"]
SIGNED_IN_KEYS = ["url", "signed_in", "account", "email", "verified", "logins", "devices", "sessions",
                  "grace", "tenant_verified", "providers", "pending"]
OFFLINE_KEYS = ["url", "signed_in", "offline", "account", "email", "verified", "grace",
                "tenant_verified", "providers", "pending"]
DAY = 86400


@pytest.fixture
def services(tmp_path):
    started = []

    def start(name="service"):
        started.append(Service(tmp_path / name))
        return started[-1]
    yield start
    for service in started:
        service.stop()


@pytest.fixture
def service(machine, services):
    svc = services()
    machine.env["LORQUIN_ACCOUNT_URL"] = svc.base
    return svc


def header(request, name):
    for key, value in request["headers"].items():
        if key.lower() == name.lower():
            return value
    return None


def account_path(machine):
    return machine.lorquin_config / "account.json"


def read_account(machine):
    return json.loads(account_path(machine).read_text())


def stored_pairs(machine):
    """The file's members as [key, value] pairs in file order."""
    return json.loads(account_path(machine).read_text(), object_pairs_hook=lambda pairs: [list(p) for p in pairs])


def write_account(machine, value):
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
    account_path(machine).write_text(text)


def markers(machine):
    return {name: (machine.lorquin_data / name).read_bytes()
            for name in ("relay-restart", "relay2-restart") if (machine.lorquin_data / name).exists()}


def report(machine):
    r = machine.run("account", "--json")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    return json.loads(r.stdout), r.stdout


class Tenant:
    """A relay 2.0 state written the way the program keeps it, with a
    genesis log, so that no test depends on the program's own flows."""

    def __init__(self, machine, url):
        self.key = membership.new_signing_key()
        self.public = membership.ed_public(self.key)
        self.device = membership.short_id(self.public)
        self.tenant = secrets.token_hex(8)
        x, epoch_key = os.urandom(32), os.urandom(32)
        genesis = membership.make_genesis(self.tenant, self.key, x, membership.new_signing_key(),
                                          os.urandom(32), epoch_key, int(time.time()))
        seed = self.key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                      serialization.NoEncryption())
        identity = {"version": 2, "url": url, "tenant": self.tenant, "device": self.device,
                    "ed": membership.b64url_encode(seed), "x": membership.b64url_encode(x),
                    "epochs": {"1": membership.b64url_encode(epoch_key)}, "fork": None}
        config = machine.lorquin_config
        config.mkdir(parents=True, exist_ok=True)
        (config / "relay2-identity.json").write_text(json.dumps(identity, separators=(",", ":")))
        (config / "relay2-log.json").write_text(json.dumps([genesis], separators=(",", ":")))
        self.verified = config / "relay2-verified"

    def check_signed(self, request, label, *fields):
        """The body {"tenant","device","ts","sig"} signed by this device over
        label|fields...|ts; gives the body."""
        body = json.loads(request["body"])
        assert list(body) == ["tenant", "device", "ts", "sig"]
        assert (body["tenant"], body["device"]) == (self.tenant, self.device)
        assert isinstance(body["ts"], int) and abs(body["ts"] - time.time()) < 600
        text = "|".join([label, *fields, self.tenant, self.device, str(body["ts"])])
        assert membership.verify_signature(self.public, body["sig"], text), text
        return body


# ---- The account report --------------------------------------------------------------------


def test_report_of_a_machine_never_signed_in(machine, service):
    service.answer({"/v2/account/providers": {"json": {"providers": [
        {"name": "google", "label": "Google", "client_id": "x", "client_secret": "s"},
        {"label": "Only label"}, 7]}}})
    before = time.time()
    status, text = report(machine)
    assert list(status) == NOT_SIGNED_IN_KEYS
    assert status["url"] == service.base and status["signed_in"] is False
    assert status["grace"] == {"verified": False, "days_left": 14.0, "paused": False, "days": 14.0}
    assert '"days": 14.0' in text and '"days_left": 14.0' in text
    assert status["tenant_verified"] is False and status["pending"] is None
    assert status["providers"] == [{"name": "google", "label": "Google"},
                                   {"name": None, "label": "Only label"}, {"name": None, "label": None}]
    # Showing the report starts the grace period; nothing else is stored.
    stored = read_account(machine)
    assert list(stored) == ["first_run"] and before - 1 <= stored["first_run"] <= time.time() + 1
    assert account_path(machine).stat().st_mode & 0o777 == 0o600
    assert service.paths() == ["/v2/account/providers"]
    assert header(service.requests()[0], "Authorization") is None


def test_report_of_a_signed_in_machine_refreshes_the_file(machine, service):
    write_account(machine, {"first_run": time.time(), "zz": 1, "email": "old@x", "session": "tok",
                            "url": service.base})
    me = {"account": "acc1", "email": "a@example.org", "verified": True, "extra": 1,
          "logins": [{"provider": "email"}, {"provider": "google"}, {"x": 1}],
          "devices": [{"label": "box"}], "sessions": 2}
    service.answer({"/v2/account/me": {"json": me}, "/v2/account/providers": {"json": {"providers": "no"}}})
    status, _ = report(machine)
    assert list(status) == SIGNED_IN_KEYS
    assert status["signed_in"] is True
    assert [status[k] for k in ("account", "email", "verified", "logins", "devices", "sessions")] == \
        [me[k] for k in ("account", "email", "verified", "logins", "devices", "sessions")]
    assert status["providers"] == []
    # Known keys keep their places, new ones follow; unknown keys stay.
    stored = read_account(machine)
    assert list(stored) == ["first_run", "zz", "email", "session", "url", "account", "verified"]
    assert (stored["email"], stored["account"], stored["verified"]) == ("a@example.org", "acc1", True)
    me_request = service.requests("/v2/account/me")[0]
    assert me_request["method"] == "GET" and header(me_request, "Authorization") == "Bearer tok"
    r = machine.run("account")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("Signed in   a@example.org  (confirmed)\n"
                        "Sign-in     email, google\n"
                        "Email       confirmed\n")


def test_report_when_the_service_is_unreachable(machine, service):
    stored = {"first_run": time.time(), "session": "tok", "account": "acc1", "verified": False}
    write_account(machine, stored)
    error = "é" * 150 + "z" * 100  # cut at 200 characters, not bytes
    service.answer({"/v2/account/me": {"status": 503, "json": {"error": error}}})
    status, _ = report(machine)
    assert list(status) == OFFLINE_KEYS
    assert status["signed_in"] is True and status["offline"] == error[:200]
    assert (status["account"], status["email"], status["verified"]) == ("acc1", None, False)
    assert read_account(machine) == stored
    r = machine.run("account")
    assert r.returncode == 0
    assert r.stdout == ("Signed in   (no email)  (not confirmed: lorquin login --email <address>)\n"
                        f"            (account service not reachable: {error[:200]})\n"
                        "Email       not confirmed yet: the relay links pause in 14 days unless someone "
                        "signs in (lorquin login).\n")


def test_report_forgets_a_session_the_service_ended(machine, service):
    write_account(machine, {"first_run": 5.5, "account": "a", "email": "e", "verified": True,
                            "session": "tok", "url": service.base, "keep": [1]})
    service.answer({"/v2/account/me": {"status": 401, "json": {"error": "Not signed in (expired)"}}})
    status, _ = report(machine)
    assert list(status) == NOT_SIGNED_IN_KEYS
    assert stored_pairs(machine) == \
        [["first_run", 5.5], ["url", service.base], ["keep", [1]]]
    report(machine)
    assert service.paths().count("/v2/account/me") == 1


@pytest.mark.parametrize("age_days,extra,days_left,verified,paused,tenant_verified", [
    (0.04, {}, 14.0, False, False, False),
    (13.96, {}, 0.0, False, False, False),
    (15, {}, 0.0, False, True, False),
    (-3, {}, 17.0, False, False, False),
    (15, {"relay2-verified": b"1", "relay2-identity.json": b"{}"}, 0.0, True, False, True),
    (15, {"relay2-verified": b"1\n", "relay2-identity.json": b"{}"}, 0.0, False, True, False),
    (15, {"relay2-verified": b"1"}, 0.0, False, True, False),
    (15, {"relay2-verified": b"0", "relay2-identity.json": b"{}"}, 0.0, False, True, False),
])
def test_grace_period(machine, service, age_days, extra, days_left, verified, paused, tenant_verified):
    write_account(machine, {"first_run": time.time() - age_days * DAY})
    for name, content in extra.items():
        (machine.lorquin_config / name).write_bytes(content)
    status, _ = report(machine)
    assert status["grace"] == {"verified": verified, "days_left": days_left, "paused": paused, "days": 14.0}
    assert status["tenant_verified"] is tenant_verified
    r = machine.run("account")
    assert r.returncode == (1 if paused else 0)
    last = r.stdout.splitlines()[-1]
    if paused:
        assert last == ("Relay       PAUSED: sign in with a confirmed email to use your machines remotely "
                        "again (local monitoring goes on).")
    elif verified:
        assert last == "Email       confirmed (by another person or device on this relay account)"
    else:
        assert last == (f"Email       not confirmed yet: the relay links pause in {round(days_left)} days "
                        "unless someone signs in (lorquin login).")


@pytest.mark.parametrize("stored,me,line,days", [
    # 12.6 days left rounds to 13 in the sentence.
    ({"first_run": -1.4}, None, "pause in 13 days", 12.6),
    # A first run that is not a number starts now.
    ({"first_run": "yesterday"}, None, "pause in 14 days", 14.0),
    # A confirmed address of the signed-in account covers the machine.
    ({"first_run": -20, "session": "t"}, {"verified": True}, "Email       confirmed", 0.0),
    # ...only while the machine holds a session.
    ({"first_run": -20, "verified": True}, None, "PAUSED", 0.0),
])
def test_grace_inputs(machine, service, stored, me, line, days):
    stored = {k: (time.time() + v * DAY if k == "first_run" and isinstance(v, (int, float)) else v)
              for k, v in stored.items()}
    write_account(machine, stored)
    if me is not None:
        service.answer({"/v2/account/me": {"json": me}})
    status, _ = report(machine)
    assert status["grace"]["days_left"] == days
    r = machine.run("account")
    assert line in r.stdout


def test_report_reads_a_damaged_file_as_empty(machine, service):
    for text in ("not json", "[1,2]", '"session"'):
        write_account(machine, text)
        status, _ = report(machine)
        assert list(status) == NOT_SIGNED_IN_KEYS
        assert list(read_account(machine)) == ["first_run"]
    assert "/v2/account/me" not in service.paths()


def test_report_asks_the_tenants_relay_for_its_verified_flag(machine, service, services):
    relay = services("relay")
    tenant = Tenant(machine, relay.base + "/")
    write_account(machine, {"first_run": time.time() - 20 * DAY})
    for answer, stored in [({"verified": True}, b"1"), ({"verified": "yes"}, b"1"),
                           ({"verified": False}, b"0"), ({"status": 500, "json": {"verified": True}}, b"0")]:
        relay.answer({"/v2/account/tenant_status": answer if "status" in answer else {"json": answer}})
        status, _ = report(machine)
        assert tenant.verified.read_bytes() == stored
        assert tenant.verified.stat().st_mode & 0o777 == 0o600
        assert status["grace"]["paused"] is (stored == b"0")
    requests = relay.requests()
    assert [r["path"] for r in requests] == ["/v2/account/tenant_status"] * 4
    assert "tenant_status" not in " ".join(service.paths())
    for request in requests:
        assert request["method"] == "POST" and header(request, "Authorization") is None
        assert header(request, "Content-Type") == "application/json"
        tenant.check_signed(request, "dunor-tenant-status/v2")


# ---- The service's address ----------------------------------------------------------------


def test_address_from_variable_loses_trailing_slashes(machine, service):
    machine.env["LORQUIN_ACCOUNT_URL"] = service.base + "///"
    status, _ = report(machine)
    assert status["url"] == service.base
    assert service.paths() == ["/v2/account/providers"]


def test_address_from_relay_state_is_taken_as_stored(machine, service):
    del machine.env["LORQUIN_ACCOUNT_URL"]
    Tenant(machine, service.base + "/")
    status, _ = report(machine)
    assert status["url"] == service.base + "/"
    assert service.paths() == ["/v2/account/tenant_status", "/v2/account/providers"]


# ---- E-mail sign-in and the completion ------------------------------------------------------


def email_login(machine, code="123456\n", address="a@example.org"):
    return machine.run("login", "--email", address, input=code)


def signed_in_answer(**extra):
    answer = {"session": "new-tok", "account": "acc1", "email": "a@example.org", "verified": True}
    answer.update(extra)
    return {k: v for k, v in answer.items() if v is not None}


def test_email_sign_in_on_a_fresh_machine(machine, service):
    service.answer({"/v2/account/email/start": {"json": {"sent": "a***@example.org"}},
                    "/v2/account/email/verify": {"json": signed_in_answer()}})
    before = time.time()
    r = email_login(machine, code="\u00a0 123456\u3000\r\n")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("A 6-digit code was sent to a***@example.org. It is valid for 10 minutes.\n"
                        "Code: Signed in as a@example.org.\n")
    start, verify = service.requests()
    assert (start["method"], start["path"], start["body"]) == \
        ("POST", "/v2/account/email/start", '{"email":"a@example.org"}')
    assert header(start, "Authorization") is None
    assert verify["path"] == "/v2/account/email/verify"
    assert verify["body"] == json.dumps({"email": "a@example.org", "code": "123456", "link": False,
                                         "label": HOST}, separators=(",", ":"), ensure_ascii=False)
    assert header(verify, "Authorization") is None
    assert header(verify, "Content-Type") == "application/json"
    stored = read_account(machine)
    assert list(stored) == ["account", "email", "verified", "session", "url", "first_run"]
    assert stored["session"] == "new-tok" and stored["url"] == service.base
    assert before - 1 <= stored["first_run"] <= time.time() + 1
    assert account_path(machine).stat().st_mode & 0o777 == 0o600
    # No temporary file is left; the lock every change takes stays beside it.
    assert sorted(os.listdir(machine.lorquin_config)) == ["account.json", "account.lock"]
    assert (machine.lorquin_config / "account.lock").stat().st_mode & 0o777 == 0o600
    assert markers(machine) == {"relay-restart": b"1", "relay2-restart": b"1"}


# The restart markers go through the private writer: what stands at a
# marker's name (a FIFO no agent reads, a link) is replaced and never waited
# on; a marker that cannot be written is named, after the sign-in that was
# done, the status says so, and the other marker is written all the same.
@pytest.mark.parametrize("marker,other", [("relay-restart", "relay2-restart"), ("relay2-restart", "relay-restart")])
@pytest.mark.parametrize("planted,failure", [
    ("fifo", None),
    ("link", None),
    ("directory", "{path}: Is a directory (os error 21)"),
    ("fifo at the temporary name", "{path}.tmp: not a regular file"),
])
def test_a_restart_marker_never_holds_the_sign_in_up(machine, service, tmp_path, marker, other, planted, failure):
    service.answer({"/v2/account/email/start": {"json": {}},
                    "/v2/account/email/verify": {"json": signed_in_answer()}})
    path = machine.lorquin_data / marker
    machine.lorquin_data.mkdir(parents=True)
    victim = tmp_path / "victim"
    victim.write_text("untouched")
    if planted == "fifo":
        os.mkfifo(path)
    elif planted == "link":
        os.symlink(victim, path)
    elif planted == "directory":
        (path / "kept").mkdir(parents=True)
    else:
        os.mkfifo(path.with_name(marker + ".tmp"))
    r = email_login(machine)
    signed = "A 6-digit code was sent to you. It is valid for 10 minutes.\nCode: Signed in as a@example.org."
    if failure is None:
        assert (r.returncode, r.stdout, r.stderr) == (0, signed + "\n", "")
        assert markers(machine) == {"relay-restart": b"1", "relay2-restart": b"1"}
        assert not path.is_symlink()
    else:
        reason = failure.format(path=path)
        assert (r.returncode, r.stdout, r.stderr) == (
            1, f"{signed} The agent was not asked to restart its relay links: {reason}.\n", "")
        assert (machine.lorquin_data / other).read_bytes() == b"1"
    assert read_account(machine)["session"] == "new-tok"
    assert victim.read_text() == "untouched"


@pytest.mark.parametrize("answer,message", [
    (signed_in_answer(), "Signed in as a@example.org."),
    (signed_in_answer(verified=False), "Signed in as a@example.org." + HINT),
    (signed_in_answer(verified="true"), "Signed in as a@example.org." + HINT),
    (signed_in_answer(email=None, verified=None, account=None), "Signed in as your account." + HINT),
])
def test_sign_in_messages(machine, service, answer, message):
    service.answer({"/v2/account/email/start": {"json": {}},
                    "/v2/account/email/verify": {"json": answer}})
    r = email_login(machine, code="")
    assert r.returncode == 0
    assert r.stdout.endswith("Code: " + message + "\n")
    assert r.stdout.startswith("A 6-digit code was sent to you.")
    stored = read_account(machine)
    assert [stored[k] for k in ("account", "email", "verified")] == \
        [answer.get(k) for k in ("account", "email", "verified")]
    assert json.loads(service.requests("/v2/account/email/verify")[0]["body"])["code"] == ""


@pytest.mark.parametrize("old,logout", [("old-tok", True), ("new-tok", False)])
def test_sign_in_over_a_session_ends_the_old_one(machine, service, old, logout):
    write_account(machine, {"session": old, "first_run": 7, "x": True})
    service.answer({"/v2/account/email/start": {"json": {}},
                    "/v2/account/email/verify": {"json": signed_in_answer()},
                    "/v2/account/logout": {"json": {}}})
    r = email_login(machine)
    assert r.returncode == 0
    verify = service.requests("/v2/account/email/verify")[0]
    assert json.loads(verify["body"])["link"] is True
    assert header(verify, "Authorization") == f"Bearer {old}"
    ends = service.requests("/v2/account/logout")
    if logout:
        assert len(ends) == 1 and ends[0]["body"] == "{}"
        assert header(ends[0], "Authorization") == "Bearer old-tok"
    else:
        assert ends == []
    assert list(read_account(machine)) == ["session", "first_run", "x", "account", "email", "verified", "url"]
    assert read_account(machine)["first_run"] == 7


def test_answer_without_session_signs_nobody_in(machine, service):
    write_account(machine, {"session": "old-tok"})
    service.answer({"/v2/account/email/start": {"json": {}},
                    "/v2/account/email/verify": {"json": {"session": 5, "email": "a@x"}}})
    r = email_login(machine)
    assert r.returncode == 1
    assert r.stdout.endswith("Code: The relay did not sign you in.\n")
    assert account_path(machine).read_text() == '{"session":"old-tok"}'
    assert markers(machine) == {}
    assert "/v2/account/logout" not in service.paths()


def unwritable_by_directory(machine):
    """A directory in the temporary file's place makes the write fail."""
    (machine.lorquin_config / "account.tmp").mkdir()
    return None


def unwritable_by_mode(machine):
    """A configuration directory the (unprivileged) user cannot write."""
    open_to(machine)
    machine.lorquin_config.chmod(0o500)
    return NOBODY


@pytest.mark.parametrize("unwritable", [unwritable_by_directory, unwritable_by_mode])
@pytest.mark.parametrize("old,logout,ended", [
    # The new session is ended at the service, as a sign-out ends it; the
    # one held before stays.
    ("old-tok", {"json": {}}, ""),
    (None, {"json": {}}, ""),
    ("old-tok", {"status": 503, "json": {"error": "Try later."}},
     " The account service did not end the new session either: Try later."),
    # The same session again: it is the one kept, so it is not ended.
    ("new-tok", None, ""),
])
def test_session_that_cannot_be_saved_fails_the_sign_in(machine, service, unwritable, old, logout, ended):
    stored = {"session": old} if old else {"first_run": 1.5}
    write_account(machine, stored)
    before = account_path(machine).read_text()
    user = unwritable(machine)
    answers = {"/v2/account/email/start": {"json": {}},
               "/v2/account/email/verify": {"json": signed_in_answer()}}
    if logout is not None:
        answers["/v2/account/logout"] = logout
    service.answer(answers)
    r = machine.run("login", "--email", "a@example.org", input="123456\n", user=user)
    machine.lorquin_config.chmod(0o700)
    assert (r.returncode, r.stderr) == (1, "")
    last = r.stdout.splitlines()[-1]
    assert last.startswith("Code: The sign-in failed: the session could not be saved (")
    assert last.endswith(")." + ended)
    assert account_path(machine).read_text() == before
    ends = service.requests("/v2/account/logout")
    if old == "new-tok":
        assert ends == []
    else:
        assert [(q["body"], header(q, "Authorization")) for q in ends] == [('{"all":false}', "Bearer new-tok")]
    assert markers(machine) == {}


@pytest.mark.parametrize("answers,stdout", [
    ({"/v2/account/email/start": {"status": 429, "json": {"error": "Too many codes."}}}, "Too many codes.\n"),
    ({"/v2/account/email/start": {"status": 500, "body": "oops"}}, "HTTP 500\n"),
    ({"/v2/account/email/start": {"body": "not json"}}, "bad answer from the relay\n"),
])
def test_email_start_refused(machine, service, answers, stdout):
    service.answer(answers)
    r = email_login(machine)
    assert (r.returncode, r.stdout, r.stderr) == (1, stdout, "")
    assert service.paths() == ["/v2/account/email/start"]


def test_email_code_refused(machine, service):
    write_account(machine, {"session": "old-tok"})
    service.answer({"/v2/account/email/start": {"json": {"sent": 1}},
                    "/v2/account/email/verify": {"status": 400, "json": {"error": "Wrong code."}}})
    r = email_login(machine)
    assert r.returncode == 1
    assert r.stdout == "A 6-digit code was sent to you. It is valid for 10 minutes.\nCode: Wrong code.\n"
    assert account_path(machine).read_text() == '{"session":"old-tok"}'


# ---- The relay 2.0 binding ---------------------------------------------------------------


@pytest.mark.parametrize("state_url_suffix,bind_answer,verified_file", [
    ("", {"json": {"verified": True}}, b"1"),
    ("//", {"json": {"verified": False}}, b"0"),
    ("", {"json": {"verified": 1}}, None),
    ("", {"status": 500, "json": {"verified": True}}, None),
])
def test_sign_in_binds_the_relay_account(machine, service, state_url_suffix, bind_answer, verified_file):
    tenant = Tenant(machine, service.base + state_url_suffix)
    service.answer({"/v2/account/email/start": {"json": {}},
                    "/v2/account/email/verify": {"json": signed_in_answer(account="acc-7")},
                    "/v2/account/bind": bind_answer})
    r = email_login(machine)
    assert r.returncode == 0 and r.stdout.endswith("Code: Signed in as a@example.org.\n")
    bind, = service.requests("/v2/account/bind")
    assert bind["method"] == "POST" and header(bind, "Authorization") == "Bearer new-tok"
    assert header(bind, "Content-Type") == "application/json"
    tenant.check_signed(bind, "dunor-bind/v2", "acc-7")
    if verified_file is None:
        assert not tenant.verified.exists()
    else:
        assert tenant.verified.read_bytes() == verified_file
        assert tenant.verified.stat().st_mode & 0o777 == 0o600
    assert markers(machine) == {"relay-restart": b"1", "relay2-restart": b"1"}


def test_bind_signs_an_empty_account_when_none_is_given(machine, service):
    tenant = Tenant(machine, service.base)
    service.answer({"/v2/account/email/start": {"json": {}},
                    "/v2/account/email/verify": {"json": signed_in_answer(account=42)},
                    "/v2/account/bind": {"json": {}}})
    assert email_login(machine).returncode == 0
    tenant.check_signed(service.requests("/v2/account/bind")[0], "dunor-bind/v2", "")


def test_no_bind_for_a_relay_account_elsewhere(machine, service, services):
    other = services("other")
    Tenant(machine, other.base)
    service.answer({"/v2/account/email/start": {"json": {}},
                    "/v2/account/email/verify": {"json": signed_in_answer()}})
    assert email_login(machine).returncode == 0
    assert "/v2/account/bind" not in service.paths() and other.paths() == []
    assert markers(machine) == {"relay-restart": b"1", "relay2-restart": b"1"}


# ---- Device-code sign-in ----------------------------------------------------------------------


def device_start(**fields):
    answer = {"device_code": "dev-1", "user_code": "WXYZ-1234", "verify_url": "https://x.example/a",
              "interval": 0, "expires_in": 60}
    answer.update(fields)
    return {"json": {k: v for k, v in answer.items() if v is not None}}


WAITING = ("To sign in this machine, approve the code  WXYZ-1234\n"
           "  - on a signed-in machine:  lorquin login approve WXYZ-1234   "
           "(or Settings → Account → Approve a sign-in)\n"
           "  - or in any browser:       https://x.example/a\n"
           "Waiting (up to 10 minutes; Ctrl+C to stop)…\n")


def test_device_code_sign_in_waits_for_approval(machine, service):
    service.answer({"/v2/account/device/start": device_start(interval=1),
                    "/v2/account/device/poll": [
                        {"status": 428, "json": {"error": "authorization_pending"}},
                        {"status": 428, "body": ""},
                        {"json": signed_in_answer()}]})
    r = machine.run("login")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == WAITING + "Signed in as a@example.org.\n"
    start, *polls = service.requests()
    assert (start["path"], start["body"], header(start, "Authorization")) == \
        ("/v2/account/device/start", "{}", None)
    assert [p["path"] for p in polls] == ["/v2/account/device/poll"] * 3
    for poll in polls:
        assert poll["body"] == json.dumps({"device_code": "dev-1", "label": HOST}, separators=(",", ":"),
                                          ensure_ascii=False)
        assert header(poll, "Authorization") is None
    # An interval below 2 seconds is raised to 2.
    times = [r["time"] for r in [start, *polls]]
    assert all(b - a >= 1.9 for a, b in zip(times, times[1:]))
    assert read_account(machine)["session"] == "new-tok"


def test_device_code_interval_that_is_not_a_whole_number_is_5_seconds(machine, service):
    service.answer({"/v2/account/device/start": device_start(interval=2.5),
                    "/v2/account/device/poll": {"json": signed_in_answer()}})
    assert machine.run("login").returncode == 0
    start, poll = service.requests()
    assert poll["time"] - start["time"] >= 4.9


@pytest.mark.parametrize("poll,stderr", [
    ({"status": 403, "json": {"error": "denied"}}, "denied\n"),
    # Only the status tells a pending code: a text that mentions 428 does not.
    ({"status": 400, "json": {"error": "code 428 is unknown"}}, "code 428 is unknown\n"),
    ({"status": 500, "body": "HTTP 428"}, "HTTP 500\n"),
    ({"body": "<html>"}, "bad answer from the relay\n"),
])
def test_device_code_poll_failures(machine, service, poll, stderr):
    service.answer({"/v2/account/device/start": device_start(),
                    "/v2/account/device/poll": poll})
    r = machine.run("login")
    assert (r.returncode, r.stdout, r.stderr) == (1, WAITING, stderr)
    assert service.paths().count("/v2/account/device/poll") == 1
    assert not account_path(machine).exists()


def test_device_code_expiry(machine, service):
    # No lifetime left: the code expires before the first poll.
    service.answer({"/v2/account/device/start": device_start(expires_in=0)})
    r = machine.run("login")
    assert (r.returncode, r.stdout, r.stderr) == (1, WAITING, "The code expired. Run lorquin login again.\n")
    assert service.paths() == ["/v2/account/device/start"]
    # Pending until the lifetime (3 s, polled every 2 s) runs out.
    service.answer({"/v2/account/device/start": device_start(expires_in=3),
                    "/v2/account/device/poll": {"status": 428, "json": {}}})
    r = machine.run("login")
    assert (r.returncode, r.stderr) == (1, "The code expired. Run lorquin login again.\n")
    assert 1 <= service.paths().count("/v2/account/device/poll") <= 2


@pytest.mark.parametrize("fields", [
    {"device_code": None, "user_code": 5, "verify_url": None, "interval": None, "expires_in": 0},
])
def test_device_code_start_fields_missing(machine, service, fields):
    service.answer({"/v2/account/device/start": device_start(**fields)})
    r = machine.run("login")
    assert r.stdout == ("To sign in this machine, approve the code  \n"
                        "  - on a signed-in machine:  lorquin login approve    "
                        "(or Settings → Account → Approve a sign-in)\n"
                        "  - or in any browser:       \n"
                        "Waiting (up to 10 minutes; Ctrl+C to stop)…\n")
    assert r.returncode == 1


def test_device_code_start_refused(machine, service):
    service.answer({"/v2/account/device/start": {"status": 503, "json": {"error": "Closed for today."}}})
    r = machine.run("login")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "Closed for today.\n")


def test_device_code_start_unreachable(machine, service):
    service.answer({"/v2/account/device/start": {"close": True}})
    r = machine.run("login")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("relay not reachable (")


def test_email_option_without_address_falls_through_to_device_code(machine, service):
    service.answer({"/v2/account/device/start": device_start(expires_in=0)})
    r = machine.run("login", "--email")
    assert r.returncode == 1 and r.stdout == WAITING
    assert service.paths() == ["/v2/account/device/start"]


@pytest.mark.parametrize("flags, provider", [(["--google"], "google"), (["--microsoft"], "microsoft"),
                                             (["--microsoft", "--google"], "google")])
def test_browser_sign_in_asks_for_the_provider_the_flag_names(machine, service, flags, provider):
    service.answer({"/v2/account/providers": {"json": {"providers": [{"name": "other"}, {"name": 5}]}}})
    r = machine.run("login", *flags)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"{provider} sign-in is not offered by this relay\n")
    assert service.paths() == ["/v2/account/providers"] and not account_path(machine).exists()


# ---- Approve, logout, delete ----------------------------------------------------------------


@pytest.mark.parametrize("args,session,answer,want", [
    (["login", "approve", "ABCD", "extra"], "tok", {"json": {"message": "Approved WXYZ."}},
     (0, "Approved WXYZ.\n", '{"user_code":"ABCD"}')),
    (["login", "--name", "x", "approve", "AB"], "tok", {"json": {"message": 5}}, (0, "Approved.\n", '{"user_code":"AB"}')),
    (["login", "approve", "AB"], "tok", {"status": 404, "json": {"error": "No such code."}},
     (1, "No such code.\n", '{"user_code":"AB"}')),
    (["login", "approve", "AB"], None, None, (1, "Sign in on this machine first.\n", None)),
    (["login", "approve", "AB"], "", None, (1, "Sign in on this machine first.\n", None)),
])
def test_approve(machine, service, args, session, answer, want):
    if session is not None:
        write_account(machine, {"session": session})
    if answer is not None:
        service.answer({"/v2/account/device/approve": answer})
    r = machine.run(*args)
    code, stdout, body = want
    assert (r.returncode, r.stdout, r.stderr) == (code, stdout, "")
    requests = service.requests()
    if body is None:
        assert requests == []
    else:
        assert [(q["path"], q["body"], header(q, "Authorization")) for q in requests] == \
            [("/v2/account/device/approve", body, "Bearer tok")]


def test_approve_without_code_is_a_usage_error(machine, service):
    write_account(machine, {"session": "tok"})
    r = machine.run("login", "approve")
    assert (r.returncode, r.stdout, r.stderr) == (2, "", "usage: lorquin login approve <CODE>\n")
    assert service.paths() == []


# "url": the service the session came from, filled in with the test's own
# (issued_by).
SIGNED_IN = {"first_run": 1.5, "account": "a", "email": "e", "verified": True, "session": "tok",
             "url": None, "other": None}


def issued_by(service, stored=SIGNED_IN):
    return {**stored, "url": service.base}


@pytest.mark.parametrize("args,stored,answer,want_body,stdout,code", [
    (["logout"], None, None, None, "Signed out on this machine.\n", 0),
    (["logout", "--all"], {"session": ""}, None, None, "Signed out everywhere.\n", 0),
    (["logout"], SIGNED_IN, {"json": {}}, '{"all":false}', "Signed out on this machine.\n", 0),
    (["logout", "--all"], SIGNED_IN, {"json": {}}, '{"all":true}', "Signed out everywhere.\n", 0),
    # The service refused or was not there: said so, and the session is
    # still gone from this machine.
    (["logout"], SIGNED_IN, {"status": 500, "json": {"error": "database down"}}, '{"all":false}',
     "Signed out on this machine, but the account service did not end the session: database down\n", 1),
    (["logout", "--all"], SIGNED_IN, {"close": True}, '{"all":true}',
     "Signed out on this machine, but the account service did not end the session: relay not reachable (", 1),
])
def test_logout(machine, service, args, stored, answer, want_body, stdout, code):
    if stored is not None:
        write_account(machine, issued_by(service) if stored is SIGNED_IN else stored)
    if answer is not None:
        service.answer({"/v2/account/logout": answer})
    r = machine.run(*args)
    assert (r.returncode, r.stderr) == (code, "")
    assert r.stdout.startswith(stdout)
    requests = service.requests()
    if want_body is None:
        assert requests == []
    else:
        assert [(q["path"], q["body"], header(q, "Authorization")) for q in requests] == \
            [("/v2/account/logout", want_body, "Bearer tok")]
    remaining = stored_pairs(machine)
    if stored is SIGNED_IN:
        # The last key moves into each removed key's place.
        assert remaining == [["first_run", 1.5], ["url", service.base], ["other", None]]
    else:
        assert remaining == []
    assert account_path(machine).stat().st_mode & 0o777 == 0o600


def test_account_file_is_made_private(machine, service):
    write_account(machine, {"first_run": 1.0, "session": "tok"})
    account_path(machine).chmod(0o644)
    leftover = machine.lorquin_config / "account.tmp"
    leftover.write_text("junk")
    leftover.chmod(0o666)
    service.answer({"/v2/account/logout": {"json": {}}})
    assert machine.run("logout").returncode == 0
    assert account_path(machine).stat().st_mode & 0o777 == 0o600
    assert not leftover.exists()
    assert account_path(machine).read_text() == '{"first_run":1.0}'


def test_account_delete(machine, service):
    r = machine.run("account", "delete")
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == ("This deletes your sign-in account (email, sign-in methods, sessions); your machines "
                        "and relay account stay.\nRun: lorquin account delete --yes\n")
    r = machine.run("account", "delete", "--yes")
    assert (r.returncode, r.stdout) == (1, "Not signed in.\n")
    assert service.paths() == []

    write_account(machine, issued_by(service))
    service.answer({"/v2/account/delete": {"status": 409, "json": {"error": "Try again later."}}})
    r = machine.run("account", "delete", "--yes")
    assert (r.returncode, r.stdout) == (1, "Try again later.\n")
    assert read_account(machine) == issued_by(service)

    service.answer({"/v2/account/delete": {"json": {"ok": True}}})
    Tenant(machine, service.base)
    r = machine.run("account", "delete", "--yes")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("Your account was deleted: email, sign-in methods and sessions. Your machines and "
                        "their relay account are unchanged.\n")
    assert list(read_account(machine)) == ["first_run", "url", "other"]
    assert (machine.lorquin_config / "relay2-identity.json").exists()
    deletes = service.requests("/v2/account/delete")
    assert [(q["method"], q["body"], header(q, "Authorization")) for q in deletes] == \
        [("POST", "{}", "Bearer tok")] * 2


# ---- What the service says reaches the terminal without control characters -------------------

# A title change (OSC ... BEL), a screen clear (ESC [2J), CSI as one C1
# character and DEL: each control becomes U+FFFD, the rest stays.
EVIL = "\x1b]0;owned\x07x\x1b[2J\u009b1m\x7f"
SAFE = "\ufffd]0;owned\ufffdx\ufffd[2J\ufffd1m\ufffd"
SENT = "A 6-digit code was sent to you. It is valid for 10 minutes.\n"
EXPIRED = "The code expired. Run lorquin login again.\n"


def waiting_lines(user_code="WXYZ-1234", url="https://x.example/a"):
    return (f"To sign in this machine, approve the code  {user_code}\n"
            f"  - on a signed-in machine:  lorquin login approve {user_code}   "
            "(or Settings → Account → Approve a sign-in)\n"
            f"  - or in any browser:       {url}\n"
            "Waiting (up to 10 minutes; Ctrl+C to stop)…\n")


EMAIL = ["login", "--email", "a@example.org"]
REFUSED = {"status": 409, "json": {"error": EVIL}}
ME = {"json": {"email": EVIL, "verified": True, "logins": [{"provider": EVIL}, {"provider": "google"}]}}

# (printed field, signed in, command, answers, (status, stdout, stderr))
TERMINAL_CASES = [
    ("user_code", False, ["login"], {"/v2/account/device/start": device_start(user_code=EVIL, expires_in=0)},
     (1, waiting_lines(user_code=SAFE), EXPIRED)),
    ("verify_url", False, ["login"], {"/v2/account/device/start": device_start(verify_url=EVIL, expires_in=0)},
     (1, waiting_lines(url=SAFE), EXPIRED)),
    ("device start error", False, ["login"], {"/v2/account/device/start": REFUSED}, (1, "", SAFE + "\n")),
    ("device poll error", False, ["login"],
     {"/v2/account/device/start": device_start(), "/v2/account/device/poll": REFUSED},
     (1, waiting_lines(), SAFE + "\n")),
    ("device sign-in e-mail", False, ["login"],
     {"/v2/account/device/start": device_start(), "/v2/account/device/poll": {"json": signed_in_answer(email=EVIL)}},
     (0, waiting_lines() + f"Signed in as {SAFE}.\n", "")),
    ("e-mail start error", False, EMAIL, {"/v2/account/email/start": REFUSED}, (1, SAFE + "\n", "")),
    ("e-mail sent to, code error", False, EMAIL,
     {"/v2/account/email/start": {"json": {"sent": EVIL}}, "/v2/account/email/verify": REFUSED},
     (1, f"A 6-digit code was sent to {SAFE}. It is valid for 10 minutes.\nCode: {SAFE}\n", "")),
    ("e-mail sign-in e-mail", False, EMAIL,
     {"/v2/account/email/start": {"json": {}}, "/v2/account/email/verify": {"json": signed_in_answer(email=EVIL)}},
     (0, SENT + f"Code: Signed in as {SAFE}.\n", "")),
    ("browser sign-in error", False, ["login", "--google"], {"/v2/account/providers": REFUSED}, (1, "", SAFE + "\n")),
    ("approve message", True, ["login", "approve", "AB"], {"/v2/account/device/approve": {"json": {"message": EVIL}}},
     (0, SAFE + "\n", "")),
    ("approve error", True, ["login", "approve", "AB"], {"/v2/account/device/approve": REFUSED}, (1, SAFE + "\n", "")),
    ("logout error", True, ["logout"], {"/v2/account/logout": REFUSED},
     (1, f"Signed out on this machine, but the account service did not end the session: {SAFE}\n", "")),
    ("delete error", True, ["account", "delete", "--yes"], {"/v2/account/delete": REFUSED}, (1, SAFE + "\n", "")),
    ("e-mail and sign-in methods", True, ["account"], {"/v2/account/me": ME},
     (0, f"Signed in   {SAFE}  (confirmed)\nSign-in     {SAFE}, google\nEmail       confirmed\n", "")),
    ("offline", True, ["account"], {"/v2/account/me": {"status": 503, "json": {"error": EVIL}}},
     (0, "Signed in   (no email)  (not confirmed: lorquin login --email <address>)\n"
         f"            (account service not reachable: {SAFE})\n"
         "Email       not confirmed yet: the relay links pause in 14 days unless someone signs in (lorquin login).\n",
      "")),
]


@pytest.mark.parametrize("signed_in,args,answers,want", [case[1:] for case in TERMINAL_CASES],
                         ids=[case[0] for case in TERMINAL_CASES])
def test_texts_of_the_service_reach_the_terminal_without_controls(machine, service, signed_in, args, answers, want):
    write_account(machine, {"first_run": time.time(), **({"session": "tok"} if signed_in else {})})
    service.answer(answers)
    r = machine.run(*args, input="123456\n")
    assert (r.returncode, r.stdout, r.stderr) == want


def is_control(c):
    return ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f


@pytest.mark.parametrize("me", [
    {"json": {"account": EVIL, "email": EVIL, "verified": EVIL, "logins": [{"provider": EVIL}],
              "devices": [{"label": EVIL}], "sessions": {EVIL: EVIL}}},
    {"status": 503, "json": {"error": EVIL}},
])
def test_account_json_escapes_every_control(machine, service, me):
    write_account(machine, {"first_run": time.time(), "session": "tok", "email": EVIL})
    service.answer({"/v2/account/me": me,
                    "/v2/account/providers": {"json": {"providers": [{"name": EVIL, "label": EVIL}]}}})
    status, text = report(machine)
    assert not any(is_control(c) for c in text.replace("\n", ""))
    # Escaped, not changed: the values read back as the service sent them.
    if "status" in me:
        assert (status["offline"], status["email"]) == (EVIL, EVIL)
    else:
        assert [status[k] for k in ("account", "email", "verified", "logins", "devices", "sessions")] == \
            [me["json"][k] for k in ("account", "email", "verified", "logins", "devices", "sessions")]
    assert status["providers"] == [{"name": EVIL, "label": EVIL}]


# ---- Redirects of the account service ----------------------------------------------------------


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirect_takes_no_body_or_token_elsewhere(machine, service, services, status):
    other = services("other")  # another port: another origin
    other.answer({"/elsewhere": {"json": {"message": "From elsewhere."}}})
    write_account(machine, {"session": "tok"})
    service.answer({"/v2/account/device/approve": {"status": status, "body": "",
                                                   "headers": {"Location": other.base + "/elsewhere"}}})
    r = machine.run("login", "approve", "SECRET-CODE")
    [approve] = service.requests()
    assert header(approve, "Authorization") == "Bearer tok" and "SECRET-CODE" in approve["body"]
    if status in (307, 308):
        # The request would go on with its body: refused.
        assert (r.returncode, r.stdout) == (1, "relay not reachable (Cross-Origin Redirect)\n")
        assert other.requests() == []
    else:
        assert (r.returncode, r.stdout) == (0, "From elsewhere.\n")
        [request] = other.requests()
        assert (request["method"], request["path"], request["body"]) == ("GET", "/elsewhere", "")
        assert header(request, "Authorization") is None and header(request, "Content-Type") is None
    # A GET goes on even after 307, without the token.
    service.answer({"/v2/account/me": {"status": status, "body": "", "headers": {"Location": other.base + "/me"}}})
    other.answer({"/me": {"json": {"email": "e@x"}}})
    report(machine)
    [me] = other.requests("/me")
    assert me["method"] == "GET" and header(me, "Authorization") is None


# Where a redirect may lead: the rule of an address given directly (https,
# or plain http to 127.0.0.1 or localhost). "other" and "service" name the
# fake that answered the request that followed; any other text is the
# failure that ended the request there.
@pytest.mark.parametrize("location, outcome", [
    ("http://127.0.0.1:{port}/elsewhere", "other"),
    ("http://localhost:{port}/elsewhere", "other"),
    ("HTTP://127.0.0.1:{port}/elsewhere", "other"),
    ("//127.0.0.1:{port}/elsewhere", "other"),
    ("/elsewhere", "service"),
    ("elsewhere", "service"),
    # Names that reach this machine only by a trick of the resolver, or no machine.
    ("http://0.0.0.0:{port}/elsewhere", "Insecure Redirect"),
    ("http://127.1:{port}/elsewhere", "Insecure Redirect"),
    ("http://2130706433:{port}/elsewhere", "Insecure Redirect"),
    ("http://127.0.0.2:{port}/elsewhere", "Insecure Redirect"),
    ("http://[::ffff:127.0.0.1]:{port}/elsewhere", "Insecure Redirect"),
    ("http://no..such.invalid/elsewhere", "Insecure Redirect"),
    ("//no..such.invalid/elsewhere", "Insecure Redirect"),
    ("http://user@127.0.0.1:{port}/elsewhere", "Bad URL"),
    ("http://%31%32%37.0.0.1:{port}/elsewhere", "Bad URL"),
    ("/\\127.0.0.1:{port}/elsewhere", "Bad URL"),
    ("mailto:someone@example.org", "Unknown Scheme"),
    ("javascript:alert(1)", "Unknown Scheme"),
    ("file:/etc/passwd", "Unknown Scheme"),
    ("FTP://127.0.0.1:{port}/elsewhere", "Unknown Scheme"),
])
def test_a_redirect_is_held_to_the_address_rule(machine, service, services, location, outcome):
    other = services("other")
    other.answer({"/elsewhere": {"json": {"message": "From elsewhere."}}})
    write_account(machine, {"session": "tok"})
    target = location.format(port=other.base.rsplit(":", 1)[1])
    service.answer({"/v2/account/device/approve": {"status": 302, "body": "", "headers": {"Location": target}},
                    "/elsewhere": {"json": {"message": "From the service."}},
                    "/v2/account/device/elsewhere": {"json": {"message": "From the service."}}})
    r = machine.run("login", "approve", "CODE")
    if outcome == "other":
        assert (r.returncode, r.stdout) == (0, "From elsewhere.\n")
    elif outcome == "service":
        assert (r.returncode, r.stdout) == (0, "From the service.\n")
        assert other.requests() == []
    else:
        assert (r.returncode, r.stdout) == (1, f"relay not reachable ({outcome})\n")
        assert other.requests() == []
        assert service.paths() == ["/v2/account/device/approve"]


# RFC 9110 section 15.2: interim answers come before the real one; a 3xx
# without a Location is no answer.
@pytest.mark.parametrize("answer, want", [
    ({"interim": [100], "json": {"message": "Approved."}}, (0, "Approved.\n")),
    ({"interim": [103], "json": {"message": "Approved."}}, (0, "Approved.\n")),
    ({"interim": [100, 102, 103], "json": {"message": "Approved."}}, (0, "Approved.\n")),
    ({"interim": [100], "status": 404, "json": {"error": "No such code."}}, (1, "No such code.\n")),
    ({"status": 302, "json": {"message": "Approved."}}, (1, "bad answer from the relay\n")),
])
def test_interim_answers_are_read_past_and_a_redirect_needs_a_location(machine, service, answer, want):
    write_account(machine, {"session": "tok"})
    service.answer({"/v2/account/device/approve": answer})
    r = machine.run("login", "approve", "CODE")
    assert (r.returncode, r.stdout, r.stderr) == (*want, "")
    assert service.paths() == ["/v2/account/device/approve"]


# ---- What this machine could not store is said, and the exit status agrees -------------------

@pytest.mark.parametrize("unwritable", [unwritable_by_directory, unwritable_by_mode])
def test_account_delete_that_cannot_forget_the_session_says_so(machine, service, unwritable):
    write_account(machine, issued_by(service))
    before = account_path(machine).read_text()
    service.answer({"/v2/account/delete": {"json": {"ok": True}}})
    user = unwritable(machine)
    try:
        r = machine.run("account", "delete", "--yes", user=user)
    finally:
        machine.lorquin_config.chmod(0o700)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout.startswith("Your account was deleted, but this machine could not forget its sign-in: "
                               f"{machine.lorquin_config}/account."), r.stdout
    assert account_path(machine).read_text() == before
    assert [q["path"] for q in service.requests()] == ["/v2/account/delete"]


ME_ANSWER = {"json": {"account": "acc0", "email": "a@example.org", "verified": False, "logins": [], "devices": [],
                      "sessions": 1}}


SIGNED_IN_LINE = "Signed in   a@example.org  (not confirmed: lorquin login --email <address>)\n"
NOT_SIGNED_IN_LINE = "Not signed in (lorquin login).\n"


@pytest.mark.parametrize("stored, answers, tenant, what, first_line", [
    ({}, {}, False, "the start of the grace period could not be saved", NOT_SIGNED_IN_LINE),
    ({"first_run": 1.5, "session": "tok"}, {"/v2/account/me": ME_ANSWER}, False,
     "the account's details could not be saved", SIGNED_IN_LINE),
    ({"first_run": 1.5, "session": "tok"}, {"/v2/account/me": {"status": 401, "json": {"error": "Not signed in"}}},
     False, "the session the account service ended could not be forgotten here", NOT_SIGNED_IN_LINE),
    ({"first_run": 1.5}, {"/v2/account/tenant_status": {"json": {"verified": True}}}, True,
     "the relay account's verified flag could not be saved", NOT_SIGNED_IN_LINE),
], ids=["first-run", "details", "ended-session", "relay2-verified"])
def test_account_report_says_what_it_could_not_save(machine, service, stored, answers, tenant, what, first_line):
    """The report asks, shows and stores; what it could not store (the
    directory is read-only to the user) is said by name, and the status is 1."""
    write_account(machine, stored)
    if tenant:
        Tenant(machine, service.base)
    service.answer({"/v2/account/providers": {"json": {"providers": []}}, **answers})
    before = {p.name: p.read_bytes() for p in machine.lorquin_config.iterdir()}
    open_to(machine)
    machine.lorquin_config.chmod(0o500)
    try:
        shown = machine.run("account", user=NOBODY)
        as_json = machine.run("account", "--json", user=NOBODY)
    finally:
        machine.lorquin_config.chmod(0o700)
    assert {p.name: p.read_bytes() for p in machine.lorquin_config.iterdir()} == before
    assert (shown.returncode, as_json.returncode) == (1, 1)
    report = json.loads(as_json.stdout)
    assert list(report)[-1] == "not_saved"
    assert report["not_saved"].startswith(what + " (" + str(machine.lorquin_config) + "/"), report["not_saved"]
    assert report["not_saved"].endswith("Permission denied (os error 13))")
    assert shown.stderr == f"Not saved on this machine: {report['not_saved']}\n"
    assert shown.stdout.startswith(first_line), shown.stdout


def test_sign_in_whose_verified_flag_cannot_be_stored_says_so(machine, service):
    tenant = Tenant(machine, service.base)
    (machine.lorquin_config / "relay2-verified.tmp").mkdir()
    service.answer({"/v2/account/email/start": {"json": {}},
                    "/v2/account/email/verify": {"json": signed_in_answer()},
                    "/v2/account/bind": {"json": {"verified": True}}})
    r = email_login(machine)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout.endswith(
        "Code: Signed in as a@example.org. But the relay account's verified flag could not be saved "
        f"({machine.lorquin_config}/relay2-verified.tmp: not a regular file).\n"), r.stdout
    assert read_account(machine)["session"] == "new-tok"
    assert not tenant.verified.exists()


# ---- A relay 2.0 state that cannot be read -----------------------------------------------------

NEW_SESSION = {"session": "new-tok", "account": "acc1", "email": "a@example.org", "verified": True}
# Every account command, each with the answers that would let it go on.
UNREADABLE_STATE_COMMANDS = [
    (["account"], None),
    (["account", "--json"], None),
    (["logout"], None),
    (["logout", "--all"], None),
    (["login", "--email", "a@example.org"], "123456\n"),
    (["login", "approve", "WXYZ-1234"], None),
    (["login"], None),
    (["account", "delete", "--yes"], None),
]
EVERY_ANSWER = {
    "/v2/account/me": {"json": {"account": "acc1", "email": "a@example.org", "verified": True, "logins": [],
                                "devices": [], "sessions": 1}},
    "/v2/account/providers": {"json": {"providers": []}},
    "/v2/account/logout": {"json": {}},
    "/v2/account/delete": {"json": {"ok": True}},
    "/v2/account/device/approve": {"json": {"message": "Approved."}},
    "/v2/account/device/start": {"json": {"device_code": "d", "user_code": "WXYZ-1234",
                                          "verify_url": "https://x.example/a", "interval": 2,
                                          "expires_in": 0}},
    "/v2/account/email/start": {"json": {}},
    "/v2/account/email/verify": {"json": NEW_SESSION},
    "/v2/account/bind": {"json": {"verified": True}},
    "/v2/account/tenant_status": {"json": {"verified": True}},
}
LOCK_REFUSED = "{}: this lock belongs to another user (a run as root may have left it); remove it, then try again\n"
LOCK_GIVEN_UP = ("Waiting for {0}: another command holds it (Ctrl+C to stop)…\n"
                 "{0}: another command still holds this lock after 4 s (stopped, or hung?); gave up waiting\n")


# The machine's relay 2.0 state names the account service (its relay); when
# that state cannot be read (a lock a root run left, private or open to all,
# or one this user's stopped command holds until the wait is given up), no
# other service stands in for it: the command says why, asks nothing of
# anyone, its session stays unsent, and it waits for the lock once.
@pytest.mark.parametrize("lock", ["another-users-0600", "another-users-0644", "held-until-given-up"])
@pytest.mark.parametrize("args, typed", UNREADABLE_STATE_COMMANDS,
                         ids=[" ".join(args) for args, _ in UNREADABLE_STATE_COMMANDS])
def test_a_relay_state_that_cannot_be_read_sends_nothing_anywhere(services, args, typed, lock):
    with machine_open_to_all() as machine:
        service = services()
        service.answer(EVERY_ANSWER)
        write_account(machine, {"first_run": time.time(), "session": "tok", "account": "acc1"})
        Tenant(machine, service.base)
        before = {p.name: p.read_bytes() for p in machine.lorquin_config.iterdir()}
        path = machine.lorquin_config / "relay2.lock"
        if lock == "held-until-given-up":
            fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                r = machine.run(*args, input=typed, program="lorquin-short-lock-waits")
            finally:
                os.close(fd)
            said = LOCK_GIVEN_UP.format(path)
        else:
            open_to(machine)
            path.touch()
            os.chown(path, 0, 0)
            path.chmod(0o600 if lock.endswith("0600") else 0o644)
            r = machine.run(*args, input=typed, user=NOBODY)
            said = LOCK_REFUSED.format(path)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", said)
        assert service.requests() == []
        assert {p.name: p.read_bytes() for p in machine.lorquin_config.iterdir() if p.name != "relay2.lock"} == before


# ---- A session goes only to the service that issued it ------------------------------------------

ISSUED_TOKEN = "tok-issued"
SESSION_ELSEWHERE = ("This machine's session was issued by {0}, and this command would send it to {1}: a session "
                     "goes only to the service that issued it, so nothing was sent (to end it there: "
                     "LORQUIN_ACCOUNT_URL={0} lorquin logout).\n")
# Every command that sends the session, with what it reads from its input,
# and whether it sends the session where its service is the one that issued
# it (a browser sign-in whose provider is not offered stops before).
SESSION_COMMANDS = [
    (["account"], None, True),
    (["account", "--json"], None, True),
    (["account", "delete", "--yes"], None, True),
    (["logout"], None, True),
    (["logout", "--all"], None, True),
    (["login", "approve", "WXYZ-1234"], None, True),
    (["login", "--email", "a@example.org"], "123456\n", True),
    (["login"], None, True),
    (["login", "--google"], None, False),
]
# Answers that let every one of them go on to send it: the device code is
# approved at the first poll.
SESSION_ANSWERS = {**EVERY_ANSWER,
                   "/v2/account/device/start": {"json": {"device_code": "d", "user_code": "WXYZ-1234",
                                                         "verify_url": "https://x.example/a", "interval": 2,
                                                         "expires_in": 600}},
                   "/v2/account/device/poll": {"json": NEW_SESSION},
                   "/v2/health": {"json": {"ok": True}}}


@pytest.fixture(scope="module")
def issuer_and_other(tmp_path_factory):
    """Two account services: the one that issued this machine's session, and
    another; each records what it receives."""
    top = tmp_path_factory.mktemp("two-services")
    both = (Service(top / "issuer"), Service(top / "other"))
    for service in both:
        service.answer(SESSION_ANSWERS)
    yield both
    for service in both:
        service.stop()


@pytest.fixture
def two_services(issuer_and_other):
    for service in issuer_and_other:
        (service.dir / "requests.jsonl").unlink(missing_ok=True)
    return issuer_and_other


def damaged_identity(machine, kind, url):
    """relay2-identity.json that is no record (empty, cut short, {}, wrongly
    typed members, a link to nothing): the machine then has no relay 2.0
    state, and the built-in address is its service."""
    path = machine.lorquin_config / "relay2-identity.json"
    if kind == "truncated":
        Tenant(machine, url)
        text = path.read_text()
        path.write_text(text[:len(text) // 2])
    elif kind == "dangling-link":
        machine.lorquin_config.mkdir(parents=True, exist_ok=True)
        os.symlink(machine.lorquin_config / "gone.json", path)
    else:
        machine.lorquin_config.mkdir(parents=True, exist_ok=True)
        path.write_text({"empty": "", "empty-object": "{}",
                         "wrong-types": json.dumps({"version": "2", "url": 7, "tenant": False, "device": None,
                                                    "ed": [], "x": {}, "epochs": [], "fork": 1})}[kind])


def name_the_service(machine, where, url):
    """Makes `url` the account service this machine's state names now; the
    environment of the run."""
    if where in ("empty", "truncated", "empty-object", "wrong-types", "dangling-link"):
        damaged_identity(machine, where, url)
        return {}
    if where == "record":
        Tenant(machine, url)
        return {}
    assert where == "variable"
    return {"LORQUIN_ACCOUNT_URL": url}


def everything_in(*tops):
    """Each path under `tops` with what it is: a link's target, a file's
    bytes and mode, a folder."""
    found = {}
    for top in tops:
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    found[path] = ("link", os.readlink(path))
                elif stat.S_ISDIR(st.st_mode):
                    found[path] = ("folder",)
                else:
                    found[path] = ("file", pathlib.Path(path).read_bytes(), stat.S_IMODE(st.st_mode))
    return found


def carrying_the_session(service):
    return [r for r in service.requests() if header(r, "Authorization") == f"Bearer {ISSUED_TOKEN}"]


def sign_in_at(machine, issuer):
    write_account(machine, {"first_run": time.time(), "session": ISSUED_TOKEN, "account": "acc1",
                            "email": "a@example.org", "verified": True, "url": issuer.base})


STATES_ELSEWHERE = ["empty", "truncated", "empty-object", "wrong-types", "dangling-link", "record", "variable"]


# The state names another service than the one that issued the session: the
# default that stands in for a relay 2.0 record that is none (the test build
# makes the other service that default), a record naming another relay, or
# the variable. Every command fails at once with the sentence naming both,
# asks nothing of either service and changes no file.
@pytest.mark.parametrize("where", STATES_ELSEWHERE)
@pytest.mark.parametrize("args, typed, sends", SESSION_COMMANDS, ids=[" ".join(a) for a, _, _ in SESSION_COMMANDS])
def test_a_session_is_sent_to_no_service_but_the_one_that_issued_it(machine, two_services, args, typed, sends,
                                                                     where):
    issuer, other = two_services
    machine.stub("xdg-open")
    sign_in_at(machine, issuer)
    env = {"LORQUIN_TEST_DEFAULT_RELAY2_URL": other.base, **name_the_service(machine, where, other.base)}
    before = everything_in(machine.config, machine.data)
    r = machine.run(*args, input=typed, env=env, program="lorquin-local-default")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", SESSION_ELSEWHERE.format(issuer.base, other.base))
    assert (issuer.requests(), other.requests()) == ([], [])
    assert everything_in(machine.config, machine.data) == before
    assert machine.calls("xdg-open") == []


# Where the state names the service that issued the session (the record, or
# the variable over a record that is none, as the sentence above advises),
# the same commands send it there, and only there.
@pytest.mark.parametrize("where", ["record", "variable-over-empty"])
@pytest.mark.parametrize("args, typed, sends", SESSION_COMMANDS, ids=[" ".join(a) for a, _, _ in SESSION_COMMANDS])
def test_a_session_goes_to_the_service_that_issued_it(machine, two_services, args, typed, sends, where):
    issuer, other = two_services
    machine.stub("xdg-open")
    sign_in_at(machine, issuer)
    env = {"LORQUIN_TEST_DEFAULT_RELAY2_URL": other.base}
    if where == "record":
        Tenant(machine, issuer.base)
    else:
        damaged_identity(machine, "empty", issuer.base)
        env["LORQUIN_ACCOUNT_URL"] = issuer.base
    r = machine.run(*args, input=typed, env=env, program="lorquin-local-default")
    assert "This machine's session was issued by" not in r.stdout + r.stderr, r
    assert issuer.requests() != [] and other.requests() == [], r
    assert bool(carrying_the_session(issuer)) == sends, issuer.requests()


def relay11_identity(machine, url):
    """A complete relay 1.1 identity, as a machine that can move to relay 2.0 keeps it."""
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    path = machine.lorquin_config / "relay-identity.json"
    path.write_text(json.dumps({"account": "a" * 16, "k": membership.b64url_encode(os.urandom(32)),
                                "sk": membership.b64url_encode(os.urandom(32)), "url": url,
                                "device": "0123456789abcdef"}))
    path.chmod(0o600)


# The relay 2.0 service is the account service: a new relay 2.0 account
# (create, and the move of a relay 1.1 account) registers with the session
# only at the service that issued it. Elsewhere (the default, where the
# record is none; a relay the command names) the command fails with the
# sentence before anything carries the session, and makes no membership.
@pytest.mark.parametrize("words, where", [
    *[(["create", "--invite", "inv"], kind) for kind in ("none", "empty", "truncated", "empty-object", "wrong-types",
                                                        "dangling-link")],
    (["create", "--invite", "inv", "--url", "{other}"], "none"),
    (["upgrade", "--invite", "inv", "--url", "{other}"], "relay-1.1"),
], ids=["create-default", "create-default-empty", "create-default-truncated", "create-default-empty-object",
        "create-default-wrong-types", "create-default-dangling-link", "create-url", "upgrade-url"])
def test_a_new_relay_account_registers_with_the_session_only_where_it_was_issued(machine, two_services, words,
                                                                                  where):
    issuer, other = two_services
    sign_in_at(machine, issuer)
    if where == "relay-1.1":
        relay11_identity(machine, other.base)
    elif where != "none":
        damaged_identity(machine, where, other.base)
    args = [word.format(other=other.base) for word in words]
    session = account_path(machine).read_bytes()
    r = machine.run(*args, env={"LORQUIN_TEST_DEFAULT_RELAY2_URL": other.base}, program="lorquin-local-default")
    assert r.returncode == 1 and SESSION_ELSEWHERE.format(issuer.base, other.base) in r.stdout + r.stderr, r
    assert issuer.requests() == [] and carrying_the_session(other) == [], other.requests()
    assert account_path(machine).read_bytes() == session
    # No membership was made (what is no record, a failed create clears).
    identity = machine.lorquin_config / "relay2-identity.json"
    assert not identity.exists() or where != "none", identity.read_text()


# A session whose file records no service (a file this program's sign-in
# did not write: each writes "url") goes where it always went: to the
# service the state names.
def test_a_session_that_records_no_service_goes_where_the_state_names(machine, two_services):
    issuer, other = two_services
    write_account(machine, {"first_run": time.time(), "session": ISSUED_TOKEN})
    r = machine.run("logout", env={"LORQUIN_TEST_DEFAULT_RELAY2_URL": other.base}, program="lorquin-local-default")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Signed out on this machine.\n", "")
    assert issuer.requests() == [] and [r["path"] for r in carrying_the_session(other)] == ["/v2/account/logout"]
    assert "session" not in read_account(machine)


# A service recorded in a form no sign-in writes is no service to send to.
@pytest.mark.parametrize("url", [None, ["http://127.0.0.1:1"]], ids=["null", "list"])
@pytest.mark.parametrize("args, typed, sends", SESSION_COMMANDS, ids=[" ".join(a) for a, _, _ in SESSION_COMMANDS])
def test_a_session_whose_service_is_not_text_goes_nowhere(machine, two_services, args, typed, sends, url):
    issuer, other = two_services
    machine.stub("xdg-open")
    write_account(machine, {"first_run": time.time(), "session": ISSUED_TOKEN, "url": url})
    before = everything_in(machine.config, machine.data)
    r = machine.run(*args, input=typed, env={"LORQUIN_TEST_DEFAULT_RELAY2_URL": other.base},
                    program="lorquin-local-default")
    said = (f"This machine's session does not say in text which account service issued it (\"url\" in "
            f"{account_path(machine)}), so it goes to none: nothing was sent.\n")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", said)
    assert (issuer.requests(), other.requests()) == ([], [])
    assert everything_in(machine.config, machine.data) == before
