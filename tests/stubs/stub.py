#!/usr/bin/python3
"""Stand-in for an outside program (systemctl, journalctl, runuser, ip, ...).

Installed on PATH under the program's name by the e2e fixtures. Each call
appends its argument list as one JSON line to <STUB_DIR>/<name>.calls, and
the time it began (CLOCK_MONOTONIC, seconds, shared by every process) as one
line to <STUB_DIR>/<name>.times, then
answers as <STUB_DIR>/<name>.json says: {"stdout", "stderr", "exit", "sleep",
"start_when", "linger", "flood", "after", "descendant"}, or a list of such
answers used in call order (the last one repeats). "sleep" waits before the
output, and so does "start_when", a path, until it exists; "linger" waits after
it (a program that keeps running once it has spoken). A lone surrogate
in "stdout" ("\udcff") is written as that raw byte, for output that is not
valid UTF-8. "flood": [line, count] writes the line `count` times after
"stdout", with "{n}" in it replaced by the line's number (0 up), then the text
"after", then flushes. "stdout_file": a path whose bytes are written after
"stdout" (before any flood), for a large answer made once by the test. "descendant": seconds, before any output: a descendant
leaves the process group (a session of its own), keeps standard output and
error open that long, and appends its pid (as /proc gives it, here and
below) to <STUB_DIR>/<name>.descendants once it has left. "orphans":
[count, gap, life], after the output: leaves `count` orphans `gap` seconds
apart, each a process in a session of its own whose parent ends at once, so
that it comes to the reaper of the stand-in's ancestors; once there, each
appends its pid to <STUB_DIR>/<name>.orphans and lives `life` seconds more.
"escape": [fork, launcher, token], before
any output: leaves a descendant that runs `/bin/sleep token` under an
environment that is not the stand-in's: `launcher` "env -i" (none at all),
"env -u" (without LORQUIN_RUN_MARK) or "own" (one the stand-in builds itself,
as a launcher that resets it does); `fork` "setsid" (a child in a session of
its own) or "double" (the same from a grandchild whose parent ends at once).
Goes on once that sleeper runs, and has put its token on record in
<STUB_DIR>/<name>.escaped. "freeze": the path of a freezer cgroup (the
first version's), before any output: moves the stand-in into it and freezes
it, as a program stuck in the kernel that no signal ends until the cgroup is
thawed. "signal": a number: at the very end the
stand-in is ended by that signal instead of exiting.
"""
import fcntl
import json
import os
import signal
import sys
import time


def seen_pid():
    """This process's id as /proc gives it: in the namespace of the /proc
    mounted here, which is the test's, whatever namespace a run gives its
    programs (os.getpid() is the id in the process's own)."""
    return int(os.readlink("/proc/self"))


name = os.path.basename(sys.argv[0])
stub_dir = os.environ["LORQUIN_STUB_DIR"]
calls = os.path.join(stub_dir, name + ".calls")
with open(calls, "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
with open(calls, encoding="utf-8") as f:
    index = sum(1 for _ in f) - 1
with open(os.path.join(stub_dir, name + ".times"), "a", encoding="utf-8") as f:
    f.write(f"{time.monotonic()}\n")

answer = {}
path = os.path.join(stub_dir, name + ".json")
if os.path.exists(path):
    with open(path, encoding="utf-8") as f:
        answer = json.load(f)
    if isinstance(answer, list):
        answer = answer[min(index, len(answer) - 1)]

if answer.get("descendant"):
    # Goes on only once the descendant has left and is on record.
    ready, told = os.pipe()
    if os.fork() == 0:
        os.close(ready)
        os.setsid()
        with open(os.path.join(stub_dir, name + ".descendants"), "a", encoding="utf-8") as f:
            f.write(f"{seen_pid()}\n")
        os.write(told, b".")
        os.close(told)
        time.sleep(answer["descendant"])
        os._exit(0)
    os.close(told)
    os.read(ready, 1)
    os.close(ready)
if answer.get("escape"):
    fork, launcher, token = answer["escape"]
    sleeper = ["/bin/sleep", token]
    argv, env = {
        "env -i": (["/usr/bin/env", "-i", *sleeper], os.environ),
        "env -u": (["/usr/bin/env", "-u", "LORQUIN_RUN_MARK", *sleeper], os.environ),
        "own": (sleeper, {"PATH": "/usr/bin:/bin"}),
    }[launcher]
    child = os.fork()
    if child == 0:
        if fork == "double" and os.fork() != 0:
            os._exit(0)
        os.setsid()
        os.execve(argv[0], argv, env)
    if fork == "double":
        os.waitpid(child, 0)

    def sleeping():
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if f.read() == b"/bin/sleep\0" + token.encode() + b"\0":
                        return True
            except OSError:
                pass
        return False

    while not sleeping():
        time.sleep(0.01)
    with open(os.path.join(stub_dir, name + ".escaped"), "a", encoding="utf-8") as f:
        f.write(token + "\n")
if answer.get("freeze"):
    # "0" names the writer itself, whatever pid namespace it runs in.
    with open(os.path.join(answer["freeze"], "cgroup.procs"), "w", encoding="utf-8") as f:
        f.write("0")
    with open(os.path.join(answer["freeze"], "freezer.state"), "w", encoding="utf-8") as f:
        f.write("FROZEN")
    time.sleep(600)
if answer.get("sleep"):
    time.sleep(answer["sleep"])
while answer.get("start_when") and not os.path.exists(answer["start_when"]):
    time.sleep(0.01)
sys.stdout.reconfigure(errors="surrogateescape")
if answer.get("stdout_file") or answer.get("flood"):
    # A pipe as wide as the system allows: a large answer then needs few
    # wakings of its reader, which a loaded machine gives late.
    try:
        fcntl.fcntl(sys.stdout.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
sys.stdout.write(answer.get("stdout", ""))
sys.stderr.write(answer.get("stderr", ""))
if answer.get("stdout_file"):
    sys.stdout.flush()
    with open(answer["stdout_file"], "rb") as f:
        # Straight from the file to the pipe, copied by nobody here.
        left, at = os.fstat(f.fileno()).st_size, 0
        while left > 0:
            sent = os.sendfile(sys.stdout.fileno(), f.fileno(), at, left)
            if sent == 0:
                break
            at, left = at + sent, left - sent
if answer.get("flood"):
    line, count = answer["flood"]
    for n in range(count):
        sys.stdout.write(line.replace("{n}", str(n)))
    sys.stdout.write(answer.get("after", ""))
sys.stdout.flush()
if answer.get("orphans"):
    count, gap, life = answer["orphans"]
    for _ in range(count):
        middle = os.fork()
        if middle == 0:
            middle = os.getpid()
            if os.fork() == 0:
                os.setsid()
                while os.getppid() == middle:
                    time.sleep(0.01)
                with open(os.path.join(stub_dir, name + ".orphans"), "a", encoding="utf-8") as f:
                    f.write(f"{seen_pid()}\n")
                time.sleep(life)
            os._exit(0)
        os.waitpid(middle, 0)
        time.sleep(gap)
if answer.get("linger"):
    time.sleep(answer["linger"])
if answer.get("signal"):
    # Ended by the signal itself, as a program that crashes or is killed.
    sys.stderr.flush()
    if answer["signal"] not in (signal.SIGKILL, signal.SIGSTOP):
        signal.signal(answer["signal"], signal.SIG_DFL)
    os.kill(os.getpid(), answer["signal"])
sys.exit(answer.get("exit", 0))
