"""`lorquin status`: the report as JSON, the human view, its failures."""
import base64
import datetime
import fcntl
import json
import os
import re
import socket
import sqlite3
import time

import pytest

from status_support import OPTIONAL, build_db, complete_sql, live_state, without_table

NO_DATA = "No data yet ({}). Is the agent running? Try: lorquin verify\n"
SUMMARY_KEYS = ["host", "os", "version", "ts", "age", "cpu", "load", "mem_used", "mem_total",
                "temp", "disk_pct", "net_rx_bps", "net_tx_bps", "battery", "plugged", "psi_mem",
                "drive_warnings", "top_apps", "uptime", "faults"]
INFO_KEYS = ["host", "os", "kernel", "version", "bucket_sec", "sample_sec", "ncpu", "mem_total",
             "collector", "helper", "notifier", "first_sample", "last_sample", "db_bytes",
             "boot_time", "retention_days", "live_minutes", "now", "utc_offset", "tz", "remote",
             "sharing", "db", "export_dir"]
SECTION_KEYS = ["drives", "smart", "sensors", "memory", "pressure", "containers", "diskscores",
                "cores", "gpu", "battery", "energy"]
DEVICE = "0123456789abcdef"


def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def os_name():
    try:
        for line in open("/etc/os-release", encoding="utf-8"):
            if line.startswith("PRETTY_NAME="):
                return line[len("PRETTY_NAME="):].strip().strip('"')
    except OSError:
        pass
    return "Linux " + os.uname().release


class Box:
    """One machine with a fixture database and what the agent and helper leave."""

    def __init__(self, machine, sql=None):
        self.m = machine
        self.now = time.time()
        self.db = machine.tmp / "metrics.db"
        build_db(self.db, sql if sql is not None else complete_sql(self.now))
        machine.env["LORQUIN_DB"] = str(self.db)
        # systemd is not asked on these machines: both units read as inactive.
        machine.stub("systemctl", stdout="inactive\n", exit=3)
        self.lock = None

    def helper_alive(self):
        (self.m.run_dir / "procs.json").write_text(json.dumps({"ts": time.time(), "procs": []}))

    def agent_running(self):
        self.m.lorquin_data.mkdir(parents=True, exist_ok=True)
        self.lock = open(self.m.lorquin_data / "agent.lock", "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def identity(self, **fields):
        body = {"sk": b64(bytes(range(32))), "url": "https://relay.test",
                "account": "00112233aabbccdd", "device": DEVICE, "k": b64(bytes(32))}
        body.update(fields)
        body = {k: v for k, v in body.items() if v is not None}
        self.m.lorquin_config.mkdir(parents=True, exist_ok=True)
        (self.m.lorquin_config / "relay-identity.json").write_text(json.dumps(body))

    def config(self, **settings):
        self.m.lorquin_config.mkdir(parents=True, exist_ok=True)
        (self.m.lorquin_config / "config.json").write_text(json.dumps(settings))

    def terminal(self, settings, sessions):
        self.m.lorquin_config.mkdir(parents=True, exist_ok=True)
        (self.m.lorquin_config / "terminal.json").write_text(json.dumps(settings))
        self.m.lorquin_data.mkdir(parents=True, exist_ok=True)
        (self.m.lorquin_data / "terminal-sessions.json").write_text(json.dumps({"sessions": sessions}))

    def status(self, *args, **kw):
        return self.m.run("status", *args, **kw)

    def json(self, *args):
        r = self.status(*args, "--json")
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        assert r.stdout.endswith("}\n")
        return json.loads(r.stdout)


def own_processes(*names):
    """Words put before the command: a process namespace of its own, with its
    own /proc, where besides the command only a process whose arguments hold
    each of `names` runs. What the command finds of "the user's processes" is
    then what the test made, never a process of a test that runs beside it."""
    # Each runs under its arguments before the command starts: until its
    # exec, a process started with & still shows the shell's.
    starts = "".join(f"/usr/bin/python3 -c 'import time; time.sleep(60)' {name} & "
                     "until [ \"$(head -c 16 /proc/$!/cmdline)\" = /usr/bin/python3 ]; do sleep 0.01; done; "
                     for name in names)
    return ["unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", starts + 'exec "$@"', "sh"]


@pytest.fixture
def box(machine):
    b = Box(machine)
    b.helper_alive()
    b.agent_running()
    b.identity()
    b.config(live_minutes=10)
    yield b
    if b.lock:
        b.lock.close()


def test_all_json_keys_values_and_order(box):
    box.m.prefix = own_processes()
    before = time.time()
    report = box.json("--all")
    after = time.time()
    # What the command measured from its own clock lies between the two; a
    # loaded machine may take long over the run.
    since = (before - box.now, after - box.now)
    assert list(report) == ["summary", "agent", "helper", "relay", "sharing", "terminal",
                            "live", "netinfo", "alerts", "system", "info"]
    s = report["summary"]
    assert list(s) == SUMMARY_KEYS
    assert s["host"] == socket.gethostname()
    assert s["os"] == os_name()
    assert s["version"] == "4.1.0"
    assert s["ts"] == pytest.approx(box.now - 10)
    assert int(10 + since[0]) <= s["age"] <= 10 + since[1] + 1
    assert (s["cpu"], s["load"], s["mem_used"], s["mem_total"], s["temp"]) == (
        12.4, 0.5, 8000000000, 16000000000, 45.2)
    assert isinstance(s["mem_used"], int)
    assert s["disk_pct"] == 61.5
    assert (s["net_rx_bps"], s["net_tx_bps"]) == (500.0, 1500000.0)
    assert (s["battery"], s["plugged"], s["psi_mem"]) == (80.4, True, 0.25)
    assert s["drive_warnings"] == 0  # "Warning" is not a health word
    assert s["top_apps"] == [{"app": "firefox", "cpu": 8.5}, {"app": "code", "cpu": 4.0},
                             {"app": "postgres", "cpu": 1.1}]
    assert int(7200 + since[0]) <= s["uptime"] <= 7200 + since[1] + 1
    assert s["faults"] == {"critical": 1, "warning": 3}
    assert list(s["faults"]) == ["critical", "warning"]

    assert report["agent"] is True
    assert report["helper"] == "active"
    assert report["relay"] == {"configured": True, "url": "https://relay.test", "device": DEVICE,
                               "connected": True, "error": None}
    assert list(report["relay"]) == ["configured", "url", "device", "connected", "error"]
    assert report["sharing"] == {"running": True, "port": 8765}
    assert list(report["terminal"]) == ["enabled", "ask", "allowed", "sessions"]
    assert report["terminal"] == {"enabled": False, "ask": True, "allowed": [], "sessions": []}

    live = report["live"]
    assert list(live) == ["samples", "state", "apps", "now"]
    # live_minutes 10: the window is 605 s, so the sample 700 s old is out.
    assert [row["cpu"] for row in live["samples"]] == [5.0, 7.5, 12.4]
    assert list(live["samples"][0]) == ["ts", "dt", "cpu", "load1", "mem_used", "mem_total",
                                        "temp", "net_rx", "net_tx", "psi_mem"]
    want_state = live_state(box.now)
    assert list(live["state"]) == [next(iter(want_state)), "_ts", *list(want_state)[1:]]
    assert live["state"]["_ts"] == pytest.approx(box.now - 5)
    assert live["state"]["ifaces"] == want_state["ifaces"]
    apps = {row["app"]: row for row in live["apps"]}
    assert [row["app"] for row in live["apps"]] == ["firefox", "code", "postgres", "sshd"]
    assert list(live["apps"][0]) == ["app", "cpu_pct", "rss", "pss", "read_bps", "write_bps",
                                     "rx_bps", "tx_bps", "procs", "users", "gpu_pct",
                                     "energy_w", "mem"]
    assert (apps["firefox"]["pss"], apps["firefox"]["mem"]) == (500000000, 500000000)
    assert (apps["code"]["pss"], apps["code"]["mem"]) == (None, 540000000)
    assert (apps["code"]["procs"], apps["firefox"]["users"]) == (2, "ana")
    assert sorted(apps["code"]["users"].split(",")) == ["ana", "bob"]
    assert before - 1 <= live["now"] <= after + 1

    net = report["netinfo"]
    assert list(net) == ["latency", "wifi", "ifaces", "month", "monthly", "caps"]
    assert net["latency"] == want_state["latency"]
    assert net["wifi"] is None
    assert net["month"] == datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m")
    assert net["monthly"] == [
        {"month": "2024-03", "iface": "wlan0", "kind": "wifi", "rx": 500, "tx": 600},
        {"month": "2024-03", "iface": "eth0", "kind": "ethernet", "rx": 1000, "tx": 1},
        {"month": "2024-02", "iface": "eth0", "kind": "ethernet", "rx": 10, "tx": 10}]
    assert net["caps"] == {}

    assert [a["title"] for a in report["alerts"]] == ["Disk almost full", "Memory high", "Old alert"]

    assert list(report["system"]) == SECTION_KEYS
    assert report["system"]["cores"] == [10.5, 3.0]
    assert report["system"]["gpu"] is None

    info = report["info"]
    assert list(info) == INFO_KEYS
    assert info["kernel"] == os.uname().release
    assert (info["version"], info["bucket_sec"], info["sample_sec"]) == ("4.1.0", 1800, 7)
    assert info["ncpu"] == len([l for l in open("/proc/stat") if re.match(r"cpu\d", l)])
    assert info["collector"] == "inactive" and info["helper"] == "active"
    assert info["notifier"] is False
    assert info["first_sample"] == pytest.approx(box.now - 700)
    assert info["last_sample"] == pytest.approx(box.now - 10)
    assert info["db_bytes"] == os.path.getsize(box.db)
    assert (info["retention_days"], info["live_minutes"]) == (30, 10)
    assert (info["utc_offset"], info["tz"], info["remote"], info["sharing"]) == (0, "UTC", False, False)
    assert info["db"] == str(box.db)
    assert info["export_dir"] == str(box.m.home / "Documents" / "lorquin")


@pytest.mark.parametrize("settings, kept", [
    ({"live_minutes": 10}, 3), ({"live_minutes": "10"}, 3), ({"live_minutes": 12.5}, 4), ({}, 4)])
def test_live_window_from_settings(box, settings, kept):
    # The samples are 700, 120, 60 and 10 s old; the window is live_minutes
    # (600 s when it is not a number, 15 minutes by default) plus 5 s.
    box.config(**settings)
    assert len(box.json("--more")["live"]["samples"]) == kept


@pytest.mark.parametrize("args, keys", [
    ([], 6), (["--more"], 9), (["--all"], 11), (["--more", "--all"], 11),
    (["--ALL", "--More", "whatever"], 6)])
def test_json_key_count_by_option(box, args, keys):
    report = box.json(*args)
    assert len(report) == keys
    assert ("sessions" in report["terminal"]) == (keys == 11)


def test_json_is_pretty_with_two_spaces(box):
    out = box.status("--json").stdout
    assert out.startswith('{\n  "summary": {\n    "host": ')
    assert '"top_apps": [\n      {\n        "app": "firefox",' in out


def human_lines(box, *args):
    r = box.status(*args)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.endswith("\n")
    return r.stdout.splitlines()


def check_lines(got, want):
    assert len(got) == len(want), "\n".join(got)
    for line, pattern in zip(got, want):
        if isinstance(pattern, re.Pattern):
            assert pattern.fullmatch(line), line
        else:
            assert line == pattern


def base_lines(health="GREEN: all good"):
    return [
        f"{socket.gethostname()} · {os_name()} · Lorquin 4.1.0",
        f"Health      {health}",
        "Processor   12%  (load 0.50)",
        "Memory      8.0 GB of 16.0 GB (50%)",
        "Disk        fullest drive 62% used",
        "Network     ↓ 500 B/s  ↑ 1.5 MB/s",
        "Temperature 45 °C",
        "Battery     80% (plugged in)",
        "Top apps    firefox 8%, code 4%, postgres 1%",
        "Uptime      2.0 h",
        re.compile(r"Agent       running, last reading (1\d|2\d) s ago"),
        "Helper      active",
        "Faults      1 critical, 3 warning  (lorquin faults)",
        f"Relay       connected to https://relay.test as {DEVICE}",
    ]


def test_human_view_plain(box):
    want = base_lines()
    check_lines(human_lines(box), want)


def test_human_view_all(box):
    pid = os.getpid()
    started = datetime.datetime(2024, 3, 14, 12, 34, tzinfo=datetime.timezone.utc).timestamp()
    box.terminal({"enabled": 1, "ask": False, "allowed": ["fedcba9876543210", DEVICE]},
                 [{"sid": "s1", "pid": pid, "started": started, "name": "phone"},
                  {"sid": "gone", "pid": 4194305, "started": started, "name": "old"},
                  {"sid": "s2", "pid": pid, "name": 5}])
    first = datetime.datetime.fromtimestamp(box.now - 700, datetime.timezone.utc)
    size = os.path.getsize(box.db)
    want = base_lines() + [
        "Terminal    on, 2 allowed device(s), no prompt",
        "Sharing     on, port 8765",
        "Alerts      2 in the last 24 h, latest: Disk almost full (60 min ago)",
        "  eth0         ethernet ↓ 1.2 KB/s  ↑ 310 B/s  link 1000 Mb/s",
        "  gateway      192.168.1.1 1.8 ms, 0% loss",
        "  internet     1.1.1.1 14.2 ms, 0% loss",
        f"Database    {box.db} ({size / 1000:.1f} KB), history since {first:%Y-%m-%d}",
        f"Kernel      {os.uname().release}",
        "Session     s1 from phone since 12:34",
        "Session     s2 from  since 00:00",
    ]
    check_lines(human_lines(box, "--all"), want)
    # --more is the same view without the last part.
    check_lines(human_lines(box, "--more"), want[:-4])


def test_human_view_agent_stopped_long_ago_is_red_but_exit_zero(box):
    box.lock.close()
    box.lock = None
    con = sqlite3.connect(box.db)
    con.execute("UPDATE samples SET ts = ts - 200000")
    con.commit()
    con.close()
    lines = human_lines(box)
    assert lines[1] == "Health      RED: the agent is not recording"
    assert lines[10] == "Agent       NOT RUNNING, last reading 2.3 days ago"
    # The lock probe leaves an empty agent.lock behind and holds nothing.
    assert (box.m.lorquin_data / "agent.lock").read_bytes() == b""


def test_drive_over_ninety_percent_is_amber(box):
    con = sqlite3.connect(box.db)
    con.execute("UPDATE live_state SET value = '[{\"pct\": 90.5}]' WHERE key = 'disks'")
    con.commit()
    con.close()
    assert human_lines(box)[1] == "Health      AMBER: a drive is over 90% full"


def test_no_relay_identity_no_live_values(machine):
    now = time.time()
    sql = complete_sql(now) + "\nDELETE FROM live_state WHERE key IN ('relay', 'sharing');"
    box = Box(machine, sql)
    report = box.json()
    relay = report["relay"]
    assert (relay["configured"], relay["device"], relay["connected"], relay["error"]) == (
        False, "", None, None)
    assert relay["url"].startswith("https://")
    assert report["sharing"] is None
    assert (report["agent"], report["helper"]) == (False, "inactive")
    lines = human_lines(box, "--more")
    assert lines[13] == "Relay       not set up (lorquin join <code>)"
    assert lines[14:16] == ["Terminal    off", "Sharing     off"]
    # An identity without a url uses the same built-in address.
    box.identity(url=None)
    assert box.json()["relay"]["url"] == relay["url"]
    assert human_lines(box)[13] == "Relay       not connected (agent not running)"


# The options whose readers need each optional table.
NEEDED_BY = {"faults": (), "alert_log": ("--more", "--all"), "net_monthly": ("--more", "--all"),
             "meta": ("--all",)}


@pytest.mark.parametrize("table", OPTIONAL)
def test_missing_optional_table(machine, table):
    box = Box(machine, without_table(complete_sql(time.time()), table))
    for option in ("", "--more", "--all"):
        r = box.status(*([option] if option else []))
        if option in NEEDED_BY[table]:
            assert (r.returncode, r.stdout) == (1, "")
            assert r.stderr == NO_DATA.format(f"no such table: {table}")
        else:
            assert (r.returncode, r.stderr) == (0, ""), (option, r.stderr)
    if table == "faults":
        assert box.json()["summary"]["faults"] == {}
        assert human_lines(box)[12] == "Faults      none open"


@pytest.mark.parametrize("columns", [
    "state TEXT, severity TEXT, title TEXT, last_seen REAL",    # no muted_until
    "state TEXT, title TEXT, last_seen REAL, muted_until REAL",  # no severity
    "kind TEXT, title TEXT",
])
def test_faults_table_of_another_shape_gives_no_counts(machine, columns):
    # An older agent's table: the counts cannot be taken, the rest stands.
    sql = without_table(complete_sql(time.time()), "faults") + f"""
        CREATE TABLE faults ({columns});
        INSERT INTO faults (title) VALUES ('Drive sda is failing');"""
    box = Box(machine, sql)
    for option in ("", "--more", "--all"):
        r = box.status(*([option] if option else []), "--json")
        assert (r.returncode, r.stderr) == (0, ""), (option, r.stderr)
        summary = json.loads(r.stdout)["summary"]
        assert summary["faults"] == {}
        assert (summary["cpu"], summary["disk_pct"]) == (12.4, 61.5)
    assert human_lines(box)[12] == "Faults      none open"


@pytest.mark.parametrize("process,collector,notifier", [
    (None, "inactive", False),
    ("notifier.py", "inactive", True),
    ("collector.py", "active", False),
    ("lorquin-agent", "active", True),
])
def test_info_collector_and_notifier_follow_the_users_processes(box, process, collector, notifier):
    box.m.prefix = own_processes(*([process] if process else []))
    info = box.json("--all")["info"]
    assert (info["collector"], info["notifier"]) == (collector, notifier)


def test_helper_state_is_asked_of_systemd_once_per_report(box):
    (box.m.run_dir / "procs.json").unlink()  # no fresh file: systemd is asked
    box.m.stub("systemctl", answers=[{"stdout": "inactive\n", "exit": 3}])
    report = box.json("--all")
    assert (report["helper"], report["info"]["helper"]) == ("inactive", "inactive")
    asked = [args for args in box.m.calls("systemctl") if "lorquin-helper.service" in args]
    assert asked == [["is-active", "lorquin-helper.service"]]


@pytest.mark.parametrize("table", ["samples", "live_state", "live_procs"])
def test_missing_required_table(machine, table):
    box = Box(machine, without_table(complete_sql(time.time()), table))
    r = box.status("--json")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", NO_DATA.format(f"no such table: {table}"))


def test_number_stored_in_live_state_value(machine):
    sql = complete_sql(time.time()) + "\nINSERT INTO live_state VALUES ('uptime', 1, 12345);"
    box = Box(machine, sql)
    r = box.status()
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == NO_DATA.format("Invalid column type Integer at index: 2, name: value")


def test_missing_database_file_is_created_empty(machine):
    machine.stub("systemctl", stdout="inactive\n", exit=3)
    r = machine.run("status")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", NO_DATA.format("no such table: samples"))
    db = machine.lorquin_data / "metrics.db"
    con = sqlite3.connect(db)
    assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert con.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0
    con.close()


def test_reading_changes_nothing(box):
    before = box.db.read_bytes()
    box.status("--all")
    assert box.db.read_bytes() == before
    assert sorted(p.name for p in box.m.lorquin_data.iterdir()) == ["agent.lock"]
    assert sorted(p.name for p in box.m.lorquin_config.iterdir()) == ["config.json",
                                                                      "relay-identity.json"]


def test_unreadable_faults_table_is_an_error_not_none_open(box):
    # Damage only the faults table's page: the samples and live state stay readable.
    con = sqlite3.connect(box.db)
    root = con.execute("SELECT rootpage FROM sqlite_master WHERE name = 'faults'").fetchone()[0]
    page = con.execute("PRAGMA page_size").fetchone()[0]
    con.close()
    with open(box.db, "r+b") as f:
        f.seek((root - 1) * page)
        f.write(b"\xff" * page)
    r = box.status()
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == NO_DATA.format("database disk image is malformed")


def test_recorded_control_characters_are_inert_in_the_view(machine):
    now = time.time()
    sql = complete_sql(now) + f"""
        UPDATE live_procs SET app = 'evil' || char(27) || '[2J' || char(10) WHERE app = 'firefox';
        UPDATE alert_log SET title = 'bell' || char(7) || char(155) || '31m' WHERE title = 'Disk almost full';
        UPDATE live_state SET value = '{{"connected": false, "error": "no\\u001b]0;x"}}' WHERE key = 'relay';
        UPDATE live_state SET value = '[{{"name": "e\\rth0", "up": true}}]' WHERE key = 'ifaces';"""
    box = Box(machine, sql)
    box.identity()
    r = box.status("--more")
    assert r.returncode == 0
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", r.stdout)
    assert "Top apps    evil\ufffd[2J\ufffd 8%" in r.stdout
    assert "latest: bell\ufffd\ufffd31m (60 min ago)" in r.stdout
    assert "Relay       not connected (no\ufffd]0;x)" in r.stdout
    assert "\n  e\ufffdth0        " in r.stdout
    # JSON keeps the recorded text, escaped: C1 and DEL as well as C0.
    raw = box.status("--more", "--json").stdout
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", raw)
    assert "bell\\u0007\\u009b31m" in raw
    report = box.json("--more")
    assert report["summary"]["top_apps"][0]["app"] == "evil\x1b[2J\n"
    assert report["alerts"][0]["title"] == "bell\x07\x9b31m"
    assert report["relay"]["error"] == "no\x1b]0;x"


def test_text_that_is_not_utf8_survives_json(machine):
    sql = complete_sql(time.time()) + """
        UPDATE live_procs SET app = CAST(X'666972FF666F78' AS TEXT) WHERE app = 'firefox';"""
    box = Box(machine, sql)
    # A database path with a byte that is not UTF-8 reaches "db" replaced.
    odd = machine.tmp / "m\udcffx.db"
    os.rename(box.db, odd)
    machine.env["LORQUIN_DB"] = str(odd)
    r = machine.run("status", "--all", "--json")
    assert (r.returncode, r.stderr) == (0, "")
    report = json.loads(r.stdout)
    assert report["summary"]["top_apps"][0]["app"] == "fir\ufffdfox"
    assert report["info"]["db"] == str(machine.tmp / "m\ufffdx.db")
