"""The share command against the real openssl and a stub `ip`.

Every change that succeeds waits 6 seconds for the agent before the state is
shown, so the successful paths are walked in few runs."""
import datetime
import json
import os
import re
import socket
import stat

import pytest

from local_support import NOBODY, open_to
from share_support import IP_ADDR, LAN_IPS, cert_text, fingerprint, make_pair, openssl

KEY_RE = re.compile(r"[A-Za-z0-9_-]{43}")


def paths(machine):
    d = machine.lorquin_config
    return d / "config.json", d / "share-cert.pem", d / "share-key.pem"


def sharing(machine):
    return json.loads(paths(machine)[0].read_text())["sharing"]


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def dates(text):
    def field(name):
        value = re.search(rf"^{name}=(.*)$", text, re.M).group(1)
        return datetime.datetime.strptime(value, "%b %d %H:%M:%S %Y GMT")
    return field("notBefore"), field("notAfter")


def status_text(on, key=None, port=8765, fp=None):
    if not on:
        return "Sharing: off\n"
    links = "".join(f"  https://{ip}:{port}/?k={key}\n" for ip in LAN_IPS)
    return f"Sharing: on\n{links}Certificate fingerprint: {fp}\n"


def test_status_alone_and_other_words(machine):
    machine.stub("ip", stdout=IP_ADDR)
    for args in (["share"], ["share", "status"], ["share", "--port", "9000", "on"]):
        r = machine.run(*args)
        assert (r.returncode, r.stdout, r.stderr) == (0, "Sharing: off\n", "")
    assert not paths(machine)[0].exists()


def test_on_port_key_off_walkthrough(machine):
    machine.stub("ip", stdout=IP_ADDR)
    config, cert, key = paths(machine)

    # "--port" as the last word: the stored port (the default) is used.
    r = machine.run("share", "on", "--port")
    assert (r.returncode, r.stderr) == (0, "")
    s = sharing(machine)
    assert list(s) == ["enabled", "port", "key"]
    assert s["enabled"] is True and s["port"] == 8765 and KEY_RE.fullmatch(s["key"])
    fp = fingerprint(cert)
    assert re.fullmatch(r"([0-9A-F]{2}:){31}[0-9A-F]{2}", fp)
    assert r.stdout == status_text(True, s["key"], 8765, fp)
    assert (mode(config), mode(cert), mode(key)) == (0o600, 0o600, 0o600)
    # The locks of the settings and of the certificate pair stay beside them.
    assert sorted(p.name for p in config.parent.iterdir()) == [
        "config.json", "config.lock", "share-cert.lock", "share-cert.pem", "share-key.pem"]
    assert (mode(config.parent / "config.lock"), mode(config.parent / "share-cert.lock")) == (0o600, 0o600)

    text = cert_text(cert)
    host = socket.gethostname()
    assert f"Subject: CN = {host}" in text
    assert (f"DNS:{host}, DNS:{host}.local, DNS:localhost, IP Address:10.8.0.2, "
            f"IP Address:10.9.0.5, IP Address:127.0.0.1") in text
    assert "TLS Web Server Authentication" in text
    assert re.search(r"Key Usage: critical\s+Digital Signature", text)
    assert "prime256v1" in text
    not_before, not_after = dates(text)
    assert not_after - not_before == datetime.timedelta(days=397)
    pem = cert.read_bytes()

    # A usable certificate and an existing key stay; only the port changes.
    r = machine.run("share", "on", "--port", "9000")
    assert (r.returncode, r.stderr) == (0, "")
    assert sharing(machine) == {"enabled": True, "port": 9000, "key": s["key"]}
    assert cert.read_bytes() == pem
    assert r.stdout == status_text(True, s["key"], 9000, fp)

    # A new key changes the key and nothing else.
    r = machine.run("share", "new-key", "--port", "1")
    new_key = sharing(machine)["key"]
    assert KEY_RE.fullmatch(new_key) and new_key != s["key"]
    assert sharing(machine) == {"enabled": True, "port": 9000, "key": new_key}
    assert (r.returncode, r.stdout) == (0, status_text(True, new_key, 9000, fp))
    assert cert.read_bytes() == pem

    # Off changes only "enabled"; the certificate stays for the next "on".
    r = machine.run("share", "off")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Sharing: off\n", "")
    assert sharing(machine) == {"enabled": False, "port": 9000, "key": new_key}
    assert cert.read_bytes() == pem


@pytest.mark.parametrize("port, message", [
    ("80", "Pick a port between 1024 and 65535."),
    ("1023", "Pick a port between 1024 and 65535."),
    ("65536", "Pick a port between 1024 and 65535."),
    ("-8765", "Pick a port between 1024 and 65535."),
    ("abc", "Port must be a number."),
    ("80.5", "Port must be a number."),
    ("99999999999999999999", "Port must be a number."),
])
def test_bad_port_changes_nothing(machine, port, message):
    machine.stub("ip", stdout=IP_ADDR)
    r = machine.run("share", "on", "--port", port)
    assert (r.returncode, r.stdout, r.stderr) == (1, message + "\n", "")
    config, cert, key = paths(machine)
    assert not config.exists() and not cert.exists() and not key.exists()


def failing_openssl(machine):
    """An openssl whose certificate checks are real and whose `req` writes
    half a pair into the files it was given, then fails."""
    script = machine.bin / "openssl"
    script.write_text(
        "#!/bin/sh\n"
        'if [ "$1" = req ]; then\n'
        "  while [ $# -gt 0 ]; do\n"
        '    case "$1" in -keyout|-out) echo broken > "$2";; esac\n'
        "    shift\n"
        "  done\n"
        "  echo 'req: boom' >&2\n"
        "  exit 1\n"
        "fi\n"
        'exec /usr/bin/openssl "$@"\n')
    script.chmod(0o755)


def test_failed_renewal_keeps_the_working_pair(machine):
    machine.stub("ip", stdout=IP_ADDR)
    config, cert, key = paths(machine)
    cert.parent.mkdir(parents=True)
    make_pair(cert, key, days=6)  # due for renewal
    old = (cert.read_bytes(), key.read_bytes())
    failing_openssl(machine)
    r = machine.run("share", "on")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "Could not create the HTTPS certificate: req: boom\n", "")
    assert (cert.read_bytes(), key.read_bytes()) == old
    assert not config.exists()
    assert sorted(p.name for p in cert.parent.iterdir()) == ["share-cert.lock", "share-cert.pem", "share-key.pem"]


def test_renewal_replaces_an_old_pair_and_its_loose_mode(machine):
    machine.stub("ip", stdout=IP_ADDR)
    config, cert, key = paths(machine)
    cert.parent.mkdir(parents=True)
    make_pair(cert, key, days=6)
    key.chmod(0o644)
    old_fp = fingerprint(cert)
    r = machine.run("share", "on")
    assert r.returncode == 0
    fp = fingerprint(cert)
    assert fp != old_fp and f"Certificate fingerprint: {fp}\n" in r.stdout
    assert (mode(cert), mode(key)) == (0o600, 0o600)
    assert "TLS Web Server Authentication" in cert_text(cert)
    # The new key belongs to the new certificate.
    assert openssl("pkey", "-in", str(key), "-pubout").stdout == \
        openssl("x509", "-in", str(cert), "-noout", "-pubkey").stdout


# The user's settings, as the agent keeps them; every save must carry them on.
USER_SETTINGS = json.dumps({"sharing": {"enabled": True, "port": 9000, "key": "kept"},
                            "machines": [{"name": "nas", "token": "secret"}]})


def refused(config, cause):
    return (f"Not saved: {config} could not be read ({cause}); saving would replace its "
            "settings with the defaults.\n")


@pytest.mark.parametrize("action", ["off", "new-key", "on"])
@pytest.mark.parametrize("raw, cause", [
    (USER_SETTINGS[:-5], "not JSON"),
    (USER_SETTINGS + " x", "not JSON"),
    (b"\xff" + USER_SETTINGS.encode(), "not UTF-8 text"),
    ('{"machines": ' + "[" * 300 + "]" * 300 + "}", "nested deeper than 256 levels"),
    ('{"machines": ["' + "x" * (4 << 20) + '"]}', f"larger than {4 << 20} bytes"),
], ids=["cut-short", "text-after", "not-utf8", "too-deep", "too-large"])
def test_save_over_settings_that_did_not_load_is_refused(machine, action, raw, cause):
    machine.stub("ip", stdout=IP_ADDR)
    config = paths(machine)[0]
    config.parent.mkdir(parents=True)
    raw = raw if isinstance(raw, bytes) else raw.encode()
    config.write_bytes(raw)
    r = machine.run("share", action)
    assert (r.returncode, r.stdout, r.stderr) == (1, refused(config, cause), "")
    assert config.read_bytes() == raw
    assert not (config.parent / "config.json.tmp").exists()
    # Reading still gives the defaults.
    assert machine.run("share").stdout == "Sharing: off\n"


@pytest.mark.parametrize("kind", ["fifo", "dir"])
def test_save_over_a_config_that_is_not_a_file_is_refused(machine, kind):
    config = paths(machine)[0]
    config.parent.mkdir(parents=True)
    if kind == "fifo":
        os.mkfifo(config)
    else:
        config.mkdir()
    r = machine.run("share", "off")
    assert (r.returncode, r.stdout, r.stderr) == (1, refused(config, "not a regular file"), "")


def test_save_over_settings_the_user_may_not_read_is_refused(machine):
    config = paths(machine)[0]
    config.parent.mkdir(parents=True)
    config.write_text(USER_SETTINGS)
    open_to(machine)
    config.chmod(0)
    r = machine.run("share", "off", user=NOBODY)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, refused(config, "Permission denied (os error 13)"), "")
    assert config.read_text() == USER_SETTINGS
