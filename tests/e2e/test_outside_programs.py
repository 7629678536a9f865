"""Every command that starts an outside program, with that program missing
from PATH or not executable there: the command says that the program could
not be started and its exit status is 1. A program that could not be started
is never taken for one that ran and had nothing to say, nor for one that ran
and failed (whose own words the command would show, or answer with advice
for a program that ran)."""
import json

import pytest

from local_support import write_program
from share_support import IP_ADDR

AGENT_UNIT = "lorquin-agent@nobody.service"
NOT_STOPPED = "The agent's user service of nobody (lorquin-agent.service) was not stopped.\n"
HEADINGS = "== agent (user service)\n== agent (system service) and helper\n"
WHY = {"missing": "No such file or directory (os error 2)", "not executable": "Permission denied (os error 13)"}


def sharing_on(machine):
    machine.lorquin_config.mkdir(parents=True, exist_ok=True)
    (machine.lorquin_config / "config.json").write_text(
        json.dumps({"sharing": {"enabled": True, "port": 8765, "key": "k" * 43}}))


def not_started(program, why):
    return f"{program} could not be started: {why}\n"


# words, the programs that cannot be started, the stand-ins that run, what
# the machine holds first, then the status, standard output and standard
# error, with {runuser}, {systemctl}, {journalctl}, {openssl} and {ip} for
# the program's could-not-be-started line.
CASES = {
    "service status": (["service", "status", "--user", "nobody"], ["systemctl"], [], None,
                       1, "", "{systemctl}"),
    "service disable": (["service", "disable", "--user", "nobody"], ["systemctl"], [], None,
                        1, "", "{systemctl}" + f"Could not disable {AGENT_UNIT} (run with sudo).\n"),
    "service enable": (["service", "enable", "--user", "nobody"], ["runuser", "systemctl"], [], None,
                       1, "", "{runuser}" + NOT_STOPPED + "{systemctl}"
                       + f"Could not enable {AGENT_UNIT} (run with sudo).\n"),
    # The unit is enabled all the same, as when runuser ran and failed, but
    # the user's own copy may still run beside it.
    "service enable without runuser": (["service", "enable", "--user", "nobody"], ["runuser"], ["systemctl"], None,
                                       1, "The agent runs as nobody from now on, also without anyone logged in "
                                       f"({AGENT_UNIT}).\n", "{runuser}" + NOT_STOPPED),
    # No hint about rights: they are not what a reader that never ran lacks.
    "logs": (["logs"], ["journalctl"], [], None, 1, HEADINGS, "{journalctl}{journalctl}"),
    "logs -f": (["logs", "-f"], ["journalctl"], [], None, 1, "", "{journalctl}{journalctl}"),
    "share on": (["share", "on"], ["openssl"], ["ip"], None,
                 1, "Could not create the HTTPS certificate: {openssl}", ""),
    # The links are missing, not absent: the machine has addresses.
    "share": (["share"], ["ip"], [], sharing_on, 1, "Sharing: on\n", "The links could not be listed: {ip}"),
}
# `ip` is looked for in /usr/sbin, /sbin, /usr/bin and /bin after PATH, so
# only a file at its name first on PATH keeps the real one from running.
RUNS = [(name, how) for name, case in CASES.items() for how in WHY if how == "not executable" or "ip" not in case[1]]


@pytest.mark.parametrize("name,how", RUNS, ids=[f"{name}, {how}" for name, how in RUNS])
def test_a_program_that_cannot_be_started_is_said_and_fails_the_command(machine, name, how):
    words, failing, stand_ins, prepare, status, stdout, stderr = CASES[name]
    for program in failing:
        if how == "not executable":
            (machine.bin / program).write_text("#!/bin/sh\nexit 0\n")
            (machine.bin / program).chmod(0o644)
    for program in stand_ins:
        machine.stub(program, stdout=IP_ADDR if program == "ip" else "")
    if prepare:
        prepare(machine)
    lines = {program: not_started(program, WHY[how])
             for program in ("runuser", "systemctl", "journalctl", "openssl", "ip")}
    r = machine.run(*words, env={"PATH": str(machine.bin), "USER": "nobody"})
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout.format(**lines), stderr.format(**lines))
    if name == "share on":
        assert not (machine.lorquin_config / "config.json").exists()


# ---- A program that starts and then dies ------------------------------------------------------
#
# A program that ran and was ended by a signal, that exited with a status that
# says it failed, or that printed what is not its format where the command
# reads it, is said in one line that names it and why, and fails the command:
# what it printed before it died is never taken for its answer. Statuses that
# the command passes on as the program's own (those of `systemctl status`, a
# journal the user may not read) stay as they were.

KILLED = {"signal": 9}
KILLED_LINE = "{} was ended by signal 9 (Killed)\n"
HINT = "(reading the system journal may need: sudo lorquin logs, or membership of the systemd-journal group)\n"
LINKS_UNKNOWN = "The links could not be listed: {}\n"
NOT_CREATED = "Could not create the HTTPS certificate: {}\n"

# The user's journal reader runs on while the system's is killed.
SYSTEM_READER_KILLED = """
import os, sys, time
if "--user" in sys.argv:
    time.sleep(600)
os.kill(os.getpid(), 9)
"""
# The user's journal reader is killed; the system's then ends by itself.
USER_READER_KILLED = """
import os, sys, time
mark = os.path.join(os.environ["LORQUIN_STUB_DIR"], "user-reader")
if "--user" in sys.argv:
    with open(mark + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(mark + ".tmp", mark)
    os.kill(os.getpid(), 9)
while not os.path.exists(mark):
    time.sleep(0.01)
pid = open(mark).read()
def ended():
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True
while not ended():
    time.sleep(0.01)
print("system lines", flush=True)
"""

# words, how each program answers (a stand-in's answer, or the body of a
# hand-written one), what the machine holds first, then the status, standard
# output and standard error.
DYING = {
    "share, ip killed": (["share"], {"ip": {"stdout": IP_ADDR, **KILLED}}, sharing_on,
                         1, "Sharing: on\n", LINKS_UNKNOWN.format("ip was ended by signal 9 (Killed)")),
    "share, ip exits 4": (["share"], {"ip": {"stdout": IP_ADDR, "exit": 4}}, sharing_on,
                          1, "Sharing: on\n", LINKS_UNKNOWN.format("ip exited with status 4")),
    "share, ip prints no JSON": (["share"], {"ip": {"stdout": "Object \"addr\" is unknown, try \"ip help\".\n"}},
                                 sharing_on, 1, "Sharing: on\n", LINKS_UNKNOWN.format("ip printed what is not its JSON")),
    "share, ip prints nothing": (["share"], {"ip": {}}, sharing_on,
                                 1, "Sharing: on\n", LINKS_UNKNOWN.format("ip printed what is not its JSON")),
    "share on, openssl killed": (["share", "on"], {"ip": {"stdout": IP_ADDR}, "openssl": KILLED}, None,
                                 1, NOT_CREATED.format("openssl was ended by signal 9 (Killed)"), ""),
    "share on, openssl exits 1 silently": (["share", "on"], {"ip": {"stdout": IP_ADDR}, "openssl": {"exit": 1}}, None,
                                           1, NOT_CREATED.format("openssl exited with status 1"), ""),
    "service status, systemctl killed": (["service", "status", "--user", "nobody"],
                                         {"systemctl": {"stdout": "active (running)\n", **KILLED}}, None,
                                         1, "active (running)\n", KILLED_LINE.format("systemctl")),
    # systemctl status tells an inactive unit by its status: shown, not judged.
    "service status, systemctl exits 3": (["service", "status", "--user", "nobody"],
                                          {"systemctl": {"stdout": "inactive (dead)\n", "exit": 3}}, None,
                                          0, "inactive (dead)\n", ""),
    "service disable, systemctl killed": (["service", "disable", "--user", "nobody"], {"systemctl": KILLED}, None,
                                          1, "", KILLED_LINE.format("systemctl")
                                          + f"Could not disable {AGENT_UNIT} (run with sudo).\n"),
    "service enable, systemctl killed": (["service", "enable", "--user", "nobody"],
                                         {"runuser": {}, "systemctl": KILLED}, None,
                                         1, "", KILLED_LINE.format("systemctl")
                                         + f"Could not enable {AGENT_UNIT} (run with sudo).\n"),
    "service enable, runuser killed": (["service", "enable", "--user", "nobody"],
                                       {"runuser": KILLED, "systemctl": {}}, None,
                                       1, "The agent runs as nobody from now on, also without anyone logged in "
                                       f"({AGENT_UNIT}).\n", KILLED_LINE.format("runuser") + NOT_STOPPED),
    "logs, journalctl killed": (["logs"], {"journalctl": {"stdout": "some lines\n", **KILLED}}, None,
                                1, HEADINGS.replace("\n==", "\nsome lines\n==") + "some lines\n",
                                KILLED_LINE.format("journalctl") * 2),
    # A journal the user may not read: the hint, as before.
    "logs, journalctl exits 1": (["logs"], {"journalctl": {"exit": 1}}, None, 0, HEADINGS + HINT, ""),
    "logs -f, system reader killed": (["logs", "-f"], {"journalctl": SYSTEM_READER_KILLED}, None,
                                      1, "", KILLED_LINE.format("journalctl")),
    "logs -f, user reader killed": (["logs", "-f"], {"journalctl": USER_READER_KILLED}, None,
                                    1, "system lines\n", KILLED_LINE.format("journalctl")),
}


@pytest.mark.parametrize("name", list(DYING))
def test_a_program_that_starts_and_then_dies_is_said_and_fails_the_command(machine, name):
    words, programs, prepare, status, stdout, stderr = DYING[name]
    for program, answer in programs.items():
        if isinstance(answer, str):
            write_program(machine, program, answer)
        else:
            machine.stub(program, answers=answer)
    if prepare:
        prepare(machine)
    r = machine.run(*words, env={"PATH": str(machine.bin), "USER": "nobody"})
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)
    if words == ["share", "on"]:
        assert not (machine.lorquin_config / "config.json").exists()
        assert list(machine.lorquin_config.glob("share-*.pem")) == []
