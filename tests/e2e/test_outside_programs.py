"""Every command that starts an outside program, with that program missing
from PATH or not executable there: the command says that the program could
not be started and its exit status is 1. A program that could not be started
is never taken for one that ran and had nothing to say, nor for one that ran
and failed (whose own words the command would show, or answer with advice
for a program that ran)."""
import json

import pytest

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
