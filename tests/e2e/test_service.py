"""The service command: the agent's system unit for a named user."""
import pathlib
import shutil
import subprocess

import pytest

from conftest import BUILD

DISABLE_USER_COPY = ["-u", "bob", "--", "systemctl", "--user", "disable", "--now",
                     "lorquin-agent.service"]
UNIT = "lorquin-agent@bob.service"


def refusal(sub):
    return (f"Name the account the agent runs as: sudo lorquin service {sub} --user <name> "
            "(never root: terminal sessions run as this user).\n")


# Accounts the system resolves while the tests run, beside those of
# /etc/passwd: name -> user id.
ACCOUNTS = {
    "bob": 1001, "_svc": 1002, "Bob.Smith-2": 1003, "b" * 32: 1004, "alice@example.com": 1005,
    "EXAMPLE\\alice": 1006, "a" * 233: 1007, "a" * 234: 1008, "1234": 1234, "-opt": 1009,
    "zoé": 1010, ".dot": 1011, "toor": 0,
}


@pytest.fixture
def accounts(machine):
    """Runs lorquin in a mount namespace of its own whose /etc/passwd also
    holds ACCOUNTS."""
    passwd = machine.tmp / "passwd"
    passwd.write_text(pathlib.Path("/etc/passwd").read_text() + "".join(
        f"{name}:x:{uid}:{uid}::/home/x:/bin/sh\n" for name, uid in ACCOUNTS.items()))
    unshare, mount = shutil.which("unshare"), shutil.which("mount")
    if not unshare or not mount:
        pytest.skip("no unshare or mount")
    # Absolute paths: some tests give lorquin a PATH without the system's tools.
    machine.prefix = [unshare, "--mount", "/bin/sh", "-c",
                      f'{mount} --bind "$0" /etc/passwd && exec "$@"', str(passwd)]
    probe = subprocess.run([*machine.prefix, "/bin/true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.strip()}")
    return machine


@pytest.fixture
def tools(accounts):
    accounts.stub("systemctl")
    accounts.stub("runuser")
    return accounts


@pytest.mark.parametrize("runuser_exit", [0, 1])
def test_enable(tools, runuser_exit):
    tools.stub("runuser", exit=runuser_exit, stdout="from runuser\n")
    tools.stub("systemctl", stdout="from systemctl\n")
    r = tools.run("service", "enable", "--user", "bob")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("from runuser\nfrom systemctl\n"
                        f"The agent runs as bob from now on, also without anyone logged in ({UNIT}).\n")
    assert tools.calls("runuser") == [DISABLE_USER_COPY]
    assert tools.calls("systemctl") == [["enable", "--now", UNIT]]


def test_enable_refused(tools):
    tools.stub("systemctl", exit=1, stderr="Access denied\n")
    r = tools.run("service", "enable", "--user", "bob")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == f"Access denied\nCould not enable {UNIT} (run with sudo).\n"


def test_enable_takes_sudo_user(tools):
    r = tools.run("service", "enable", env={"SUDO_USER": "bob"})
    assert r.returncode == 0
    assert tools.calls("systemctl") == [["enable", "--now", UNIT]]


def test_user_option_wins_over_sudo_user(tools):
    r = tools.run("service", "disable", "--user", "bob", env={"SUDO_USER": "alice"})
    assert r.returncode == 0
    assert tools.calls("systemctl") == [["disable", "--now", UNIT]]


@pytest.mark.parametrize("exit,status,stdout,stderr", [
    (0, 0, f"Stopped {UNIT}.\n", ""),
    (5, 1, "", f"Could not disable {UNIT} (run with sudo).\n"),
])
def test_disable(tools, exit, status, stdout, stderr):
    tools.stub("systemctl", exit=exit)
    r = tools.run("service", "disable", "--user", "bob")
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)
    assert tools.calls("systemctl") == [["disable", "--now", UNIT]]
    assert tools.calls("runuser") == []


@pytest.mark.parametrize("args", [
    ["status", "--user", "bob"],
    ["restart", "--user", "bob"],
    # The sub-command is the word right after "service", here "--user".
    ["--user", "bob", "enable"],
])
def test_status_display(tools, args):
    tools.stub("systemctl", exit=3, stdout="inactive (dead)\n")
    r = tools.run("service", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "inactive (dead)\n", "")
    assert tools.calls("systemctl") == [["status", "--no-pager", "-n", "0", UNIT]]
    assert tools.calls("runuser") == []


def test_status_without_sub_command(tools):
    r = tools.run("service", env={"SUDO_USER": "bob"})
    assert r.returncode == 0
    assert tools.calls("systemctl") == [["status", "--no-pager", "-n", "0", UNIT]]


@pytest.mark.parametrize("args,env,sub", [
    (["enable"], {}, "enable"),
    ([], {}, "status"),
    (["enable", "--user", "root"], {}, "enable"),
    (["enable"], {"SUDO_USER": "root"}, "enable"),
    (["disable", "--user", ""], {"SUDO_USER": "bob"}, "disable"),
    (["enable", "--user"], {}, "enable"),
    (["enable"], {"SUDO_USER": ""}, "enable"),
    # Not user names: they would change the unit name or runuser's arguments.
    (["enable", "--user", "-rf"], {}, "enable"),
    (["enable", "--user", "--help"], {}, "enable"),
    (["enable", "--user", "bob;id"], {}, "enable"),
    (["enable", "--user", "bob smith"], {}, "enable"),
    (["enable", "--user", "../bob"], {}, "enable"),
    (["enable", "--user", "bob/x"], {}, "enable"),
    (["enable", "--user", "bob@x"], {}, "enable"),
    (["enable", "--user", ".bob"], {}, "enable"),
    (["enable", "--user", "0"], {}, "enable"),
    (["enable", "--user", "b" * 33], {}, "enable"),
    (["enable", "--user", "zoé"], {}, "enable"),
    (["enable", "--user", "bob\n"], {}, "enable"),
    (["status", "--user", "*"], {}, "status"),
])
def test_refuses_missing_root_and_invalid_users(tools, args, env, sub):
    r = tools.run("service", *args, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", refusal(sub))
    assert tools.calls("systemctl") == []
    assert tools.calls("runuser") == []


@pytest.mark.parametrize("name", ["bob", "_svc", "Bob.Smith-2", "b" * 32])
def test_accepts_valid_user_names(tools, name):
    r = tools.run("service", "disable", "--user", name)
    assert r.returncode == 0
    assert tools.calls("systemctl") == [["disable", "--now", f"lorquin-agent@{name}.service"]]


def test_refuses_any_name_of_the_superuser(tools, tmp_path):
    """A second name for user id 0 is root all the same."""
    passwd = tmp_path / "passwd"
    passwd.write_text(pathlib.Path("/etc/passwd").read_text() + "toor:x:0:0::/root:/bin/sh\n"
                      "carol:x:1234:1234::/home/carol:/bin/sh\n")
    script = 'mount --bind "$0" /etc/passwd && "$1" service enable --user "$2"'
    results = {}
    for name in ("toor", "carol"):
        try:
            results[name] = subprocess.run(
                ["unshare", "--mount", "sh", "-c", script, str(passwd), str(BUILD / "cli" / "lorquin"),
                 name], env=tools.env, capture_output=True, text=True, timeout=300)
        except FileNotFoundError:
            pytest.skip("no unshare")
        if "unshare failed" in results[name].stderr or "mount:" in results[name].stderr:
            pytest.skip("no mount namespaces here")
    assert (results["toor"].returncode, results["toor"].stderr) == (2, refusal("enable"))
    assert results["carol"].returncode == 0
    assert tools.calls("systemctl") == [["enable", "--now", "lorquin-agent@carol.service"]]


@pytest.mark.parametrize("name", ["alice@example.com", "EXAMPLE\\alice", "a" * 233, ".dot"])
def test_accepts_any_ordinary_account_a_unit_instance_can_name(tools, name):
    unit = f"lorquin-agent@{name}.service"
    r = tools.run("service", "enable", "--user", name)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"The agent runs as {name} from now on, also without anyone logged in ({unit}).\n"
    assert tools.calls("runuser") == [["-u", name, "--", "systemctl", "--user", "disable", "--now",
                                       "lorquin-agent.service"]]
    assert tools.calls("systemctl") == [["enable", "--now", unit]]
    r = tools.run("service", "disable", env={"SUDO_USER": name})
    assert (r.returncode, r.stdout) == (0, f"Stopped {unit}.\n")


@pytest.mark.parametrize("name", [
    "a" * 234,            # the unit name would pass 255 characters
    "1234",               # all digits: the service manager reads a user id
    "-opt",               # an option to runuser
    "zoé",                # not a unit name character
    "toor",               # user id 0
    "dave@example.com",   # no such account
    "bob:x",
])
def test_refuses_names_a_unit_cannot_hold_or_no_ordinary_account_has(tools, name):
    for sub, env, args in (("enable", {}, ["--user", name]), ("status", {"SUDO_USER": name}, [])):
        r = tools.run("service", sub, *args, env=env)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", refusal(sub))
    assert tools.calls("systemctl") == []
    assert tools.calls("runuser") == []
