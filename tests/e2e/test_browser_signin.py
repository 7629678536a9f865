"""lorquin login --google: the browser sign-in through an outside identity
provider, with headless chromium as the user's browser, a fake provider and
the fake account service, all on loopback."""
import base64
import hashlib
import json
import os
import pathlib
import signal
import socket
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import start_fake  # noqa: E402

HOST = socket.gethostname()
OPENING = "Opening your browser to sign in. If it does not open, visit:"


class Fake:
    def __init__(self, script, directory):
        self.dir = directory
        self.proc, self.base = start_fake(script, directory)

    def requests(self, path=None):
        log = self.dir / "requests.jsonl"
        seen = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
        return [r for r in seen if path is None or r["path"] == path]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def world(machine, tmp_path):
    """The account service offering "google" at the fake provider, and
    chromium behind xdg-open; every browser is ended afterwards."""
    service = Fake("account.py", tmp_path / "service")
    idp = Fake("idp.py", tmp_path / "idp")
    (service.dir / "answers.json").write_text(json.dumps({
        "/v2/account/providers": {"json": {"providers": [
            {"name": "microsoft", "auth_url": "https://elsewhere.invalid/a"},
            {"name": "google", "auth_url": idp.base + "/authorize?hd=x", "client_id": "client 1",
             "token_url": idp.base + "/token", "label": "Google"}]}},
        "/v2/account/oidc/begin": {"json": {"nonce": "n-1"}},
        "/v2/account/oidc/finish": {"json": {"session": "s-1", "account": "acct-1", "email": "a@example.org",
                                             "verified": True}},
    }))
    machine.env["LORQUIN_ACCOUNT_URL"] = service.base
    os.symlink(ROOT / "tests" / "stubs" / "xdg-open", machine.bin / "xdg-open")
    yield machine, service, idp
    browsers = machine.stub_dir / "browsers"
    for line in (browsers.read_text().split() if browsers.exists() else []):
        try:
            os.killpg(int(line), signal.SIGKILL)
        except ProcessLookupError:
            pass
    service.stop()
    idp.stop()


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


def test_sign_in_through_the_browser_keeps_the_session(world):
    machine, service, idp = world
    r = machine.run("login", "--google")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == OPENING and lines[2:] == ["Signed in as a@example.org."]
    url = lines[1].removeprefix("  ")
    assert machine.calls("xdg-open") == [[url]]

    [authorize] = idp.requests("/authorize")
    query = authorize["query"]
    assert url.startswith(idp.base + "/authorize?hd=x&response_type=code&client_id=client%201&redirect_uri=http%3A%2F%2F127.0.0.1%3A")
    assert (query["hd"], query["client_id"], query["scope"], query["nonce"], query["code_challenge_method"],
            query["prompt"]) == ("x", "client 1", "openid email", "n-1", "S256", "select_account")
    assert len(query["state"]) == 22 and len(query["code_challenge"]) == 43

    [token] = idp.requests("/token")
    form = token["form"]
    assert list(form) == ["grant_type", "code", "redirect_uri", "client_id", "code_verifier"]
    assert (form["grant_type"], form["code"], form["redirect_uri"], form["client_id"]) == \
        ("authorization_code", "the-code", query["redirect_uri"], "client 1")
    assert len(form["code_verifier"]) == 43 and s256(form["code_verifier"]) == query["code_challenge"]

    [finish] = service.requests("/v2/account/oidc/finish")
    assert json.loads(finish["body"]) == {"provider": "google", "id_token": "the-id-token", "link": False,
                                          "label": HOST}
    assert not any(k.lower() == "authorization" for k in finish["headers"])
    account = json.loads((machine.lorquin_config / "account.json").read_text())
    assert (account["session"], account["account"], account["url"]) == ("s-1", "acct-1", service.base)


@pytest.mark.parametrize("idp_control, error", [
    # The provider's error text is shown without its control characters.
    ({"callback": {"code": None, "error": "access_denied\x1b[2J"}}, "sign-in cancelled (access_denied[2J)"),
    ({"token": {"status": 400, "body": "no\x07 " + "x" * 300}},
     "the provider refused the sign-in (HTTP 400): no " + "x" * 196),
    ({"token": {"json": {"access_token": "a"}}}, "the provider sent no ID token"),
    ({"token": {"body": "not json"}}, "bad answer from the provider"),
])
def test_provider_failures_end_the_sign_in_with_their_text(world, idp_control, error):
    machine, service, idp = world
    (idp.dir / "idp.json").write_text(json.dumps(idp_control))
    r = machine.run("login", "--google")
    assert (r.returncode, r.stderr) == (1, error + "\n")
    assert service.requests("/v2/account/oidc/finish") == []
    assert not (machine.lorquin_config / "account.json").exists() or \
        "session" not in json.loads((machine.lorquin_config / "account.json").read_text())


@pytest.mark.parametrize("entry, error", [
    ({"name": "other"}, "google sign-in is not offered by this relay"),
    # Addresses from the service must not send the user or the code in clear.
    ({"name": "google", "auth_url": "http://idp.example/a", "token_url": "https://idp.example/t"},
     "google sign-in has an address that is not https"),
    ({"name": "google", "auth_url": "https://idp.example/a", "token_url": "http://idp.example/t"},
     "google sign-in has an address that is not https"),
])
def test_unusable_provider_entries_fail_before_the_browser(world, entry, error):
    machine, service, idp = world
    (service.dir / "answers.json").write_text(json.dumps({"/v2/account/providers": {"json": {"providers": [entry]}}}))
    r = machine.run("login", "--google")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error + "\n")
    assert machine.calls("xdg-open") == []
    assert [r["path"] for r in service.requests()] == ["/v2/account/providers"]


def test_the_browser_gets_only_the_standard_streams(world):
    machine, service, idp = world
    r = machine.run("login", "--google")
    assert r.returncode == 0, r.stderr
    # Neither the callback listener nor anything else of lorquin's reaches
    # xdg-open, nor so the browser it starts.
    [fds] = [json.loads(line) for line in (machine.stub_dir / "xdg-open.fds").read_text().splitlines()]
    assert sorted(int(fd) for fd in fds) == [0, 1, 2], fds
    # The sign-in is over: nothing answers on its port any more.
    [authorize] = idp.requests("/authorize")
    port = int(authorize["query"]["redirect_uri"].split(":")[2].split("/")[0])
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirect_of_the_token_request_takes_no_secret_elsewhere(world, tmp_path, status):
    machine, service, idp = world
    other = Fake("account.py", tmp_path / "other")
    try:
        providers = json.loads((service.dir / "answers.json").read_text())
        providers["/v2/account/providers"]["json"]["providers"][1]["client_secret"] = "the-secret"
        (service.dir / "answers.json").write_text(json.dumps(providers))
        # Another port of the same loopback address is another origin.
        (idp.dir / "idp.json").write_text(json.dumps(
            {"token": {"status": status, "body": "", "headers": {"Location": other.base + "/token"}}}))
        r = machine.run("login", "--google")
        [token] = idp.requests("/token")
        assert token["form"]["client_secret"] == "the-secret"
        reached = other.requests()
        if status in (307, 308):
            # The form would have to go along: the redirect is refused.
            assert (r.returncode, r.stderr) == (1, "provider not reachable (Cross-Origin Redirect)\n")
            assert reached == []
        else:
            # Followed as a GET with nothing of the form and no token.
            assert (r.returncode, r.stderr) == \
                (1, 'the provider refused the sign-in (HTTP 404): {"error": "no such path"}\n')
            [request] = reached
            assert (request["method"], request["path"], request["body"]) == ("GET", "/token", "")
            assert not any(k.lower() in ("authorization", "content-type") for k in request["headers"])
        for secret in ("the-secret", "the-code", token["form"]["code_verifier"]):
            assert secret not in json.dumps(reached)
        assert service.requests("/v2/account/oidc/finish") == []
    finally:
        other.stop()


# The token request's redirect is held to the address rule like any other:
# "other" means it was followed to the other fake (which knows no such path).
@pytest.mark.parametrize("location, outcome", [
    ("http://127.0.0.1:{port}/token", "other"),
    ("HTTP://localhost:{port}/token", "other"),
    ("//127.0.0.1:{port}/token", "other"),
    ("http://0.0.0.0:{port}/token", "Insecure Redirect"),
    ("http://127.1:{port}/token", "Insecure Redirect"),
    ("http://no..such.invalid/token", "Insecure Redirect"),
    ("/\\127.0.0.1:{port}/token", "Bad URL"),
    ("mailto:someone@example.org", "Unknown Scheme"),
])
def test_a_redirect_of_the_token_request_is_held_to_the_address_rule(world, tmp_path, location, outcome):
    machine, service, idp = world
    other = Fake("account.py", tmp_path / "other")
    try:
        target = location.format(port=other.base.rsplit(":", 1)[1])
        (idp.dir / "idp.json").write_text(json.dumps(
            {"token": {"status": 302, "body": "", "headers": {"Location": target}}}))
        r = machine.run("login", "--google")
        if outcome == "other":
            assert (r.returncode, r.stderr) == \
                (1, 'the provider refused the sign-in (HTTP 404): {"error": "no such path"}\n')
            assert [q["path"] for q in other.requests()] == ["/token"]
        else:
            assert (r.returncode, r.stderr) == (1, f"provider not reachable ({outcome})\n")
            assert other.requests() == []
            assert [q["path"] for q in idp.requests()] == ["/authorize", "/token"]
        assert service.requests("/v2/account/oidc/finish") == []
    finally:
        other.stop()


def test_texts_of_the_service_reach_the_terminal_without_controls(world):
    machine, service, idp = world
    answers = json.loads((service.dir / "answers.json").read_text())
    google = answers["/v2/account/providers"]["json"]["providers"][1]
    # A C1 control (CSI) is a byte above 0x7f in the address: no URL rule refuses it.
    google["auth_url"] = idp.base + "/authorize?hd=\u009b31m"
    answers["/v2/account/oidc/finish"]["json"]["email"] = "\u009b2J\x1b]0;x\x07@example.org"
    (service.dir / "answers.json").write_text(json.dumps(answers))
    r = machine.run("login", "--google")
    assert r.returncode == 0, r.stderr
    [[url]] = machine.calls("xdg-open")
    assert url.startswith(idp.base + "/authorize?hd=\u009b31m&")
    assert r.stdout.splitlines() == [OPENING, "  " + url.replace("\u009b", "\ufffd"),
                                     "Signed in as \ufffd2J\ufffd]0;x\ufffd@example.org."]
