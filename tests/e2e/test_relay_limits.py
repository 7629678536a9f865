"""The relay commands when this machine runs out of threads or memory: a user
at its process limit (the kernel refuses the runtime's threads), and memory
that runs out at any step of a create or a join. Each command ends, says why
once and in its own words, leaves nothing running, and what it did that
cannot be undone (an account the relay registered, a join it took) reaches
the user. Against the fake relay on loopback."""
import contextlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import BUILD, Machine, start_fake
from local_support import open_to

RECOVERY_HEAD = "Recovery code (store it somewhere safe; it is the only way back if you lose every device):\n"
CODE = r"[0-9A-HJKMNP-TV-Z]{4}(?:-[0-9A-HJKMNP-TV-Z]{4}){3}"
REFUSED = "relay runtime: could not start a thread: Resource temporarily unavailable (os error 11)"
# A process limit counts every process and thread of the user, so the runs
# are made as a user of their own, whom nothing else on the machine runs as.
FIRST_UID, UIDS = 47000, 1000


def processes_of(uid):
    """Pids of the processes whose real user is `uid`."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            lines = (entry / "status").read_text().splitlines()
        except OSError:
            continue
        for line in lines:
            if line.startswith("Uid:") and int(line.split()[1]) == uid:
                pids.append(int(entry.name))
    return pids


@pytest.fixture(scope="module")
def lone_uid():
    """A user id that no process runs as."""
    start = (os.getpid() * 7) % UIDS
    for step in range(UIDS):
        uid = FIRST_UID + (start + step) % UIDS
        if not processes_of(uid):
            return uid
    raise AssertionError("no free user id")


class Relay:
    def __init__(self, directory):
        self.dir = directory
        self.proc, self.url = start_fake("relay_v1.py", directory)

    def tenants(self):
        """The ids of the relay 2.0 accounts the relay holds."""
        state = self.dir / "v2-state.json"
        return set(json.loads(state.read_text())["tenants"]) if state.exists() else set()


@pytest.fixture(scope="module")
def fake(tmp_path_factory):
    relay = Relay(tmp_path_factory.mktemp("relay"))
    yield relay
    relay.proc.kill()
    relay.proc.wait()


@pytest.fixture(scope="module")
def relay(fake):
    return fake.url


@pytest.fixture(scope="module")
def place():
    """A directory every user may pass through, for machines run as another
    user (pytest's own base directory is private to root)."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="lorquin-limits-"))
    top.chmod(0o711)
    yield top
    shutil.rmtree(top, ignore_errors=True)


def machine_of(place, name, uid, signed_in=False):
    m = Machine(place / name)
    if signed_in:
        m.lorquin_config.mkdir(parents=True)
        (m.lorquin_config / "account.json").write_text('{"session": "session-token"}')
    open_to(m, uid)
    # The leak check at the end runs on a thread of its own, which the limit refuses too.
    m.env["ASAN_OPTIONS"] = "abort_on_error=0:detect_leaks=0"
    return m


@pytest.fixture(scope="module")
def owner(relay, place, lone_uid):
    """The first machine of an account, run as the lone user."""
    a = machine_of(place, "owner", lone_uid, signed_in=True)
    created = a.run("create", "--invite", "inv", "--url", relay, "--name", "alpha", user=lone_uid)
    assert created.returncode == 0 and created.stdout.startswith(RECOVERY_HEAD), created
    return a


@contextlib.contextmanager
def process_limit(m, limit):
    m.prefix = ["prlimit", f"--nproc={limit}"]
    try:
        yield
    finally:
        m.prefix = []


# With room for only one thread (2) or two (3) no command gets the threads it
# needs; with room for ten, as many as the runtime ever starts at once, every
# one works.
@pytest.mark.parametrize("limit", range(2, 11))
def test_relay_commands_at_a_process_limit_end_and_say_so(relay, place, lone_uid, owner, limit):
    joining = machine_of(place, f"joining-{limit}", lone_uid)
    paired = owner.run("pair", "--role", "admin", user=lone_uid)
    code = re.match(f"Pairing code: ({CODE})", paired.stdout).group(1)

    runs = {}
    for name, m, words in [("join", joining, ["join", code, "--url", relay, "--name", "beta"]),
                           ("devices", owner, ["devices"]),
                           ("rotate", owner, ["rotate"])]:
        with process_limit(m, limit):
            result = m.run(*words, user=lone_uid)
        runs[name] = result
        # Ended by itself, with a status of its own: no signal, no core.
        assert result.returncode in (0, 1), (name, result)
        assert processes_of(lone_uid) == [], name
        said = result.stdout + result.stderr
        if result.returncode == 1:
            assert REFUSED in said and "internal error" not in said, (name, result)
        assert "timed out" not in said, (name, result)

    if limit <= 3:
        # The runtime's two workers and one pool thread never fit.
        assert all(r.returncode == 1 for r in runs.values()), runs
        assert runs["devices"].stdout == f"Relay not reachable: {REFUSED}\n"
        assert runs["rotate"].stdout == f"{REFUSED}\n"
        assert not (joining.lorquin_config / "relay2-identity.json").exists()
    if limit == 10:
        assert all(r.returncode == 0 for r in runs.values()), runs


# ---- Memory that runs out at any step ----

# lorquin built with an allocator that fails every allocation from a given
# one on (tests/unit/support/alloc_failure.cpp): the allocation number walks
# through the command, so every step of it is made to fail, the same way at
# every run of the test. Counted over the main thread's allocations alone,
# whose order no relay thread changes, the number falls on the same step of
# the command's own work every time.
ALLOC_FAILING = BUILD / "tests" / "unit" / "lorquin-alloc-failing"
needs_alloc_failing = pytest.mark.skipif(not ALLOC_FAILING.exists(), reason="no build with the failing allocator")
# Words of another cause than memory: none may stand in for it.
WRONG_WORDS = ["timed out", "Network Error", "relay not reachable", "cryptography failure", "internal error",
               "Resource temporarily unavailable"]
CONNECTED = "Connected. This machine now appears on your other devices.\n"
RECOVERED = "Connected with your recovery code.\n"


def run_failing(m, words, fail_at=None, fail_at_main=None, count_to=None):
    """`words` run by the failing build on machine `m`: every allocation from
    number `fail_at` on fails (or from the main thread's `fail_at_main`);
    `count_to` receives how many there were, and how many on the main thread."""
    cmd, env = m.command(*words)
    env = {**env, "ASAN_OPTIONS": "abort_on_error=0:detect_leaks=0"}
    if fail_at is not None:
        env["LORQUIN_TEST_FAIL_ALLOC_AT"] = str(fail_at)
    if fail_at_main is not None:
        env["LORQUIN_TEST_FAIL_MAIN_ALLOC_AT"] = str(fail_at_main)
    if count_to is not None:
        env["LORQUIN_TEST_ALLOC_COUNT"] = str(count_to)
    return subprocess.run([str(ALLOC_FAILING), *cmd[1:]], env=env, capture_output=True, text=True, timeout=600)


def said_once_and_rightly(result):
    """Memory that ran out is said once when the command failed for it, never
    twice, and in no other words."""
    said = result.stdout + result.stderr
    assert result.returncode in (0, 1), result
    assert said.count("out of memory") == (1 if result.returncode == 1 else 0) or (
        result.returncode == 0 and said.count("out of memory") <= 1), result
    for words in WRONG_WORDS:
        assert words not in said, (words, result)


class Creates:
    """`lorquin create` on fresh signed-in machines, each run as the failing
    build, against the module's fake relay."""

    def __init__(self, fake, place):
        self.fake, self.place, self.runs = fake, place, 0

    def run(self, fail_at=None, count_to=None):
        self.runs += 1
        m = Machine(self.place / f"create-{self.runs}")
        m.lorquin_config.mkdir(parents=True)
        (m.lorquin_config / "account.json").write_text('{"session": "session-token"}')
        before = self.fake.tenants()
        result = run_failing(m, ["create", "--invite", "inv", "--url", self.fake.url, "--name", "alpha"],
                             fail_at=fail_at, count_to=count_to)
        return result, self.fake.tenants() - before


@pytest.fixture(scope="module")
def creates(fake, place):
    return Creates(fake, place)


@pytest.fixture(scope="module")
def create_steps(creates, place):
    """How many allocations a create makes, and the first one whose failure
    no longer keeps the relay from registering the account (memory runs out
    while its answer is read)."""
    count = place / "create-count"
    done, _ = creates.run(count_to=count)
    assert done.returncode == 0, done
    total = int(count.read_text().split()[0])
    low, high = 0, total
    while high - low > 1:
        middle = (low + high) // 2
        _, registered = creates.run(fail_at=middle)
        low, high = (low, middle) if registered else (middle, high)
    return total, high


# Where the allocations start to fail: counted from the first one that lets
# the relay register the account, spread over the whole command, and its end.
CREATE_POINTS = ([("registered", d) for d in (-64, -8, -1, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 4096,
                                              16384, 65536)]
                 + [("fraction", f / 10) for f in range(1, 10)] + [("end", d) for d in (1, 4, 16, 64, 256)])


@needs_alloc_failing
@pytest.mark.parametrize("where, offset", CREATE_POINTS, ids=[f"{w}{o:+}" for w, o in CREATE_POINTS])
def test_create_that_runs_out_of_memory_shows_the_code_of_every_account_the_relay_registered(
        creates, create_steps, where, offset):
    total, registration = create_steps
    fail_at = {"registered": registration + offset, "fraction": int(total * offset), "end": total - offset}[where]
    result, registered = creates.run(fail_at=fail_at)
    said_once_and_rightly(result)
    codes = re.findall(r"^  (lqr2-([0-9a-f]{16})-[A-Za-z0-9_-]{86})$", result.stdout, re.M)
    # The account the relay holds is never one its owner has no code for.
    for tenant in registered:
        assert tenant in [t for _, t in codes], (tenant, result)
    if registered:
        assert result.stdout.startswith(RECOVERY_HEAD), result


# lorquin built without the sanitizers, which reserve terabytes of address
# space at start, so that it can run under a real address-space limit.
UNSANITIZED = BUILD / "tests" / "unit" / "lorquin-unsanitized"
needs_unsanitized = pytest.mark.skipif(not UNSANITIZED.exists(), reason="no build of lorquin without sanitizers")
# Address-space limits in MiB, from one under which the command cannot start
# its runtime to one at which it has room for everything; the threads' stacks
# and the allocator's arenas take most of it, so which step each limit stops
# depends on the machine: what is asserted holds at every one.
ADDRESS_SPACE_MIB = [24, 32, 40, 42, 44, 46, 48, 52, 56, 64, 72, 80, 84, 88, 96, 128, 156, 192, 512, 1024]


def run_unsanitized(m, words, mib=None):
    """`words` run by the build without sanitizers on machine `m`, under an
    address-space limit of `mib` MiB when one is given."""
    cmd, env = m.command(*words)
    limit = ["prlimit", f"--as={mib * 1024 * 1024}", "--core=0"] if mib is not None else []
    return subprocess.run([*limit, str(UNSANITIZED), *cmd[1:]], env=env, capture_output=True, text=True, timeout=600)


def completes_or_says_out_of_memory(result):
    """The command succeeded, or failed and said "out of memory" once; the
    relay on loopback answers at once, so no other cause (a time-out, the
    network, a thread refused) may stand in for memory."""
    said = result.stdout + result.stderr
    assert result.returncode in (0, 1), result
    if result.returncode == 1:
        assert said.count("out of memory") == 1, result
    else:
        assert said.count("out of memory") == 0, result
    for words in WRONG_WORDS:
        assert words not in said, (words, result)


@needs_unsanitized
@pytest.mark.parametrize("mib", ADDRESS_SPACE_MIB)
def test_create_under_an_address_space_limit_shows_the_code_of_every_account_the_relay_registered(
        fake, place, mib):
    m = Machine(place / f"create-as-{mib}")
    m.lorquin_config.mkdir(parents=True)
    (m.lorquin_config / "account.json").write_text('{"session": "session-token"}')
    before = fake.tenants()
    result = run_unsanitized(m, ["create", "--invite", "inv", "--url", fake.url, "--name", "alpha"], mib)
    registered = fake.tenants() - before
    completes_or_says_out_of_memory(result)
    codes = re.findall(r"^  lqr2-([0-9a-f]{16})-[A-Za-z0-9_-]{86}$", result.stdout, re.M)
    for tenant in registered:
        assert tenant in codes, (tenant, result)
    if result.returncode == 0:
        assert result.stdout.startswith(RECOVERY_HEAD) and len(registered) == 1, result


@pytest.fixture(scope="module")
def account_to_join(fake, place):
    """An account with its recovery code, that machines join under an
    address-space limit. Its owner runs without sanitizers and without a
    limit: a pairing code's key derivation under the sanitizers can take most
    of the pair's 40 s on a loaded machine."""
    owner = Machine(place / "as-owner")
    owner.lorquin_config.mkdir(parents=True)
    (owner.lorquin_config / "account.json").write_text('{"session": "session-token"}')
    created = run_unsanitized(owner, ["create", "--invite", "inv", "--url", fake.url, "--name", "alpha"])
    assert created.returncode == 0, created
    recovery = re.search(r"^  (lqr2-[0-9a-f]{16}-[A-Za-z0-9_-]{86})$", created.stdout, re.M).group(1)
    return owner, recovery


# A join with a pairing code (the code's key derivation runs on a relay
# thread) and with the account's recovery code.
@needs_unsanitized
@pytest.mark.parametrize("mib", ADDRESS_SPACE_MIB)
@pytest.mark.parametrize("how", ["code", "recovery"])
def test_join_under_an_address_space_limit_completes_or_says_out_of_memory(fake, place, account_to_join, how, mib):
    owner, recovery = account_to_join
    m = Machine(place / f"join-as-{how}-{mib}")
    if how == "code":
        paired = run_unsanitized(owner, ["pair"])
        assert paired.returncode == 0, paired
        words = ["join", re.match(f"Pairing code: ({CODE})", paired.stdout).group(1)]
    else:
        words = ["join", "--recovery", recovery]
    result = run_unsanitized(m, [*words, "--url", fake.url, "--name", f"{how}-{mib}"], mib)
    completes_or_says_out_of_memory(result)
    joined = (m.lorquin_config / "relay2-identity.json").exists()
    if result.returncode == 0:
        assert joined, result
    # A join this machine kept is said, whatever ended the command after it.
    if joined:
        assert result.stdout.startswith(CONNECTED if how == "code" else RECOVERED), result


class Joins:
    """`lorquin join` as the failing build, each with an account of its own
    made by that build with nothing failing (its log, and so the join's work,
    the same at every run)."""

    def __init__(self, fake, place):
        self.fake, self.place, self.runs = fake, place, 0

    def run(self, fail_at=None, fail_at_main=None, count_to=None, relay_v2=None):
        """`relay_v2`: the fake relay's relay 2.0 control (v2.json) during the join alone."""
        self.runs += 1
        owner = Machine(self.place / f"join-owner-{self.runs}")
        owner.lorquin_config.mkdir(parents=True)
        (owner.lorquin_config / "account.json").write_text('{"session": "session-token"}')
        # The account is made by the same build with no allocation failing:
        # its waits, like the join's, are beyond what a loaded machine takes
        # (a pairing code's key derivation under the sanitizers can take most
        # of the shipped pair's 40 s).
        made = run_failing(owner, ["create", "--invite", "inv", "--url", self.fake.url])
        assert made.returncode == 0, made
        paired = run_failing(owner, ["pair"])
        code = re.match(f"Pairing code: ({CODE})", paired.stdout).group(1)
        joining = Machine(self.place / f"joining-failing-{self.runs}")
        control = self.fake.dir / "v2.json"
        if relay_v2 is not None:
            control.write_text(json.dumps(relay_v2))
        try:
            return run_failing(joining, ["join", code, "--url", self.fake.url, "--name", "beta"], fail_at,
                               fail_at_main, count_to)
        finally:
            control.unlink(missing_ok=True)


@pytest.fixture(scope="module")
def joins(fake, place):
    return Joins(fake, place)


@pytest.fixture(scope="module")
def join_steps(joins, place):
    count = place / "join-count"
    done = joins.run(count_to=count)
    assert done.returncode == 0 and done.stdout.startswith(CONNECTED), done
    total, main = map(int, count.read_text().split())
    return total, main


# The main thread's last allocations come after the join is done (the relay
# took this machine, its files are saved, its name is published): memory that
# runs out there, while the answer is made and shown, leaves the join said.
# Anywhere in the whole command it says only once why it ended.
JOIN_POINTS = ([("main_end", d, True) for d in (4, 8, 16, 24, 32, 40)]
               + [("fraction", f, False) for f in (0.1, 0.25, 0.5, 0.75, 0.9, 0.99)])


@needs_alloc_failing
@pytest.mark.parametrize("where, offset, done", JOIN_POINTS, ids=[f"{w}{o}" for w, o, _ in JOIN_POINTS])
def test_join_that_runs_out_of_memory_says_so_once_and_what_it_did(joins, join_steps, where, offset, done):
    total, main = join_steps
    if where == "main_end":
        result = joins.run(fail_at_main=main - offset)
    else:
        result = joins.run(fail_at=int(total * offset))
    said_once_and_rightly(result)
    if done:
        assert result.stdout.startswith(CONNECTED), result


# The path a join takes, and with it the step an allocation number falls on,
# does not depend on how fast the machine is: a relay that answers the health
# probe later than the shipped program's 4 seconds (as a fake relay on a
# loaded machine may) still gets a relay 2.0 join, made and said, when memory
# runs out at its end.
@needs_alloc_failing
def test_join_that_runs_out_of_memory_at_its_end_is_the_same_join_with_a_slow_relay(joins, join_steps):
    _, main = join_steps
    result = joins.run(fail_at_main=main - 8, relay_v2={"delays": {"health": 5}})
    said_once_and_rightly(result)
    assert result.stdout.startswith(CONNECTED), result
