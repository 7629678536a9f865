"""Fixture metrics databases for the status tests, built from SQL text.

The tables follow the sample database (sample/metrics.sql); times are placed
relative to `now` so that ages, windows and the 24-hour alert cut come out the
same on every run.
"""
import json
import sqlite3

TABLES = {
    "meta": "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);",
    "samples": """CREATE TABLE samples (ts REAL NOT NULL, dt REAL, cpu REAL, load1 REAL,
        mem_used INTEGER, mem_total INTEGER, temp REAL, net_rx INTEGER, net_tx INTEGER,
        psi_mem REAL);
        CREATE INDEX samples_ts ON samples (ts);""",
    "live_state": "CREATE TABLE live_state (key TEXT PRIMARY KEY, ts REAL NOT NULL, value);",
    "live_procs": """CREATE TABLE live_procs (app TEXT, cpu_pct REAL, rss INTEGER, pss INTEGER,
        read_bps REAL, write_bps REAL, rx_bps REAL, tx_bps REAL, user TEXT, gpu_pct REAL,
        energy_w REAL);""",
    "alert_log": "CREATE TABLE alert_log (ts REAL NOT NULL, title TEXT);",
    "net_monthly": "CREATE TABLE net_monthly (month TEXT, iface TEXT, kind TEXT, rx INTEGER, tx INTEGER);",
    "faults": """CREATE TABLE faults (state TEXT, severity TEXT, first_seen REAL, last_seen REAL,
        count INTEGER, title TEXT, detail TEXT, fix TEXT, parent TEXT, evidence TEXT,
        muted_until REAL);""",
}
# Tables whose absence a plain status survives.
OPTIONAL = ("faults", "alert_log", "net_monthly", "meta")


def q(text):
    return "'" + text.replace("'", "''") + "'"


def live_state(now):
    """The agent's live state of the complete fixture, key -> JSON value."""
    return {
        "system": {"boot_time": now - 7200},
        "disks": [{"mount": "/", "pct": 40}, {"mount": "/home", "pct": 61.5}, {"mount": "/x"}],
        "smart": {"nvme0n1": {"health": "ok"}, "sda": {"health": "Warning"}},
        "battery": {"pct": 80.4, "plugged": True},
        "drives": [{"name": "nvme0n1"}],
        "sensors": [{"label": "Package", "celsius": 45.2}],
        "memory": {"total": 16000000000},
        "cores": [10.5, 3.0],
        "latency": {"gateway": "192.168.1.1", "gw_ms": 1.8, "gw_loss": 0,
                    "host": "1.1.1.1", "host_ms": 14.25, "host_loss": 0.4},
        "ifaces": [
            {"name": "eth0", "kind": "ethernet", "up": True, "rx_bps": 1250.0,
             "tx_bps": 310, "speed": 1000},
            {"name": "wlan0", "kind": "wifi", "up": False, "rx_bps": 0, "tx_bps": 0},
        ],
        "relay": {"connected": True, "error": None},
        "sharing": {"running": True, "port": 8765},
    }


def complete_sql(now):
    """Every table the status command reads, with rows chosen for the checks."""
    sql = [TABLES[name] for name in TABLES]
    sql.append("INSERT INTO meta VALUES ('sample_sec', '+7'), ('schema', '3');")
    # The newest sample is 10 s old; one sample lies outside the live window.
    for ts, cpu in ((now - 700, 1.0), (now - 120, 5.0), (now - 60, 7.5)):
        sql.append(f"INSERT INTO samples VALUES ({ts}, 60, {cpu}, 0.1, 1, 2, 40, 0, 0, 0);")
    sql.append(f"INSERT INTO samples VALUES ({now - 10}, 2, 12.4, 0.5, 8000000000, 16000000000,"
               " 45.2, 1000, 3000000, 0.25);")
    rows = ", ".join(f"({q(k)}, {now - 5}, {q(json.dumps(v))})" for k, v in live_state(now).items())
    sql.append(f"INSERT INTO live_state VALUES {rows};")
    sql.append("""INSERT INTO live_procs VALUES
        ('firefox', 6.5, 600000000, 400000000, 0, 12000, 5400, 900, 'ana', 1.5, 2.0),
        ('firefox', 2.0, 200000000, 100000000, 0, 0, 0, 0, 'ana', 0, 0.5),
        ('code', 3.2, 420000000, 300000000, 1500, 4000, 0, 0, 'ana', 0, 0.75),
        ('code', 0.8, 120000000, NULL, 0, 0, 0, 0, 'bob', 0, 0.25),
        ('postgres', 1.1, 96000000, 41000000, 32000, 88000, 0, 0, 'postgres', 0, 0.25),
        ('sshd', 0.0, 9000000, 3000000, 0, 0, 0, 0, 'root', 0, 0);""")
    sql.append(f"""INSERT INTO alert_log VALUES ({now - 90000}, 'Old alert'),
        ({now - 3600}, 'Disk almost full'), ({now - 7200}, 'Memory high');""")
    sql.append("""INSERT INTO net_monthly VALUES
        ('2024-02', 'eth0', 'ethernet', 10, 10),
        ('2024-03', 'wlan0', 'wifi', 500, 600),
        ('2024-03', 'eth0', 'ethernet', 1000, 1);""")
    sql.append(f"""INSERT INTO faults VALUES
        ('active', 'critical', {now - 500}, {now - 100}, 2, 'Drive failing', NULL, NULL, NULL, NULL, NULL),
        ('active', 'warning', {now - 500}, {now - 100}, 1, 'w1', NULL, NULL, NULL, NULL, NULL),
        ('active', 'warning', {now - 500}, {now - 100}, 1, 'w2', NULL, NULL, NULL, NULL, {now - 50}),
        ('active', 'warning', {now - 500}, {now - 100}, 1, 'w3', NULL, NULL, NULL, NULL, NULL),
        ('active', 'major', {now - 500}, {now - 100}, 1, 'muted', NULL, NULL, NULL, NULL, {now + 3600}),
        ('acked', 'major', {now - 500}, {now - 100}, 1, 'acked', NULL, NULL, NULL, NULL, NULL),
        ('cleared', 'critical', {now - 500}, {now - 100}, 1, 'gone', NULL, NULL, NULL, NULL, NULL);""")
    return "\n".join(sql)


def build_db(path, sql):
    """A database in rollback-journal mode, so its size is the file's size."""
    con = sqlite3.connect(path)
    try:
        con.executescript(sql)
        con.commit()
    finally:
        con.close()
    return path


def without_table(sql, table):
    """The fixture without `table` (made, then dropped, so the rest stays)."""
    return sql + f"\nDROP TABLE {table};"
