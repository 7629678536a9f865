"""The faults command: the list, --all, --json, exit statuses and unreadable databases."""
import calendar
import json
import sqlite3
import time

import pytest

from faults_support import fault, make_db

DRIVE = fault(state="active", severity="critical", first_seen=1710412345.0, last_seen=1710459000.0,
              count=3, title="Drive sda is failing", detail="SMART overall health check failed.",
              fix="Back up the drive and replace it.", evidence='{"device": "sda", "raw": [5, 48]}')
SECTORS = fault(state="active", severity="major", first_seen=1710412345.0, last_seen=1710458000.0,
                count=5, title="Reallocated sectors rising", detail="not shown for a child",
                fix="not shown either", parent="Drive sda is failing", evidence="rssi -78")
NUMBER_PARENT = fault(state="active", severity="minor", last_seen=1710456000, parent=7,
                      title="Parent is a number", detail="Shown as a fault of its own.")
WIFI = fault(state="acked", severity="minor", first_seen=1710380000, last_seen=1710455000, count=2,
             title="Wi-Fi signal weak", detail="Signal strength stays below -75 dBm.")
MEMORY = fault(state="active", severity="warning", last_seen=1710443000, title="Memory pressure during backups",
               detail="", fix="Close something.", muted_until=4102444800)
SHOUTING = fault(state="active", severity="CRITICAL", first_seen=None, last_seen=1710459500, count=2.0,
                 title="Shouting severity")
HOT = fault(state="cleared", severity="critical", first_seen=1710396000, last_seen=1710398000,
            title="Processor ran hot", fix="Clean the fan.")

OPEN_LIST = (
    "CRITICAL  active   Drive sda is failing (\u00d73)  since 2024-03-14 10:32\n"
    "          SMART overall health check failed.\n"
    "          Fix: Back up the drive and replace it.\n"
    "   \u2514 MAJOR     active   Reallocated sectors rising (\u00d75)  since 2024-03-14 10:32\n"
    "MINOR     active   Parent is a number  since 2024-03-14 10:32\n"
    "          Shown as a fault of its own.\n"
    "MINOR     acked    Wi-Fi signal weak (\u00d72)  since 2024-03-14 01:33\n"
    "          Signal strength stays below -75 dBm.\n"
    "WARNING   active   Memory pressure during backups  since 2024-03-14 10:32\n"
    "          Fix: Close something.\n"
    "CRITICAL  active   Shouting severity  since 1970-01-01 00:00\n"
)


def list_titles(text):
    # Severity (9), a space, state (8), a space, then the title.
    return [line[19:].split("  since ")[0] for line in text.splitlines()]


def faults_db(machine, rows, **kw):
    return {"LORQUIN_DB": str(make_db(machine.tmp / "metrics.db", rows, **kw))}


def test_open_faults_list_in_order(machine):
    env = faults_db(machine, [HOT, WIFI, SHOUTING, MEMORY, SECTORS, NUMBER_PARENT, DRIVE])
    r = machine.run("faults", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (1, OPEN_LIST, "")


def test_all_lists_cleared_faults_last(machine):
    env = faults_db(machine, [HOT, WIFI, SHOUTING, MEMORY, SECTORS, NUMBER_PARENT, DRIVE])
    r = machine.run("faults", "x", "--all", env=env)  # options stand anywhere
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == OPEN_LIST + (
        "CRITICAL  cleared  Processor ran hot  since 2024-03-14 06:00\n"
        "          Fix: Clean the fan.\n")


@pytest.mark.parametrize("rows, args, status", [
    ([fault(state="acked", severity="critical")], [], 0),
    ([fault(state="active", severity="minor")], [], 0),
    ([fault(state="active", severity="CRITICAL")], [], 0),
    ([fault(state="active", severity="major")], [], 1),
    ([fault(state="active", severity="major", muted_until=4102444800)], [], 1),
    ([fault(state="cleared", severity="critical")], ["--all"], 0),
    ([fault(state="cleared", severity="critical"), fault(state="active", severity="critical")], ["--all"], 1),
    ([fault(state="active", severity="critical")], ["--json"], 0),
    ([fault(state="active", severity="critical")], ["--all", "--json"], 0),
])
def test_exit_status(machine, rows, args, status):
    r = machine.run("faults", *args, env=faults_db(machine, rows))
    assert (r.returncode, r.stderr) == (status, "")


def test_json_report(machine):
    muted_past = fault(state="active", severity="warning", title="Was muted", muted_until=1000.5)
    control = fault(state="active", severity="minor", title="bell\x07 esc\x1b[2J")
    env = faults_db(machine, [HOT, WIFI, MEMORY, SECTORS, DRIVE, muted_past, control])
    before = time.time()
    r = machine.run("faults", "--json", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith('{\n  "faults": [\n    {\n      "state": "active",\n')
    assert r.stdout.endswith("\n}\n")
    assert '"bell\\u0007 esc\\u001b[2J"' in r.stdout
    report = json.loads(r.stdout, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in report] == ["faults", "counts", "now"]
    report = json.loads(r.stdout)
    assert before - 1 <= report["now"] <= time.time() + 1
    rows = report["faults"]
    # Open faults only, newest first, every column in column order.
    assert {row["title"] for row in rows} == {
        "Drive sda is failing", "Reallocated sectors rising", "Wi-Fi signal weak",
        "Memory pressure during backups", "Was muted", "bell\x07 esc\x1b[2J"}
    assert [row["last_seen"] for row in rows] == sorted((row["last_seen"] for row in rows), reverse=True)
    assert list(rows[0]) == ["state", "severity", "first_seen", "last_seen", "count", "title", "detail",
                             "fix", "parent", "evidence", "muted_until"]
    by_title = {row["title"]: row for row in rows}
    assert by_title["Drive sda is failing"]["evidence"] == {"device": "sda", "raw": [5, 48]}
    assert by_title["Reallocated sectors rising"]["evidence"] == "rssi -78"
    assert by_title["Wi-Fi signal weak"]["evidence"] is None
    assert by_title["Drive sda is failing"]["first_seen"] == 1710412345.0
    # Active and unmuted only: the acked fault and the one muted until 2100 are not counted.
    assert report["counts"] == {"critical": 1, "major": 1, "warning": 1, "minor": 1}


def test_json_counts_follow_the_grouping(machine):
    rows = [fault(severity="warning"), fault(severity="critical"), fault(severity=None),
            fault(severity="warning", state="acked"), fault(severity="warning")]
    r = machine.run("faults", "--json", env=faults_db(machine, rows))
    report = json.loads(r.stdout, object_pairs_hook=lambda pairs: pairs)
    assert dict(report)["counts"] == [("critical", 1), ("warning", 2)]


def test_text_from_the_database_cannot_drive_the_terminal(machine):
    evil = fault(state="active", severity="mi\x1bnor", title="Evil\x1b]0;owned\x07 \x9b2J\x7fend",
                 detail="line one\nline two\ttab", fix="ok\r")
    r = machine.run("faults", env=faults_db(machine, [evil]))
    assert r.returncode == 0
    bad = "\ufffd"
    assert r.stdout == (
        f"MI{bad}NOR    active   Evil{bad}]0;owned{bad} {bad}2J{bad}end  since 2024-03-14 10:32\n"
        f"          line one{bad}line two{bad}tab\n"
        f"          Fix: ok{bad}\n")
    # JSON carries the recorded text unchanged, escaped.
    r = machine.run("faults", "--json", env={"LORQUIN_DB": str(machine.tmp / "metrics.db")})
    row = json.loads(r.stdout)["faults"][0]
    assert (row["title"], row["detail"], row["fix"]) == (evil[5], evil[6], evil[7])
    assert "\x1b" not in r.stdout and "\x07" not in r.stdout


def test_sort_survives_extreme_last_seen(machine):
    rows = [fault(title=title, last_seen=seen) for title, seen in [
        ("zero", 0), ("min int", -2**63), ("max int", 2**63 - 1), ("huge real", 1e300),
        ("tiny real", -1e300), ("text", "soon"), ("now", 1710450000)]]
    r = machine.run("faults", env=faults_db(machine, rows))
    assert (r.returncode, r.stderr) == (0, "")
    titles = list_titles(r.stdout)
    # Whole seconds, saturated; equal keys keep the database's order.
    assert titles == ["huge real", "max int", "now", "text", "zero", "min int", "tiny real"]


def test_many_equal_keys_keep_the_database_order(machine):
    # Fractions of one second: the database orders them, the list's key sees one value.
    rows = [fault(title=f"row {i:02}", last_seen=1000 + (30 - i) / 100) for i in range(1, 26)]
    rows = rows[::2] + rows[1::2]
    r = machine.run("faults", env=faults_db(machine, rows))
    titles = list_titles(r.stdout)
    assert titles == [f"row {i:02}" for i in range(1, 26)]


@pytest.mark.parametrize("args, out", [
    ([], "No faults open.\n"),
    (["--all"], "No faults.\n"),
])
def test_no_faults(machine, args, out):
    # No database file (one is created), no faults table, only cleared faults.
    missing = machine.tmp / "missing.db"
    r = machine.run("faults", *args, env={"LORQUIN_DB": str(missing)})
    assert (r.returncode, r.stdout, r.stderr) == (0, out, "")
    assert missing.exists()
    r = machine.run("faults", *args, env=faults_db(machine, [], table=False))
    assert (r.returncode, r.stdout, r.stderr) == (0, out, "")
    if not args:
        make_db(machine.tmp / "cleared.db", [HOT])
        r = machine.run("faults", env={"LORQUIN_DB": str(machine.tmp / "cleared.db")})
        assert (r.returncode, r.stdout, r.stderr) == (0, out, "")


def test_no_faults_table_as_json(machine):
    r = machine.run("faults", "--json", env=faults_db(machine, [], table=False))
    assert r.returncode == 0
    report = json.loads(r.stdout)
    assert report["faults"] == [] and report["counts"] == {}
    assert r.stdout.startswith('{\n  "faults": [],\n  "counts": {},\n  "now": ')


@pytest.mark.parametrize("args", [[], ["--all"], ["--json"]])
def test_file_that_is_not_a_database_is_an_error(machine, args):
    path = machine.tmp / "metrics.db"
    path.write_bytes(b"this is no database, but a text file of some length " * 40)
    r = machine.run("faults", *args, env={"LORQUIN_DB": str(path)})
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "file is not a database\n")


def test_locked_database_is_an_error(machine):
    path = make_db(machine.tmp / "metrics.db", [DRIVE], wal=False)
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        started = time.monotonic()
        r = machine.run("faults", env={"LORQUIN_DB": str(path)})
        waited = time.monotonic() - started
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "database is locked\n")
    assert waited >= 9  # the busy time-out ran out first


def shown_line(severity, title="A fault", since="2024-03-14 10:32"):
    return f"{severity.ljust(9)} active   {title}  since {since}\n"


@pytest.mark.parametrize("severity, shown", [
    ("straße", "STRASSE"),           # ß takes two letters
    ("\ufb01x", "FIX"),              # a ligature comes apart
    ("\u0149", "\u02bcN"),           # ŉ: apostrophe and N
    ("\u01c6", "\u01c4"),            # ǆ: one to one, the title case is not the upper
    ("\u0390", "\u0399\u0308\u0301"),  # one code point to three
    ("Major", "MAJOR"),
])
def test_severity_upper_case_follows_unicode(machine, severity, shown):
    r = machine.run("faults", env=faults_db(machine, [fault(severity=severity)]))
    assert (r.returncode, r.stdout, r.stderr) == (0, shown_line(shown), "")


def test_severity_upper_case_of_every_code_point(machine):
    # Python's str.upper is the Unicode full case mapping; controls, the line
    # and paragraph separators and the bidirectional controls are made inert
    # after the upper-casing, as for any recorded text.
    disguising = {0x061C, 0x200E, 0x200F, 0x2028, 0x2029, *range(0x202A, 0x202F), *range(0x2066, 0x206A)}

    def inert(text):
        return "".join("\ufffd" if ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f or ord(c) in disguising else c
                       for c in text)

    points = [chr(cp) for cp in range(1, 0x110000) if not 0xD800 <= cp <= 0xDFFF]
    chunks = ["".join(points[i:i + 4096]) for i in range(0, len(points), 4096)]
    rows = [fault(severity=chunk, last_seen=2_000_000_000 - i) for i, chunk in enumerate(chunks)]
    r = machine.run("faults", env=faults_db(machine, rows))
    assert (r.returncode, r.stderr) == (0, "")
    want = [shown_line(inert(chunk.upper())) for chunk in chunks]
    # Split at line feeds only, as a terminal does.
    got = [line + "\n" for line in r.stdout.split("\n")[:-1]]
    assert len(got) == len(want)
    for chunk, line, expected in zip(chunks, got, want):
        assert line == expected, f"chunk from U+{ord(chunk[0]):04X}"


@pytest.mark.parametrize("first_seen, since", [
    (calendar.timegm((999, 6, 1, 8, 5, 0)), "0999-06-01 08:05"),
    (calendar.timegm((5, 1, 2, 0, 0, 0)), "0005-01-02 00:00"),
    (calendar.timegm((1000, 1, 1, 0, 0, 0)), "1000-01-01 00:00"),
])
def test_years_below_1000_keep_four_digits(machine, first_seen, since):
    r = machine.run("faults", env=faults_db(machine, [fault(first_seen=first_seen)]))
    assert (r.returncode, r.stdout, r.stderr) == (0, shown_line("MINOR", since=since), "")
