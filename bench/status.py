#!/usr/bin/python3
"""Benchmark of `lorquin status --all --json` against the sqlite3 program.

Generates a metrics database of 30 days (one sample every 5 seconds, with
live_procs, alert_log, net_monthly and faults rows) in the sample database's
schema, then times, interleaved in the same run, the built `lorquin status
--all --json` and the `sqlite3` command-line program running the statements
that status runs, in the same order, printing JSON. Prints both medians and
their ratio (goal: 1.5 or less).

Usage: bench/status.py [--runs N] [--lorquin PATH]
(default PATH: build/release/cli/lorquin; build it with
`cmake --preset release && cmake --build build/release`).
"""
import argparse
import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DAYS = 30
SAMPLE_SEC = 5
APPS = 40
PROCS = 320
ALERTS = 5000
FAULTS = 400

SCHEMA = """
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE samples (ts REAL NOT NULL, dt REAL, cpu REAL, load1 REAL, mem_used INTEGER,
  mem_total INTEGER, temp REAL, net_rx INTEGER, net_tx INTEGER, psi_mem REAL);
CREATE INDEX samples_ts ON samples (ts);
CREATE TABLE live_state (key TEXT PRIMARY KEY, ts REAL NOT NULL, value TEXT);
CREATE TABLE live_procs (app TEXT, cpu_pct REAL, rss INTEGER, pss INTEGER, read_bps REAL,
  write_bps REAL, rx_bps REAL, tx_bps REAL, user TEXT, gpu_pct REAL, energy_w REAL);
CREATE TABLE alert_log (ts REAL NOT NULL, title TEXT);
CREATE TABLE net_monthly (month TEXT, iface TEXT, kind TEXT, rx INTEGER, tx INTEGER);
CREATE TABLE faults (state TEXT, severity TEXT, first_seen REAL, last_seen REAL, count INTEGER,
  title TEXT, detail TEXT, fix TEXT, parent TEXT, evidence TEXT, muted_until REAL);
"""


def make_db(path, now):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.executescript(SCHEMA)
    start = now - DAYS * 86400
    n = DAYS * 86400 // SAMPLE_SEC
    con.execute("INSERT INTO meta VALUES ('sample_sec', ?)", (str(SAMPLE_SEC),))
    con.execute(f"""
        WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < {n - 1})
        INSERT INTO samples
        SELECT {start} + n * {SAMPLE_SEC}, {SAMPLE_SEC}, (n * 7919 % 1000) / 10.0,
               (n % 400) / 100.0, 5000000000 + n % 97 * 10000000, 16000000000,
               40 + (n % 300) / 10.0, n % 5000 * 100, n % 3000 * 40, (n % 50) / 100.0
        FROM i""")
    ifaces = [{"name": f"eth{i}", "kind": "ethernet", "up": i % 3 != 2, "rx_bps": 1250.0 * i,
               "tx_bps": 310 * i, "speed": 1000} for i in range(6)]
    state = {
        "system": {"boot_time": now - 86400 * 3},
        "disks": [{"mount": f"/d{i}", "pct": 10.0 * i} for i in range(6)],
        "smart": {f"sd{c}": {"health": "ok"} for c in "abcd"},
        "battery": {"pct": 87, "plugged": True},
        "drives": [{"name": f"sd{c}", "size": 2000398934016} for c in "abcd"],
        "sensors": [{"label": f"core {i}", "celsius": 40 + i} for i in range(16)],
        "memory": {"total": 16000000000, "used": 5400000000},
        "pressure": {"cpu": 1.2, "memory": 0.0, "io": 0.4},
        "containers": [{"name": f"c{i}", "cpu": i} for i in range(10)],
        "diskscores": {f"sd{c}": 90 for c in "abcd"},
        "cores": [float(i) for i in range(16)],
        "gpu": {"name": "integrated", "busy_pct": 3},
        "energy": {"watts": 9.4},
        "latency": {"gateway": "192.168.1.1", "gw_ms": 1.8, "gw_loss": 0, "host": "1.1.1.1",
                    "host_ms": 14.2, "host_loss": 0},
        "wifi": None,
        "ifaces": ifaces,
        "relay": {"connected": False, "error": "not enrolled"},
        "sharing": {"running": False, "port": 8765},
    }
    con.executemany("INSERT INTO live_state VALUES (?, ?, ?)",
                    [(k, now - 2, json.dumps(v)) for k, v in state.items()])
    con.executemany("INSERT INTO live_procs VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                    [(f"app{i % APPS}", (i * 37 % 100) / 10.0, 1000000 * (i + 1),
                      None if i % 9 == 0 else 500000 * (i + 1), i * 10.0, i * 20.0, i * 3.0,
                      i * 2.0, f"user{i % 3}", 0.0, 0.1) for i in range(PROCS)])
    con.executemany("INSERT INTO alert_log VALUES (?, ?)",
                    [(start + i * (DAYS * 86400 / ALERTS), f"Alert number {i}") for i in range(ALERTS)])
    con.executemany("INSERT INTO net_monthly VALUES (?, ?, ?, ?, ?)",
                    [(m, f"eth{i}", "ethernet", 10 ** 9 * (i + 1), 10 ** 8 * (i + 1))
                     for m in ("2024-02", "2024-03") for i in range(4)])
    states = ("active", "acked", "cleared", "cleared")
    severities = ("critical", "major", "minor", "warning")
    con.executemany("INSERT INTO faults VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                    [(states[i % 4], severities[i % 4], start + i * 100, start + i * 200, i % 5,
                      f"Fault {i}", "detail", "fix", None, '{"k": 1}',
                      now + 3600 if i % 7 == 0 else None) for i in range(FAULTS)])
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    return n


def statements(now):
    """What `status --all --json` runs, in its order (times bound as literals)."""
    live_state = "SELECT key, ts, value FROM live_state;"
    return "\n".join([
        ".mode json",
        "SELECT * FROM samples ORDER BY ts DESC LIMIT 1;",
        live_state,
        "SELECT app, SUM(cpu_pct) AS cpu FROM live_procs GROUP BY app ORDER BY cpu DESC LIMIT 3;",
        "SELECT 1 FROM sqlite_master WHERE type='table' AND name='faults';",
        "SELECT severity, COUNT(*) FROM faults WHERE state='active' AND "
        f"(muted_until IS NULL OR muted_until < {now}) GROUP BY severity;",
        "SELECT value FROM live_state WHERE key='relay';",
        "SELECT value FROM live_state WHERE key='sharing';",
        f"SELECT * FROM samples WHERE ts>{now - 15 * 60 - 5} ORDER BY ts;",
        "SELECT app, SUM(cpu_pct) AS cpu_pct, SUM(rss) AS rss, "
        "CASE WHEN COUNT(pss)=COUNT(*) THEN SUM(pss) ELSE NULL END AS pss, "
        "SUM(read_bps) AS read_bps, SUM(write_bps) AS write_bps, SUM(rx_bps) AS rx_bps, "
        "SUM(tx_bps) AS tx_bps, COUNT(*) AS procs, GROUP_CONCAT(DISTINCT user) AS users, "
        "SUM(gpu_pct) AS gpu_pct, SUM(energy_w) AS energy_w "
        "FROM live_procs GROUP BY app ORDER BY cpu_pct DESC;",
        live_state,
        live_state,
        "SELECT month, iface, kind, rx, tx FROM net_monthly ORDER BY month DESC, rx+tx DESC;",
        "SELECT * FROM alert_log ORDER BY ts DESC LIMIT 100;",
        live_state,
        "SELECT key, value FROM meta;",
        "SELECT MIN(ts), MAX(ts) FROM samples;",
    ]) + "\n"


def timed(cmd, env, stdin=None):
    start = time.perf_counter()
    r = subprocess.run(cmd, env=env, input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({r.returncode}): {r.stderr}")
    return elapsed, r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--lorquin", default=str(ROOT / "build" / "release" / "cli" / "lorquin"))
    args = ap.parse_args()
    sqlite = shutil.which("sqlite3")
    if not sqlite or not os.path.exists(args.lorquin):
        sys.exit("needs the sqlite3 program and a built lorquin (see --help)")

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        now = time.time()
        db = tmp / "metrics.db"
        rows = make_db(db, now)
        run_dir = tmp / "run"
        run_dir.mkdir()
        env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": str(tmp / "config"),
               "XDG_DATA_HOME": str(tmp / "data"), "LORQUIN_RUN_DIR": str(run_dir),
               "LORQUIN_DB": str(db), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "LANG": "C.UTF-8"}
        script = statements(now)
        lorquin_cmd = [args.lorquin, "status", "--all", "--json"]
        sqlite_cmd = [sqlite, "-readonly", str(db)]
        # Warm the page cache and check both work.
        _, out = timed(lorquin_cmd, env)
        json.loads(out)
        timed(sqlite_cmd, env, script)

        ours, theirs = [], []
        for _ in range(args.runs):
            # A fresh helper file each round, so the helper reads as running.
            (run_dir / "procs.json").write_text(json.dumps({"ts": time.time()}))
            ours.append(timed(lorquin_cmd, env)[0])
            theirs.append(timed(sqlite_cmd, env, script)[0])
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"database: {rows} samples over {DAYS} days, {db.stat().st_size / 1e6:.1f} MB")
        print(f"lorquin status --all --json: median {a * 1000:.1f} ms, best {min(ours) * 1000:.1f} ms "
              f"({args.runs} runs)")
        print(f"sqlite3, same statements:    median {b * 1000:.1f} ms, best {min(theirs) * 1000:.1f} ms")
        # The best runs show the cost with the least interference from
        # whatever else the machine runs; the medians show the usual case.
        print(f"ratio: {a / b:.2f} of the medians, {min(ours) / min(theirs):.2f} of the best runs "
              "(goal: 1.5 or less)")

if __name__ == "__main__":
    main()
