"""Every state file changes one way: under its lock, from what is on disk at
that moment, written whole through a regular temporary file that no failure
leaves behind. Two real lorquin processes at once, a command that waits on a
slow account service while another ends, a full disk, a directory at the
file's name and a FIFO at the temporary name."""
import fcntl
import json
import os
import re
import shutil
import stat
import subprocess
import time

import pytest

from account_support import Service
from conftest import ROOT, Machine
from disk_support import fill, tiny_tmpfs
from local_support import NOBODY, machine_open_to_all, open_to
from relay_support import Relay, read_only
from share_support import IP_ADDR

NEW_SESSION = {"session": "new-tok", "account": "acc1", "email": "a@example.org", "verified": True}
SENT = "A 6-digit code was sent to you. It is valid for 10 minutes.\n"
PLENTY = 300  # seconds: far beyond any of these runs, however loaded the machine


@pytest.fixture
def service(machine, tmp_path):
    svc = Service(tmp_path / "service")
    machine.env["LORQUIN_ACCOUNT_URL"] = svc.base
    yield svc
    svc.stop()


def wait_for(done, what):
    until = time.monotonic() + PLENTY
    while not done():
        assert time.monotonic() < until, f"still waiting for {what}"
        time.sleep(0.02)


def finish(proc):
    out, err = proc.communicate(timeout=PLENTY)
    return proc.returncode, out, err


def write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, separators=(",", ":")))


def read_json(path):
    return json.loads(path.read_text())


# ---- What each state file is changed by -------------------------------------------------------

class Place:
    """A state file, what it holds before, a command that changes it, and
    what the command says when the save fails ({} is the writer's error)."""

    def __init__(self, name, temp, old, args, failed, changed, input=None):
        self.name, self.temp, self.old, self.args = name, temp, old, args
        self.failed, self.changed, self.input = failed, changed, input

    def prepare(self, machine, service):
        machine.stub("ip", stdout=IP_ADDR)
        service.answer({"/v2/account/email/start": {"json": {}},
                        "/v2/account/email/verify": {"json": NEW_SESSION},
                        "/v2/account/logout": {"json": {}}})

    def path(self, machine):
        return machine.lorquin_config / self.name

    def run(self, machine):
        return machine.run(*self.args, input=self.input, timeout=PLENTY)


PLACES = [
    Place("account.json", "account.tmp", {"session": "old-tok", "first_run": 1.5},
          ["login", "--email", "a@example.org"],
          (1, SENT + "Code: The sign-in failed: the session could not be saved ({}).\n", ""),
          lambda v: v["session"] == "new-tok", input="123456\n"),
    Place("config.json", "config.json.tmp", {"sharing": {"enabled": False, "port": 8765, "key": "k" * 43}},
          ["share", "new-key"], (1, "{}\n", ""),
          lambda v: v["sharing"]["key"] != "k" * 43),
    Place("terminal.json", "terminal.tmp", {"enabled": True, "ask": True, "allowed": []},
          ["terminal", "--no-ask"], (1, "", "Could not save: {}\n"),
          lambda v: v == {"enabled": True, "ask": False, "allowed": []}),
]
PLACE_IDS = [p.name for p in PLACES]


def stat_mode(path):
    return os.lstat(path).st_mode & 0o7777


def lock_name(place):
    """The lock beside a state file: its extension replaced by "lock"."""
    return place.name.rsplit(".", 1)[0] + ".lock"


# ---- Every lock: its user's alone, refused when another's, and a wait that says so -----------

@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    fake = Relay(tmp_path_factory.mktemp("relay"))
    yield fake
    fake.stop()


class Env:
    """What a lock's command needs: the machine, the account service and the relay."""

    def __init__(self, machine, service, relay):
        self.machine, self.service, self.relay = machine, service, relay
        # No misbehaviour left by another test of the module.
        for name in ("v2.json", "ws.json", "behaviour.json"):
            relay.control(name, {})

    def signed_in(self):
        write_json(self.machine.lorquin_config / "account.json", {"session": "old-tok", "first_run": 1.5})

    def relay11(self):
        """Relay 1.1 only: invite "inv1", no relay 2.0 behind the address."""
        self.relay.control("behaviour.json", {"invite": "inv1"})
        self.relay.control("v2.json", {"errors": {"health": [503, "not yet"]}})

    def run_ok(self, machine, *args):
        r = machine.run(*args, timeout=PLENTY)
        assert r.returncode == 0, r
        return r


def account_logout(env):
    env.signed_in()
    env.service.answer({"/v2/account/logout": {"json": {}}})


def email_sign_in(env):
    env.service.answer({"/v2/account/email/start": {"json": {}}, "/v2/account/email/verify": {"json": NEW_SESSION},
                        "/v2/account/logout": {"json": {}}})


def settings(env):
    env.machine.stub("ip", stdout=IP_ADDR)
    write_json(env.machine.lorquin_config / "config.json",
               {"sharing": {"enabled": False, "port": 8765, "key": "k" * 43}})


def terminal_settings(env):
    write_json(env.machine.lorquin_config / "terminal.json", {"enabled": True, "ask": True, "allowed": []})


def made_by_create(env):
    env.signed_in()
    env.run_ok(env.machine, "create", "--invite", "inv", "--url", env.relay.url, "--name", "alpha")


def relay11_with_a_second_device(env):
    """A relay 1.1 account of this machine and one other device, ready to move."""
    env.signed_in()
    env.relay11()
    env.run_ok(env.machine, "create", "--invite", "inv1", "--url", env.relay.url, "--name", "alpha")
    code = re.search(r"Pairing code: (\S+)", env.run_ok(env.machine, "pair").stdout).group(1)
    env.run_ok(Machine(env.machine.tmp / "other"), "join", code, "--url", env.relay.url, "--name", "beta")
    env.relay.control("v2.json", {})


class Lock:
    """A lock file (in the configuration or data folder), what makes a
    machine need it, and a command that takes it."""

    def __init__(self, name, folder, prepare, args, input=None):
        self.name, self.folder, self.prepare, self.args, self.input = name, folder, prepare, args, input

    def path(self, machine):
        return (machine.lorquin_config if self.folder == "config" else machine.lorquin_data) / self.name

    def words(self, env):
        return [word(env) if callable(word) else word for word in self.args]


def relay_url(env):
    return env.relay.url


LOCKS = [
    Lock("account.lock", "config", account_logout, ["logout"]),
    Lock("config.lock", "config", settings, ["share", "new-key"]),
    Lock("terminal.lock", "config", terminal_settings, ["terminal", "--no-ask"]),
    Lock("share-cert.lock", "config", settings, ["share", "on"]),
    Lock("relay-restart.lock", "data", email_sign_in, ["login", "--email", "a@example.org"], input="123456\n"),
    Lock("relay2-restart.lock", "data", email_sign_in, ["login", "--email", "a@example.org"], input="123456\n"),
    Lock("relay2.lock", "config", made_by_create, ["devices"]),
    Lock("relay-identity.lock", "config", Env.relay11,
         ["create", "--invite", "inv1", "--url", relay_url, "--name", "alpha"]),
    Lock("relay2-offer.lock", "data", relay11_with_a_second_device,
         ["upgrade", "--invite", "inv2", "--url", relay_url, "--name", "alpha"]),
]
LOCK_IDS = [lock.name for lock in LOCKS]


@pytest.fixture
def env(relay, tmp_path):
    """A machine that other users may pass through (pytest's folders are
    closed to them), with its account service and the relay."""
    with machine_open_to_all() as machine:
        svc = Service(tmp_path / "service")
        machine.env["LORQUIN_ACCOUNT_URL"] = svc.base
        try:
            yield Env(machine, svc, relay)
        finally:
            svc.stop()


OPEN_AS_ANOTHER_USER = """
import os, sys
os.stat(sys.argv[1])  # the folders let them through
try:
    os.close(os.open(sys.argv[1], os.O_RDONLY))
except PermissionError:
    sys.exit(13)
"""


# A lock of this user's is private: another user cannot open it, so cannot
# hold it and hold this user's commands up. One that an earlier version
# left open to all is made private again by the owner's next command.
@pytest.mark.parametrize("left", [None, 0o644], ids=["made", "left-open-to-all"])
@pytest.mark.parametrize("lock", LOCKS, ids=LOCK_IDS)
def test_a_lock_is_its_users_alone(env, lock, left):
    machine = env.machine
    lock.prepare(env)
    path = lock.path(machine)
    if left is not None:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
        path.chmod(left)
    r = machine.run(*lock.words(env), input=lock.input, timeout=PLENTY)
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert (os.stat(path).st_uid, stat_mode(path)) == (0, 0o600)
    other = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "/usr/bin/python3",
                            "-c", OPEN_AS_ANOTHER_USER, str(path)], capture_output=True, text=True, timeout=PLENTY)
    assert other.returncode == 13, other


REFUSED = "{}: this lock belongs to another user (a run as root may have left it); remove it, then try again"


# A lock that a run as root left in the user's folder (private to root, or
# open to all as an earlier version made it) is refused at once, by name,
# with what to do: never waited on, never used.
@pytest.mark.parametrize("mode", [0o600, 0o644])
@pytest.mark.parametrize("lock", LOCKS, ids=LOCK_IDS)
def test_a_lock_left_by_a_root_run_is_refused_at_once(env, lock, mode):
    machine = env.machine
    lock.prepare(env)
    path = lock.path(machine)
    path.parent.mkdir(parents=True, exist_ok=True)
    open_to(machine)
    path.touch()
    os.chown(path, 0, 0)
    path.chmod(mode)
    r = machine.run(*lock.words(env), input=lock.input, user=NOBODY, timeout=PLENTY)
    assert r.returncode == 1, r
    assert REFUSED.format(path) in r.stdout + r.stderr, r
    assert "Waiting for" not in r.stderr
    # It stays for the user to remove.
    assert (os.stat(path).st_uid, stat_mode(path)) == (0, mode)


# A run as root on the user's folders (a sudo that keeps HOME) whose relay
# action saves nothing leaves no lock there that the user cannot open: the
# locks it made are the user's, and the user's commands run as before it.
@pytest.mark.parametrize("args", [
    ["join", "AAAA-BBBB-CCCC-DDDD", "--url", relay_url],
    ["join", "--recovery", "lqr2-nothing", "--url", relay_url],
    ["create", "--invite", "not-the-invite", "--url", relay_url],
    ["upgrade", "--invite", "inv", "--url", relay_url],
], ids=["join", "recover", "create", "upgrade"])
def test_a_root_run_that_saves_nothing_leaves_no_lock_the_user_cannot_open(env, args):
    machine = env.machine
    env.relay.control("behaviour.json", {"invite": "inv1"})
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    machine.lorquin_data.mkdir(parents=True, exist_ok=True)
    open_to(machine)
    words = [word(env) if callable(word) else word for word in args]
    r = machine.run(*words, timeout=PLENTY)
    assert r.returncode == 1, r
    locks = [path for folder in (machine.lorquin_config, machine.lorquin_data)
             for path in folder.iterdir() if path.name.endswith(".lock")]
    assert locks, "the run made no lock"
    assert {path.name: os.stat(path).st_uid for path in locks} == {path.name: NOBODY for path in locks}
    assert all(stat_mode(path) == 0o600 for path in locks)
    after = machine.run("devices", user=NOBODY, timeout=PLENTY)
    assert (after.returncode, after.stdout, after.stderr) == (1, "Not connected to a relay.\n", ""), after
    again = machine.run(*words, user=NOBODY, timeout=PLENTY)
    assert (again.returncode, again.stdout, again.stderr) == (r.returncode, r.stdout, r.stderr), again


# An earlier version's lock that a run as root left open to all in the
# user's folder is replaced, by the next run as root, with a private lock of
# the user's, which the user's own commands then use.
@pytest.mark.parametrize("lock", LOCKS, ids=LOCK_IDS)
def test_an_old_lock_of_roots_in_the_users_folder_is_replaced_by_one_of_the_users(env, lock):
    machine = env.machine
    lock.prepare(env)
    path = lock.path(machine)
    path.parent.mkdir(parents=True, exist_ok=True)
    open_to(machine)
    path.touch()
    os.chown(path, 0, 0)
    path.chmod(0o644)
    r = machine.run(*lock.words(env), input=lock.input, timeout=PLENTY)
    assert "Waiting for" not in r.stderr, r
    assert (os.stat(path).st_uid, os.stat(path).st_gid, stat_mode(path)) == (NOBODY, NOBODY, 0o600), r


# Where a lock cannot be given to the user whose folder it is in (a user
# namespace that maps root alone, in a folder open to all), a run as root
# makes its lock as before and goes on.
def test_a_root_run_whose_lock_cannot_be_given_to_the_user_goes_on(env):
    machine = env.machine
    unshare = shutil.which("unshare")
    if not unshare or subprocess.run([unshare, "--user", "--map-root-user", "/bin/true"]).returncode != 0:
        pytest.skip("no user namespace here")
    env.relay.control("behaviour.json", {"invite": "inv1"})
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    open_to(machine)
    machine.lorquin_config.chmod(0o777)
    words = ["join", "AAAA-BBBB-CCCC-DDDD", "--url", env.relay.url]
    machine.prefix = [unshare, "--user", "--map-root-user"]
    in_namespace = machine.run(*words, timeout=PLENTY)
    machine.prefix = []
    assert os.stat(machine.lorquin_config / "relay2.lock").st_uid == 0, in_namespace
    (machine.lorquin_config / "relay2.lock").unlink()
    (machine.lorquin_config / "relay-identity.lock").unlink()
    plain = machine.run(*words, timeout=PLENTY)
    assert (in_namespace.returncode, in_namespace.stdout, in_namespace.stderr) == (
        plain.returncode, plain.stdout, plain.stderr)
    assert plain.returncode == 1, plain


LINKED = "{}: this lock has 2 links, so it is another file too; remove it, then try again"


# A lock that is a hard link to another file (a page of the user's, or, for a
# run as root on the user's folder, a file of root's the user linked) is
# refused at once, by name: whatever a lock's mode or hold does would be done
# to that file too. Nothing is changed, neither the file nor the link.
@pytest.mark.parametrize("who", ["user", "root on the user's folder"])
@pytest.mark.parametrize("lock", LOCKS, ids=LOCK_IDS)
def test_a_lock_that_is_another_file_too_is_refused_and_nothing_changes(env, lock, who):
    machine = env.machine
    lock.prepare(env)
    path = lock.path(machine)
    path.parent.mkdir(parents=True, exist_ok=True)
    open_to(machine)
    if who == "user":
        other, owner, mode = machine.home / "public" / "index.html", NOBODY, 0o644
        other.parent.mkdir(exist_ok=True)
    else:
        other, owner, mode = machine.tmp / "root-file", 0, 0o666
    other.write_text("<p>the page</p>\n")
    os.chown(other, owner, owner)
    other.chmod(mode)
    path.unlink(missing_ok=True)  # one the preparation made
    os.link(other, path)
    r = machine.run(*lock.words(env), input=lock.input, user=NOBODY if who == "user" else None, timeout=PLENTY)
    assert r.returncode == 1, r
    assert LINKED.format(path) in r.stdout + r.stderr, r
    assert "Waiting for" not in r.stderr
    st = os.stat(other)
    assert (st.st_uid, st.st_mode & 0o7777, st.st_nlink, other.read_text()) == (owner, mode, 2, "<p>the page</p>\n")
    assert os.path.samefile(path, other)


HOLD_AS_ANOTHER_USER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_SH)
print(fd, flush=True)
time.sleep(600)
"""


# A lock an earlier version left open to all, which another user opened and
# holds (flock -s): the owner's command does not wait for that user. The old
# file is replaced by a fresh private one (another inode, mode 0600), so what
# the other user holds excludes no one; the old file keeps its mode.
@pytest.mark.parametrize("lock", LOCKS, ids=LOCK_IDS)
def test_an_old_lock_another_user_holds_is_replaced_and_not_waited_for(env, lock):
    machine = env.machine
    lock.prepare(env)
    path = lock.path(machine)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.touch()
    path.chmod(0o644)
    old = os.stat(path)
    holder = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                               "/usr/bin/python3", "-c", HOLD_AS_ANOTHER_USER, str(path)],
                              stdout=subprocess.PIPE, text=True)
    try:
        fd = int(holder.stdout.readline())
        r = machine.run(*lock.words(env), input=lock.input, timeout=PLENTY)
        assert (r.returncode, r.stderr) == (0, ""), r.stdout
        now = os.lstat(path)
        assert stat.S_ISREG(now.st_mode) and now.st_ino != old.st_ino
        assert (now.st_uid, stat_mode(path), now.st_nlink) == (0, 0o600, 1)
        # The old file, still open in the holder, was not changed.
        held = os.stat(f"/proc/{holder.pid}/fd/{fd}")
        assert (held.st_ino, held.st_mode & 0o7777) == (old.st_ino, 0o644)
        assert not [p for p in path.parent.iterdir() if p.name.startswith(path.name + ".")]
    finally:
        holder.kill()
        holder.wait()


def notice(path):
    return f"Waiting for {path}: another command holds it (Ctrl+C to stop)…\n"


# ---- Replacing an old lock: bounded, and nothing in its way -----------------------------------

@pytest.fixture(scope="module")
def fs_limits(tmp_path_factory):
    """tests/stubs/fs_limits.c built for LD_PRELOAD: file systems that keep one
    mode for every file, or make no unnamed files."""
    cc = shutil.which("cc")
    if not cc:
        pytest.skip("no C compiler")
    library = tmp_path_factory.mktemp("fs_limits") / "fs_limits.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(library), str(ROOT / "tests" / "stubs" / "fs_limits.c")],
                   check=True, capture_output=True, timeout=PLENTY)
    return library


def under_fs_limits(machine, library, renames, **limits):
    """The environment of a run on such a file system (FS_LIMITS_* set as
    `limits` says), counting the renames onto lock names in `renames`."""
    env = {"LD_PRELOAD": str(library), "FS_LIMITS_RENAMES": str(renames),
           # The library comes before the sanitizer's runtime.
           "ASAN_OPTIONS": machine.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}
    env.update({f"FS_LIMITS_{name.upper()}": "1" for name, on in limits.items() if on})
    return env


def lock_renames(renames):
    return renames.read_text().splitlines() if renames.exists() else []


# A file system that keeps one mode for every file (a CIFS home without unix
# extensions, ntfs-3g without permissions, several FUSE file systems) takes
# every chmod and changes nothing. A lock found there is not private, and no
# fresh one can be: each command uses it as it stands, once it has seen a
# fresh file keep no private mode, and does its work. Replaced again and
# again, the lock would cost each command a spin without end (ended here by
# the library after 50 renames, status 97).
@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed-files", "no-unnamed-files"])
@pytest.mark.parametrize("lock", LOCKS, ids=LOCK_IDS)
def test_a_file_system_that_keeps_no_modes_has_its_locks_used_as_they_stand(env, lock, fs_limits, unnamed, tmp_path):
    machine = env.machine
    lock.prepare(env)
    path = lock.path(machine)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.touch()
    # What such a file system shows of every file.
    for folder in (machine.lorquin_config, machine.lorquin_data):
        for p in folder.rglob("*") if folder.exists() else []:
            if p.is_file():
                p.chmod(0o644)
    before = os.stat(path)
    renames = tmp_path / "renames"
    r = machine.run(*lock.words(env), input=lock.input, timeout=PLENTY,
                    env=under_fs_limits(machine, fs_limits, renames, one_mode=True, no_tmpfile=not unnamed))
    assert r.returncode != 97, f"the lock was replaced again and again: {len(lock_renames(renames))} renames"
    assert lock_renames(renames) == []
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    now = os.stat(path)
    assert (now.st_ino, stat_mode(path)) == (before.st_ino, 0o644)
    assert not [p.name for p in path.parent.iterdir() if p.name.startswith(path.name + ".")]


def claim_of(path):
    """The name at which a fresh lock claims the replacement of the old one."""
    return path.with_name(path.name + ".new")


def in_the_way(path, what):
    return (f"{claim_of(path)}: {what} stands where a private lock is made to replace {path.name}; remove it, then "
            "try again")


def plant_directory(claim):
    claim.mkdir()
    (claim / "inside").write_text("kept")


def plant_link(claim):
    claim.symlink_to(claim.parent / "elsewhere")


def plant_fifo(claim):
    os.mkfifo(claim, 0o600)


def plant_root_file(claim):
    claim.write_text("root's")
    claim.chmod(0o644)
    os.chown(claim, 0, 0)


def looks(path):
    """What stands at `path`, as far as a test compares it before and after."""
    st = os.lstat(path)
    return st.st_ino, st.st_mode, st.st_uid


# Something at the claim's name that no command of this user put there (a
# directory, a symbolic link, a FIFO, a file a run as root left) stands in
# the way of every replacement of an old lock: it is said at once, naming
# it, and the command ends with status 1 without waiting (no command holds
# anything, so none is waited for) and changes nothing: neither the old
# lock nor what was planted.
@pytest.mark.parametrize("planted, what, as_nobody", [
    (plant_directory, "a directory", False),
    (plant_link, "a symbolic link", False),
    (plant_fifo, "a FIFO", False),
    (plant_root_file, "a file of another user (a run as root may have left it)", True),
], ids=["directory", "link", "fifo", "root-file"])
@pytest.mark.parametrize("lock", LOCKS, ids=LOCK_IDS)
def test_something_at_the_claim_name_is_said_at_once(env, lock, planted, what, as_nobody):
    machine = env.machine
    lock.prepare(env)
    path = lock.path(machine)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.touch()
    path.chmod(0o644)
    if as_nobody:
        open_to(machine)
    claim = claim_of(path)
    planted(claim)
    before = looks(path), looks(claim)
    r = machine.run(*lock.words(env), input=lock.input, user=NOBODY if as_nobody else None,
                    program="lorquin-short-lock-waits", timeout=PLENTY)
    assert r.returncode == 1, r
    assert in_the_way(path, what) in r.stdout + r.stderr, r
    assert "Waiting for" not in r.stderr
    assert (looks(path), looks(claim)) == before
    assert stat_mode(path) == 0o644


def at_step(folder, step, action, name="run", **more):
    """The environment of lorquin-file-steps stopped ("pause") or killed
    ("kill") at `step`; a paused run says so in folder/<name>.at and goes on
    once folder/<name>.go exists."""
    env = {"LORQUIN_TEST_STEP": step, "LORQUIN_TEST_STEP_ACTION": action, "LORQUIN_TEST_STEP_DIR": str(folder),
           "LORQUIN_TEST_STEP_NAME": name}
    env.update({f"LORQUIN_TEST_STEP_{key.upper()}": str(value) for key, value in more.items()})
    return env


# A command killed at any step of a replacement of an old lock (its fresh
# lock made, or standing at the claim) leaves nothing that holds up or
# misleads the next one: that one does its work without waiting, and no name
# but the lock's is left beside it.
@pytest.mark.parametrize("step", ["fresh_lock_made", "lock_claimed"])
@pytest.mark.parametrize("lock", LOCKS, ids=LOCK_IDS)
def test_a_command_killed_while_it_replaces_a_lock_leaves_nothing_in_the_way(env, lock, step, tmp_path):
    machine = env.machine
    lock.prepare(env)
    path = lock.path(machine)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.touch()
    path.chmod(0o644)
    killed = machine.run(*lock.words(env), input=lock.input, program="lorquin-file-steps", timeout=PLENTY,
                         env=at_step(tmp_path, step, "kill"))
    assert killed.returncode == -9, killed
    r = machine.run(*lock.words(env), input=lock.input, timeout=PLENTY)
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert stat_mode(path) == 0o600
    assert not [p.name for p in path.parent.iterdir() if p.name.startswith(path.name + ".")]


def in_pid_namespace():
    """Words that run a command as the first process of a pid namespace of
    its own: the thread ids of two such commands are the same."""
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare:
        pytest.skip("needs root and unshare")
    probe = subprocess.run([unshare, "--pid", "--fork", "/bin/true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no pid namespace here: {probe.stderr.strip()}")
    return [unshare, "--pid", "--fork"]


# Two commands that share a home from two pid namespaces (containers), where
# their process and thread ids are the same, each replace the same old lock
# at once: their fresh locks never meet (each is unnamed, or made at the
# claim), so neither takes the other's. The first finishes the replacement
# while the second has made its fresh lock; both then do their work under
# the lock, and both changes are kept.
def test_commands_in_two_pid_namespaces_never_take_each_others_fresh_lock(machine, tmp_path):
    words = in_pid_namespace()
    path = machine.lorquin_config / "terminal.json"
    write_json(path, {"enabled": True, "ask": True, "allowed": []})
    lock = machine.lorquin_config / "terminal.lock"
    lock.touch()
    lock.chmod(0o644)
    ids = {"first": "00112233445566aa", "second": "00112233445566bb"}
    errors = {name: tmp_path / f"{name}.stderr" for name in ids}
    runs = {}
    try:
        for name, device in ids.items():
            machine.prefix = words
            runs[name] = machine.start("terminal", "--allow", device, program="lorquin-file-steps",
                                       env=at_step(tmp_path, "fresh_lock_made", "pause", name), stderr=errors[name])
            machine.prefix = []
            wait_for(lambda: (tmp_path / f"{name}.at").exists() or runs[name].poll() is not None,
                     f"the {name} command to make its fresh lock")
            assert runs[name].poll() is None, (name, runs[name].communicate(), errors[name].read_text())
        (tmp_path / "first.go").touch()
        wait_for(lambda: runs["first"].poll() is not None or errors["first"].read_text(),
                 "the first command to end or to wait")
        (tmp_path / "second.go").touch()
        results = {name: (*finish(run), errors[name].read_text()) for name, run in runs.items()}
    finally:
        for run in runs.values():
            if run.poll() is None:
                run.kill()
                run.wait()
    for name, (code, out, _, err) in results.items():
        assert (code, err) in ((0, ""), (0, notice(lock))), (name, out, err)
    assert sorted(read_json(path)["allowed"]) == sorted(ids.values())
    assert stat_mode(lock) == 0o600
    assert not [p.name for p in lock.parent.iterdir() if p.name.startswith("terminal.lock.")]


# Another command of the same user holds the lock (stopped with Ctrl+Z, or
# hung): the command says what it waits for, naming the file, waits, and
# goes on when the holder lets go. (When it gives up is the waiting
# mechanism's unit test: the bound is minutes long.)
@pytest.mark.parametrize("lock", LOCKS, ids=LOCK_IDS)
def test_a_wait_for_a_lock_is_said_and_ends_with_its_holder(env, lock, tmp_path):
    machine = env.machine
    lock.prepare(env)
    path = lock.path(machine)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o600)
    errors = tmp_path / "stderr"
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        proc = machine.start(*lock.words(env), input=lock.input, stderr=errors)
        wait_for(lambda: errors.read_text() or proc.poll() is not None, "the command to say it waits")
        assert proc.poll() is None, (proc.communicate(), errors.read_text())
        assert errors.read_text() == notice(path)
    finally:
        os.close(fd)
    out, _ = proc.communicate(timeout=PLENTY)
    assert (proc.returncode, errors.read_text()) == (0, notice(path)), out


# What each state file is changed by, waiting for its lock meanwhile.
@pytest.mark.parametrize("place", PLACES, ids=PLACE_IDS)
def test_every_state_file_waits_for_its_lock(machine, service, place, tmp_path):
    place.prepare(machine, service)
    path = place.path(machine)
    write_json(path, place.old)
    lock = path.with_suffix(".lock")
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
    errors = tmp_path / "stderr"
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        proc = machine.start(*place.args, input=place.input, stderr=errors)
        wait_for(lambda: errors.read_text() or proc.poll() is not None, "the command to wait on the lock")
        assert proc.poll() is None, finish(proc)
        assert read_json(path) == place.old
    finally:
        os.close(fd)
    code, out, _ = finish(proc)
    assert (code, errors.read_text()) == (0, notice(lock)), out
    assert place.changed(read_json(path))


# ---- A command that changes nothing works on a read-only folder -------------------------------

def account_report(env):
    env.signed_in()
    env.service.answer({"/v2/account/me": {"json": {"account": "acc1", "email": "a@example.org", "verified": True,
                                                    "logins": [], "devices": [], "sessions": 1}},
                        "/v2/account/providers": {"json": {"providers": []}}})


def verified_by_the_relay(env):
    """A machine made by create, whose relay says at every login that the
    account is verified."""
    env.relay.control("v2.json", {"verified": True})
    made_by_create(env)
    assert (env.machine.lorquin_config / "relay2-verified").read_bytes() == b"1"


# A state file is written only when what it holds changes: a command run a
# second time, in a read-only configuration folder, finds everything as it
# would write it and writes nothing, also where no lock file was ever made
# (files of a version before locks) and none can be made now.
@pytest.mark.parametrize("locks", ["kept", "none-yet"])
@pytest.mark.parametrize("prepare, args", [
    (account_report, ["account"]),
    (verified_by_the_relay, ["devices"]),
    (terminal_settings, ["terminal", "--no-ask"]),
    (settings, ["share", "off"]),
], ids=["account", "devices", "terminal", "share"])
def test_a_command_that_changes_nothing_works_on_a_read_only_folder(env, prepare, args, locks):
    machine = env.machine
    prepare(env)
    first = machine.run(*args, timeout=PLENTY)
    assert (first.returncode, first.stderr) == (0, ""), first.stdout
    folder = machine.lorquin_config
    if locks == "none-yet":
        for lock in folder.glob("*.lock"):
            lock.unlink()
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    machine.prefix = read_only(folder)
    again = machine.run(*args, timeout=PLENTY)
    assert (again.returncode, again.stderr) == (0, ""), again.stdout
    if args != ["devices"]:  # the devices' "last seen" moves on
        assert again.stdout == first.stdout
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


# ---- The writer on a full disk, a directory at the name, a FIFO at the temporary name -------

@pytest.fixture
def tiny_disk(machine):
    """The configuration directory on a 16 KiB tmpfs."""
    with tiny_tmpfs() as mount:
        yield lambda: mount(machine.lorquin_config)


@pytest.mark.parametrize("place", PLACES, ids=PLACE_IDS)
def test_a_save_on_a_full_disk_fails_and_leaves_nothing(machine, service, tiny_disk, place):
    place.prepare(machine, service)
    tiny_disk()
    path = place.path(machine)
    write_json(path, place.old)
    before = path.read_bytes()
    fill(path.parent)
    r = place.run(machine)
    temp = path.parent / place.temp
    reason = f"{temp}: No space left on device (os error 28)"
    assert (r.returncode, r.stdout, r.stderr) == tuple(
        part.format(reason) if isinstance(part, str) else part for part in place.failed)
    assert path.read_bytes() == before
    assert not temp.exists()


@pytest.mark.parametrize("place", PLACES, ids=PLACE_IDS)
def test_a_directory_at_the_file_fails_the_save_and_leaves_no_temporary_file(machine, service, place):
    place.prepare(machine, service)
    path = place.path(machine)
    path.mkdir(parents=True)
    (path / "inside").write_text("kept")
    r = place.run(machine)
    reason = f"{path}: Is a directory (os error 21)"
    if place.name == "config.json":
        # Settings that cannot be read are never written over.
        reason = (f"Not saved: {path} could not be read (not a regular file); saving would replace its settings "
                  "with the defaults.")
    assert (r.returncode, r.stdout, r.stderr) == tuple(
        part.format(reason) if isinstance(part, str) else part for part in place.failed)
    assert (path / "inside").read_text() == "kept"
    # The whole new session (or settings) must not stay behind in the clear.
    assert sorted(os.listdir(path.parent)) == sorted([place.name, lock_name(place)])


@pytest.mark.parametrize("planted", ["fifo", "link"])
@pytest.mark.parametrize("place", PLACES, ids=PLACE_IDS)
def test_something_planted_at_the_temporary_name_is_refused_by_name(machine, service, place, planted, tmp_path):
    place.prepare(machine, service)
    path = place.path(machine)
    write_json(path, place.old)
    before = path.read_bytes()
    temp = path.parent / place.temp
    victim = tmp_path / "victim"
    victim.write_text("untouched")
    reader = None
    if planted == "fifo":
        os.mkfifo(temp, 0o666)
        reader = os.open(temp, os.O_RDONLY | os.O_NONBLOCK)
    else:
        os.symlink(victim, temp)
    try:
        r = place.run(machine)
        # Nothing is written into what stands there: a reader waiting on a
        # FIFO gets nothing, a link's target stays as it was.
        if reader is not None:
            assert os.read(reader, 65536) == b""
    finally:
        if reader is not None:
            os.close(reader)
    reason = f"{temp}: not a regular file"
    assert (r.returncode, r.stdout, r.stderr) == tuple(
        part.format(reason) if isinstance(part, str) else part for part in place.failed)
    assert victim.read_text() == "untouched"
    assert path.read_bytes() == before
    # What was planted stays for the user to find by the name in the error.
    assert (stat.S_ISLNK if planted == "link" else stat.S_ISFIFO)(os.lstat(temp).st_mode)


# ---- Two commands at once -------------------------------------------------------------------

def signed_in(base):
    """A session the service at `base` issued."""
    return {"first_run": 1.5, "session": "tok", "account": "acc0", "email": "old@example.org", "verified": False,
            "url": base}


ME = {"json": {"account": "acc0", "email": "stale@example.org", "verified": True, "logins": [], "devices": [],
               "sessions": 1}}
ME_ENDED = {"status": 401, "json": {"error": "Not signed in"}}


def signed_out(base):
    return lambda v: v == {"first_run": 1.5, "url": base}


def signed_in_anew(base):
    return lambda v: v == {"first_run": 1.5, "session": "new-tok", "account": "acc1", "email": "a@example.org",
                           "verified": True, "url": base}


@pytest.mark.parametrize("me, other, input, want", [
    # A sign-out that ended while the service answered stays signed out.
    (ME, ["logout"], None, signed_out),
    (ME_ENDED, ["logout"], None, signed_out),
    # A sign-in that completed meanwhile keeps its session and its account.
    (ME, ["login", "--email", "a@example.org"], "123456\n", signed_in_anew),
    (ME_ENDED, ["login", "--email", "a@example.org"], "123456\n", signed_in_anew),
], ids=["logout-answered", "logout-ended", "login-answered", "login-ended"])
def test_account_waiting_on_the_service_keeps_what_ended_meanwhile(machine, service, me, other, input, want):
    write_json(machine.lorquin_config / "account.json", signed_in(service.base))
    service.answer({"/v2/account/me": {**me, "hold": "go"},
                    "/v2/account/providers": {"json": {"providers": []}},
                    "/v2/account/email/start": {"json": {}},
                    "/v2/account/email/verify": {"json": NEW_SESSION},
                    "/v2/account/logout": {"json": {}}})
    account = machine.start("account", "--json")
    wait_for(lambda: service.requests("/v2/account/me"), "the account report to ask the service")
    r = machine.run(*other, input=input)
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    service.release("go")
    code, out, err = finish(account)
    assert (code, err) == (0, ""), out
    # The report is the answer about the session it asked for.
    assert "offline" not in json.loads(out)
    stored = read_json(machine.lorquin_config / "account.json")
    assert want(service.base)(stored), stored


@pytest.mark.parametrize("ending, path", [
    (["logout"], "/v2/account/logout"),
    (["account", "delete", "--yes"], "/v2/account/delete"),
], ids=["logout", "delete"])
def test_a_sign_out_that_ends_after_a_sign_in_keeps_the_new_session(machine, service, ending, path):
    """A sign-out (or deletion) waits on the service while a sign-in
    completes: what it clears when it ends is the session it ended, not the
    one the sign-in saved meanwhile."""
    write_json(machine.lorquin_config / "account.json", signed_in(service.base))
    held = {"json": {}, "hold": "go"}
    answers = {"/v2/account/email/start": {"json": {}},
               "/v2/account/email/verify": {"json": NEW_SESSION},
               # The sign-in ends the session it replaces without waiting.
               "/v2/account/logout": [held, {"json": {}}] if path == "/v2/account/logout" else {"json": {}}}
    if path != "/v2/account/logout":
        answers[path] = held
    service.answer(answers)
    signing_out = machine.start(*ending)
    wait_for(lambda: service.requests(path), "the sign-out to ask the service")
    r = machine.run("login", "--email", "a@example.org", input="123456\n")
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert read_json(machine.lorquin_config / "account.json")["session"] == "new-tok"
    service.release("go")
    code, out, err = finish(signing_out)
    assert (code, err) == (0, ""), out
    stored = read_json(machine.lorquin_config / "account.json")
    assert signed_in_anew(service.base)(stored), stored


def delayed_renames(seconds):
    """strace words that hold back every rename of the command: it has read
    its file and written the temporary one when the rename comes."""
    calls = "rename,renameat,renameat2"
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={calls}",
            "-e", f"inject={calls}:delay_enter={seconds * 1_000_000}"]


@pytest.mark.parametrize("name, temp, old, first, second, want", [
    ("terminal.json", "terminal.tmp", {"enabled": False, "ask": True, "allowed": []},
     ["terminal", "--allow", "00112233445566aa"], ["terminal", "--no-ask"],
     lambda v: v == {"enabled": False, "ask": False, "allowed": ["00112233445566aa"]}),
    ("config.json", "config.json.tmp", {"sharing": {"enabled": False, "port": 8765, "key": "k" * 43}},
     ["share", "new-key"], ["share", "on", "--port", "9000"],
     lambda v: v["sharing"]["enabled"] is True and v["sharing"]["port"] == 9000 and v["sharing"]["key"] != "k" * 43),
], ids=["terminal", "config"])
def test_two_commands_changing_one_file_keep_both_changes(machine, name, temp, old, first, second, want):
    machine.stub("ip", stdout=IP_ADDR)
    path = machine.lorquin_config / name
    write_json(path, old)
    # The first command stops between its read and its rename; the second
    # runs meanwhile.
    slow = machine.start(*first, wrapper=delayed_renames(3),
                         env={"ASAN_OPTIONS": "abort_on_error=0:detect_leaks=0"})
    wait_for(lambda: (path.parent / temp).exists() or slow.poll() is not None, "the first command to write")
    r = machine.run(*second, timeout=PLENTY)
    # A wait of more than a second is said.
    assert r.returncode == 0 and r.stderr in ("", notice(path.with_suffix(".lock"))), r
    code, out, err = finish(slow)
    assert (code, err) == (0, ""), out
    stored = read_json(path)
    assert want(stored), stored


def test_two_commands_making_the_certificate_make_one_pair(machine, tmp_path):
    """The second `share on` waits while the first makes the certificate
    pair (and says so), then finds it made: one key, matching its
    certificate."""
    machine.stub("ip", stdout=IP_ADDR)
    made = machine.tmp / "req.calls"
    gate = machine.tmp / "go"
    openssl = machine.bin / "openssl"
    openssl.write_text("#!/bin/sh\n"
                       f'if [ "$1" = req ]; then echo $$ >> "{made}"\n'
                       f'  while [ ! -e "{gate}" ]; do sleep 0.02; done\nfi\n'
                       'exec /usr/bin/openssl "$@"\n')
    openssl.chmod(0o755)

    def makers():
        return made.read_text().split() if made.exists() else []
    first = machine.start("share", "on")
    wait_for(lambda: len(makers()) == 1, "the first command to make the pair")
    errors = tmp_path / "stderr"
    second = machine.start("share", "on", stderr=errors)
    wait_for(lambda: errors.read_text() or len(makers()) == 2 or second.poll() is not None,
             "the second command to wait or to make a pair of its own")
    gate.touch()
    code, out, err = finish(first)
    assert (code, err) == (0, ""), out
    code, out, _ = finish(second)
    assert (code, errors.read_text()) == (0, notice(machine.lorquin_config / "share-cert.lock")), out
    assert len(makers()) == 1
    config = machine.lorquin_config
    cert_key = subprocess.run(["/usr/bin/openssl", "x509", "-in", config / "share-cert.pem", "-noout", "-pubkey"],
                              capture_output=True, text=True, check=True).stdout
    key = subprocess.run(["/usr/bin/openssl", "pkey", "-in", config / "share-key.pem", "-pubout"],
                         capture_output=True, text=True, check=True).stdout
    assert cert_key == key
    assert not list(config.glob("*.tmp"))
