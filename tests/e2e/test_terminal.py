"""The terminal command: consent settings, open sessions, their log, ending one."""
import json
import os
import subprocess

import pytest

from local_support import (NOBODY, SIGHUP, dead_pid, ended_by, open_to, start_leader, stop,
                           with_default_signals, write_sessions)

NO_DESKTOP = (" (no desktop here: nobody can answer, so requests are refused; "
              "use --no-ask with an allowed list)")
USAGE = "usage: lorquin terminal [on|off] [--ask|--no-ask] [--allow DEV] [--deny DEV]\n"
A = "0123456789abcdef"
B = "abcdef0123456789"
C = "fedcba9876543210"


def shown(enabled, ask, allowed, hint=True):
    ask_text = ("yes" + (NO_DESKTOP if hint else "")) if ask else "no"
    return (f"Terminal sessions from your other devices: {'on' if enabled else 'off'}\n"
            f"Ask on this machine each time: {ask_text}\n"
            f"Allowed devices: {', '.join(allowed) if allowed else 'none'}\n")


def settings_file(machine):
    return machine.lorquin_config / "terminal.json"


def write_settings(machine, raw):
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    settings_file(machine).write_bytes(raw if isinstance(raw, bytes) else raw.encode())


@pytest.mark.parametrize("env,hint", [
    ({}, True),
    ({"DISPLAY": ""}, False),
    ({"WAYLAND_DISPLAY": "wayland-0"}, False),
])
def test_defaults_without_settings_file(machine, env, hint):
    r = machine.run("terminal", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == shown(False, True, [], hint=hint)
    assert not settings_file(machine).exists()


@pytest.mark.parametrize("raw,enabled,ask,allowed", [
    ("", False, True, []),
    ("not json", False, True, []),
    (b'{"enabled":true,"allowed":["\xff"]}', False, True, []),
    ('[true]', False, True, []),
    ('{"enabled":1,"ask":0}', True, True, []),
    ('{"enabled":-2}', True, True, []),
    ('{"enabled":0,"ask":null}', False, True, []),
    ('{"enabled":1.0,"ask":"no"}', False, True, []),
    ('{"enabled":"yes","ask":false}', False, False, []),
    # Loaded ids are shown as stored: only a save sorts them.
    (f'{{"enabled":true,"allowed":["{B}",7,null,"{A}"]}}', True, True, [B, A]),
])
def test_reading_rules(machine, raw, enabled, ask, allowed):
    write_settings(machine, raw)
    r = machine.run("terminal", "--foo")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == shown(enabled, ask, allowed)
    assert settings_file(machine).read_bytes() == (raw if isinstance(raw, bytes) else raw.encode())


def test_save_writes_sorted_private_file(machine):
    r = machine.run("terminal", "on", "--allow", B.upper(), "--allow", A, "--allow", B,
                    "--no-ask", env={"DISPLAY": ":0"})
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == shown(True, False, [A, B])
    path = settings_file(machine)
    assert path.read_bytes() == f'{{"enabled":true,"ask":false,"allowed":["{A}","{B}"]}}'.encode()
    assert path.stat().st_mode & 0o777 == 0o600
    # No temporary file is left; the lock every change takes stays beside it.
    assert sorted(os.listdir(machine.lorquin_config)) == ["terminal.json", "terminal.lock"]
    assert (machine.lorquin_config / "terminal.lock").stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("args,want", [
    (["off"], (False, True, [A, C])),
    (["--ask", "--no-ask"], (True, False, [A, C])),
    (["--no-ask", "--ask"], (True, False, [A, C])),
    (["--deny", C], (True, True, [A])),
    (["--deny", B], (True, True, [A, C])),
    (["--allow", B, "--deny", B], (True, True, [A, C])),
    (["--deny", B, "--allow", B], (True, True, [A, B, C])),
    (["--allow", C.upper()], (True, True, [A, C])),
    # The word after --allow is the id whatever it looks like; a trailing
    # --allow is ignored, yet --ask still counts.
    (["--ask", "--allow"], (True, True, [A, C])),
])
def test_changes(machine, args, want):
    write_settings(machine, f'{{"enabled":true,"ask":true,"allowed":["{C}","{A}"]}}')
    r = machine.run("terminal", *args)
    assert (r.returncode, r.stderr) == (0, "")
    enabled, ask, allowed = want
    assert r.stdout == shown(enabled, ask, allowed, hint=True)
    assert json.loads(settings_file(machine).read_text()) == {
        "enabled": enabled, "ask": ask, "allowed": allowed}


def test_keeps_the_64_smallest_ids(machine):
    ids = [f"{i:016x}" for i in range(70)]
    args = ["terminal"]
    for i in reversed(ids):
        args += ["--allow", i]
    r = machine.run(*args)
    assert r.returncode == 0
    assert json.loads(settings_file(machine).read_text())["allowed"] == ids[:64]


@pytest.mark.parametrize("args,shown_word", [
    (["on", "--allow", "123"], "123"),
    (["--allow", "XYZ0123456789ABC"], "xyz0123456789abc"),
    (["--allow", A + "0"], A + "0"),
    (["--allow", "--deny", A], "--deny"),
    (["--allow", A, "--deny", "é" * 8], "é" * 8),
])
def test_bad_device_id_saves_nothing(machine, args, shown_word):
    before = f'{{"enabled":false,"ask":true,"allowed":["{C}"]}}'
    write_settings(machine, before)
    r = machine.run("terminal", *args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == f"{shown_word}: a device id has 16 characters (see lorquin devices)\n"
    assert settings_file(machine).read_text() == before


@pytest.mark.parametrize("word", ["foo", "-x", "ON", "session"])
def test_unknown_word_is_a_usage_error(machine, word):
    r = machine.run("terminal", word, "--allow", A)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", USAGE)
    assert not settings_file(machine).exists()


def test_failed_save_keeps_old_state(machine):
    # A directory in the way makes the final rename fail.
    settings_file(machine).mkdir(parents=True)
    r = machine.run("terminal", "on")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == f"Could not save: {settings_file(machine)}: Is a directory (os error 21)\n"
    assert settings_file(machine).is_dir()
    assert not (machine.lorquin_config / "terminal.tmp").exists()


def test_failed_save_as_unprivileged_user(machine):
    write_settings(machine, '{"enabled":false}')
    open_to(machine)
    os.chown(machine.lorquin_config, 0, 0)
    r = machine.run("terminal", "on", user=NOBODY)
    assert (r.returncode, r.stdout) == (1, "")
    # The lock every change takes cannot be made in a directory of root's.
    assert r.stderr == f"Could not save: {machine.lorquin_config / 'terminal.lock'}: Permission denied (os error 13)\n"
    assert settings_file(machine).read_text() == '{"enabled":false}'


# --- sessions --------------------------------------------------------------

def test_no_sessions(machine):
    for _ in range(2):
        r = machine.run("terminal", "sessions")
        assert (r.returncode, r.stdout, r.stderr) == (0, "No terminal sessions open.\n", "")
        write_sessions(machine, [{"sid": "gone", "pid": dead_pid(), "started": 1}])


@pytest.mark.parametrize("raw", ["", "{", '{"sessions": 3}', "[]", '{"sessions": [1, "x"]}'])
def test_unreadable_sessions_file(machine, raw):
    machine.lorquin_data.mkdir(parents=True)
    (machine.lorquin_data / "terminal-sessions.json").write_text(raw)
    r = machine.run("terminal", "sessions")
    assert (r.returncode, r.stdout) == (0, "No terminal sessions open.\n")


def test_lists_live_sessions_only(machine):
    leader = start_leader()
    try:
        write_sessions(machine, [
            {"sid": "s1", "pid": leader.pid, "started": 1700000000, "name": "phone", "x": 1},
            {"sid": "s2", "pid": dead_pid(), "started": 1700000000, "name": "dead"},
            {"sid": "s3", "pid": str(leader.pid), "name": "pid as text"},
            {"sid": "s4", "pid": 0, "name": "zero"},
            {"sid": "s5", "pid": -leader.pid, "name": "negative"},
            {"sid": "s6", "pid": leader.pid + 2**32, "name": "too large"},
            {"sid": 7, "pid": leader.pid, "started": "soon", "name": None},
            {"sid": "s8", "pid": leader.pid, "started": 1700000039.9, "name": "tablette"},
        ])
        r = machine.run("terminal", "sessions")
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == ("s1  phone  since 2023-11-14 22:13\n"
                            "    since 1970-01-01 00:00\n"
                            "s8  tablette  since 2023-11-14 22:13\n")
    finally:
        stop(leader)


def test_recorded_session_text_cannot_drive_the_terminal(machine):
    leader = start_leader()
    try:
        write_sessions(machine, [{"sid": "s\x1b[2J1", "pid": leader.pid, "started": 1700000000,
                                  "name": "ph\x9b31mone\r\x7f"}])
        r = machine.run("terminal", "sessions")
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == "s\ufffd[2J1  ph\ufffd31mone\ufffd\ufffd  since 2023-11-14 22:13\n"
    finally:
        stop(leader)


def test_end_hangs_up_the_session_leader(machine):
    leader = start_leader()
    try:
        write_sessions(machine, [{"sid": "other", "pid": dead_pid()},
                                 {"sid": "abc", "pid": leader.pid, "started": 1}])
        r = machine.run("terminal", "end", "abc")
        assert (r.returncode, r.stdout, r.stderr) == (0, "Session ended.\n", "")
        assert ended_by(leader) == SIGHUP
    finally:
        stop(leader)


@pytest.mark.parametrize("args", [["end"], ["end", "nope"], ["end", "gone"]])
def test_end_of_unknown_or_dead_session(machine, args):
    write_sessions(machine, [{"sid": "gone", "pid": dead_pid()}])
    r = machine.run("terminal", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "That session is no longer open.\n", "")


def test_end_never_signals_a_process_that_does_not_lead_a_session(machine):
    # The recorded pid now belongs to a plain process of this user, which a
    # hangup would end.
    proc = subprocess.Popen(with_default_signals(["sleep", "3600"], SIGHUP))
    try:
        write_sessions(machine, [{"sid": "abc", "pid": proc.pid}])
        r = machine.run("terminal", "end", "abc")
        assert (r.returncode, r.stdout) == (1, "That session is no longer open.\n")
        assert ended_by(proc, timeout=0.5) is None
    finally:
        stop(proc)


def test_end_as_user_of_own_session(machine):
    leader = start_leader(preexec=lambda: (os.setgid(NOBODY), os.setuid(NOBODY)))
    try:
        write_sessions(machine, [{"sid": "mine", "pid": leader.pid}])
        open_to(machine)
        r = machine.run("terminal", "end", "mine", user=NOBODY)
        assert (r.returncode, r.stdout, r.stderr) == (0, "Session ended.\n", "")
        assert ended_by(leader) == SIGHUP
    finally:
        stop(leader)


def test_end_never_signals_another_users_session(machine):
    # Another user's program that runs set-user-ID as the caller: the kernel
    # would let the caller signal it, but the session is not the caller's.
    def other_user():
        os.setresgid(1000, NOBODY, NOBODY)
        os.setresuid(1000, NOBODY, NOBODY)

    leader = start_leader(preexec=other_user)
    try:
        write_sessions(machine, [{"sid": "theirs", "pid": leader.pid}])
        open_to(machine)
        r = machine.run("terminal", "end", "theirs", user=NOBODY)
        assert (r.returncode, r.stdout) == (1, "That session is no longer open.\n")
        assert ended_by(leader, timeout=0.5) is None
    finally:
        stop(leader)


def test_end_as_root_may_end_any_users_session(machine):
    leader = start_leader(preexec=lambda: (os.setgid(NOBODY), os.setuid(NOBODY)))
    try:
        write_sessions(machine, [{"sid": "any", "pid": leader.pid}])
        r = machine.run("terminal", "end", "any")
        assert (r.returncode, r.stdout) == (0, "Session ended.\n")
        assert ended_by(leader) == SIGHUP
    finally:
        stop(leader)


def test_end_never_signals_process_one(machine):
    # Hanging up "group 1" is kill(-1): every process the caller may signal.
    # Inside a pid namespace of its own the shell is pid 1 and leads its
    # session, so a recorded pid 1 passes every other check; the background
    # sleep stands for the rest of the machine.
    write_sessions(machine, [{"sid": "init", "pid": 1}])
    from conftest import BUILD
    script = ('sleep 60 & b=$!; "$0" terminal end init; echo "status $?"; '
              'if kill -0 $b 2>/dev/null; then echo alive; kill $b; else echo gone; fi')
    # A hangup would end the sleep: a shell cannot take back a signal it was
    # started with ignored.
    cmd = with_default_signals(["unshare", "--pid", "--fork", "--mount-proc", "setsid", "sh", "-c", script,
                                str(BUILD / "cli" / "lorquin")], SIGHUP)
    try:
        r = subprocess.run(cmd, env=machine.env, capture_output=True, text=True, timeout=30)
    except FileNotFoundError:
        pytest.skip("no unshare")
    if r.returncode != 0 and "unshare" in r.stderr:
        pytest.skip("no pid namespaces here")
    assert r.stdout == "That session is no longer open.\nstatus 1\nalive\n"


# --- log -------------------------------------------------------------------

def write_log(machine, lines):
    machine.lorquin_data.mkdir(parents=True, exist_ok=True)
    (machine.lorquin_data / "terminal-log.jsonl").write_bytes("".join(lines).encode())


def test_log_shows_last_30_newest_first(machine):
    lines = [json.dumps({"ts": 1700000000 + i, "event": "open", "name": f"dev{i}",
                         "reason": f"r{i}"}) + "\n" for i in range(100)]
    write_log(machine, lines)
    r = machine.run("terminal", "log")
    assert (r.returncode, r.stderr) == (0, "")
    out = r.stdout.splitlines()
    assert len(out) == 30
    assert out[0] == "2023-11-14 22:14:59  open     dev99                r99"
    assert out[-1] == "2023-11-14 22:14:30  open     dev70                r70"


def test_log_fields_and_padding(machine):
    write_log(machine, [
        json.dumps({"ts": 1700000000.9, "event": "denied", "from": "tablette",
                    "reason": "not allowed"}) + "\n",
        "not json\n",
        "\n",
        json.dumps({"ts": "x", "event": "ended", "name": "Téléphone de Zoé", "from": "x"}) + "\n",
        json.dumps({"event": "an-overlong-event", "name": 5, "from": "ab" * 11}) + "\n",
        "  " + json.dumps([1, 2]) + "  \r\n",
        json.dumps({"ts": 0, "name": "", "from": "ignored"}),
    ])
    r = machine.run("terminal", "log")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (
        "1970-01-01 00:00:00           " + " " * 20 + " \n"
        "1970-01-01 00:00:00           " + " " * 20 + " \n"
        "1970-01-01 00:00:00  an-overlong-event " + "ab" * 11 + " \n"
        "1970-01-01 00:00:00  ended    Téléphone de Zoé     \n"
        "2023-11-14 22:13:20  denied   tablette             not allowed\n")


def test_recorded_log_text_cannot_drive_the_terminal(machine):
    write_log(machine, [
        json.dumps({"ts": 0, "event": "op\x1b]0;x\x07", "name": "dev\x9b2J",
                    "reason": "why\nnot\x7f"}) + "\n",
        json.dumps({"ts": 0, "event": "open", "from": "\x1bc"}) + "\n",
    ])
    r = machine.run("terminal", "log")
    assert (r.returncode, r.stderr) == (0, "")
    bad = "\ufffd"
    # Padding counts the replacement as one character, like any other.
    assert r.stdout == (
        f"1970-01-01 00:00:00  open     {bad}c" + " " * 19 + "\n"
        f"1970-01-01 00:00:00  op{bad}]0;x{bad} dev{bad}2J" + " " * 15 + f"why{bad}not{bad}\n")


@pytest.mark.parametrize("raw", [b"", b"\n", b'{"ts":1}\n\xff\n'])
def test_empty_or_unreadable_log(machine, raw):
    machine.lorquin_data.mkdir(parents=True)
    (machine.lorquin_data / "terminal-log.jsonl").write_bytes(raw)
    r = machine.run("terminal", "log")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_missing_log(machine):
    r = machine.run("terminal", "log")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
