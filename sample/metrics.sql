-- A sample metrics database: one day (2024-03-14, UTC) as the recording agent
-- keeps it, reduced to the tables and columns that lorquin reads. The times
-- are fixed so that reports built from it are repeatable; a test that needs
-- fresh data copies the file and moves the times forward with UPDATE.
PRAGMA journal_mode=WAL;

BEGIN;

CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
INSERT INTO meta VALUES ('sample_sec', '60');

-- One row per sample; net_rx and net_tx are the bytes moved during dt.
CREATE TABLE samples (
  ts REAL NOT NULL,    -- Unix seconds
  dt REAL,             -- seconds since the previous sample
  cpu REAL,            -- percent of processor time
  load1 REAL,          -- one-minute load average
  mem_used INTEGER,    -- bytes
  mem_total INTEGER,   -- bytes
  temp REAL,           -- degrees Celsius
  net_rx INTEGER,      -- bytes
  net_tx INTEGER,      -- bytes
  psi_mem REAL         -- percent of time stalled on memory
);
CREATE INDEX samples_ts ON samples (ts);

-- A sample every 60 s, quiet at night and busier in working hours.
WITH RECURSIVE minute (i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM minute WHERE i < 1439),
shape AS (
  SELECT i,
         CASE WHEN i / 60 BETWEEN 9 AND 17 THEN 1 ELSE 0 END AS busy,
         (i * 7919) % 17 AS jitter
  FROM minute
)
INSERT INTO samples
SELECT 1710374400 + i * 60,
       60,
       round(3.5 + jitter * 0.8 + busy * (18 + (i % 7) * 2.5), 1),
       round(0.15 + jitter * 0.03 + busy * (0.9 + (i % 7) * 0.1), 2),
       5200000000 + busy * 2100000000 + jitter * 40000000,
       16651264000,
       round(41.0 + busy * 13.5 + jitter * 0.4, 1),
       60 * (20000 + busy * 450000 + jitter * 3000),
       60 * (5000 + busy * 60000 + jitter * 800),
       CASE WHEN busy = 1 AND jitter > 12 THEN round(jitter * 0.05, 2) ELSE 0.0 END
FROM shape;

-- The agent's latest state, one JSON value per key.
CREATE TABLE live_state (key TEXT PRIMARY KEY, ts REAL NOT NULL, value TEXT);
INSERT INTO live_state (key, ts, value) VALUES
  ('system', 1710460740, '{"boot_time": 1710201600}'),
  ('disks', 1710460740, '[{"mount": "/", "pct": 61.5}, {"mount": "/home", "pct": 83.0}]'),
  ('smart', 1710460740, '{"nvme0n1": {"health": "ok"}, "sda": {"health": "failing"}}'),
  ('battery', 1710460740, '{"pct": 87, "plugged": true}'),
  ('drives', 1710460740, '[{"name": "nvme0n1", "size": 512110190592}, {"name": "sda", "size": 2000398934016}]'),
  ('sensors', 1710460740, '[{"label": "Package id 0", "celsius": 47.0}, {"label": "nvme0n1", "celsius": 38.9}]'),
  ('memory', 1710460740, '{"total": 16651264000, "used": 5412000000, "swap_total": 2147483648, "swap_used": 0}'),
  ('pressure', 1710460740, '{"cpu": 1.2, "memory": 0.0, "io": 0.4}'),
  ('containers', 1710460740, '[]'),
  ('diskscores', 1710460740, '{"nvme0n1": 98, "sda": 31}'),
  ('cores', 1710460740, '[12.0, 8.5, 3.1, 5.0]'),
  ('gpu', 1710460740, '{"name": "integrated", "busy_pct": 3}'),
  ('energy', 1710460740, '{"watts": 9.4}'),
  ('latency', 1710460740, '{"gateway": "192.168.1.1", "gw_ms": 1.8, "gw_loss": 0, "host": "1.1.1.1", "host_ms": 14.2, "host_loss": 0}'),
  ('wifi', 1710460740, NULL),
  ('ifaces', 1710460740, '[{"name": "eth0", "kind": "ethernet", "up": true, "rx_bps": 1250.0, "tx_bps": 310.0, "speed": 1000}, {"name": "wlan0", "kind": "wifi", "up": false, "rx_bps": 0, "tx_bps": 0, "speed": 0}]'),
  ('relay', 1710460740, '{"connected": false, "error": "not enrolled", "ts": 1710460740}'),
  ('sharing', 1710460740, '{"running": false, "port": 8765, "ts": 1710460740}');

-- Processes at the latest sample; grouped by app when read.
CREATE TABLE live_procs (
  app TEXT,
  cpu_pct REAL,
  rss INTEGER,         -- bytes
  pss INTEGER,         -- bytes; NULL where the helper could not measure it
  read_bps REAL,
  write_bps REAL,
  rx_bps REAL,
  tx_bps REAL,
  user TEXT,
  gpu_pct REAL,
  energy_w REAL
);
INSERT INTO live_procs VALUES
  ('firefox', 6.5, 612000000, 401000000, 0, 12000, 5400, 900, 'ana', 1.5, 2.1),
  ('firefox', 2.0, 288000000, 190000000, 0, 0, 0, 0, 'ana', 0, 0.6),
  ('firefox', 0.5, 150000000, 88000000, 0, 0, 0, 0, 'ana', 0, 0.1),
  ('code', 3.2, 420000000, 300000000, 1500, 4000, 0, 0, 'ana', 0, 0.9),
  ('code', 0.8, 120000000, NULL, 0, 0, 0, 0, 'ana', 0, 0.2),
  ('postgres', 1.1, 96000000, 41000000, 32000, 88000, 0, 0, 'postgres', 0, 0.3),
  ('lorquin-agent', 0.4, 38000000, 21000000, 0, 2600, 300, 120, 'ana', 0, 0.1),
  ('sshd', 0.0, 9000000, 3000000, 0, 0, 0, 0, 'root', 0, 0);

CREATE TABLE alert_log (ts REAL NOT NULL, title TEXT);
INSERT INTO alert_log VALUES
  (1710400000, 'Memory above 90% for 5 minutes'),
  (1710412345, 'Drive sda reports a health warning'),
  (1710430000, 'New device on the network: 192.168.1.57'),
  (1710445000, 'Processor above 90% for 5 minutes'),
  (1710459000, 'Drive sda is failing');

-- Traffic per interface and local month ("%Y-%m"), in bytes.
CREATE TABLE net_monthly (month TEXT, iface TEXT, kind TEXT, rx INTEGER, tx INTEGER);
INSERT INTO net_monthly VALUES
  ('2024-01', 'eth0', 'ethernet', 81000000000, 9200000000),
  ('2024-01', 'wlan0', 'wifi', 4100000000, 700000000),
  ('2024-02', 'eth0', 'ethernet', 76000000000, 8800000000),
  ('2024-02', 'wlan0', 'wifi', 9300000000, 1500000000),
  ('2024-03', 'eth0', 'ethernet', 35000000000, 4100000000),
  ('2024-03', 'wlan0', 'wifi', 1200000000, 300000000);

-- Faults the agent detected; parent names the fault a row belongs to by its title.
CREATE TABLE faults (
  state TEXT,          -- active, acked or cleared
  severity TEXT,       -- critical, major, minor or warning
  first_seen REAL,
  last_seen REAL,
  count INTEGER,
  title TEXT,
  detail TEXT,
  fix TEXT,
  parent TEXT,
  evidence TEXT,       -- JSON
  muted_until REAL
);
INSERT INTO faults VALUES
  ('active', 'critical', 1710412345, 1710459000, 3, 'Drive sda is failing',
   'SMART overall health check failed.', 'Back up the drive and replace it.', NULL,
   '{"device": "sda", "smart_status": "FAILED"}', NULL),
  ('active', 'major', 1710412345, 1710458000, 5, 'Reallocated sectors rising on sda',
   'Reallocated sector count went from 8 to 48 today.', NULL, 'Drive sda is failing',
   '{"attribute": 5, "raw": 48}', NULL),
  ('acked', 'minor', 1710380000, 1710455000, 2, 'Wi-Fi signal weak',
   'Signal strength stays below -75 dBm.', 'Move the machine closer to the access point.', NULL,
   'rssi -78', NULL),
  ('active', 'warning', 1710403000, 1710443000, 1, 'Memory pressure during backups',
   NULL, NULL, NULL, NULL, 4102444800),
  ('cleared', 'minor', 1710396000, 1710398000, 1, 'Processor ran hot',
   'Package temperature reached 94 °C.', 'Clean the fan.', NULL, '{"celsius": 94}', NULL);

COMMIT;
