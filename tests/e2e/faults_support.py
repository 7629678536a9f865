"""Metrics databases with a faults table, made from SQL for the faults tests."""
import sqlite3

# Columns without declared types keep each value's storage class as given
# (an integer stays an integer, a number in `parent` stays a number), as an
# agent of another version might store them.
FAULTS_SCHEMA = """
CREATE TABLE faults (
  state, severity, first_seen, last_seen, count, title, detail, fix, parent, evidence, muted_until
);
"""
COLUMNS = ("state", "severity", "first_seen", "last_seen", "count", "title",
           "detail", "fix", "parent", "evidence", "muted_until")


def fault(state="active", severity="minor", first_seen=1710412345, last_seen=1710450000,
          count=1, title="A fault", detail=None, fix=None, parent=None, evidence=None,
          muted_until=None):
    return (state, severity, first_seen, last_seen, count, title, detail, fix, parent,
            evidence, muted_until)


def make_db(path, rows=(), table=True, wal=True):
    """A database at `path` holding `rows` in a faults table (or no such table)."""
    db = sqlite3.connect(path)
    if wal:
        db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)")
    if table:
        db.executescript(FAULTS_SCHEMA)
        db.executemany(f"INSERT INTO faults VALUES ({','.join('?' * len(COLUMNS))})", rows)
    db.commit()
    db.close()
    return path
