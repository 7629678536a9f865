-- Moves the sample day forward so that its last sample lies a minute before
-- now, for a main job that shows a machine recorded moments ago. Run on a copy:
--   sqlite3 copy.db < sample/refresh.sql
CREATE TEMP TABLE shift AS
  SELECT CAST(strftime('%s', 'now') AS REAL) - 60 - (SELECT MAX(ts) FROM samples) AS d;
UPDATE samples SET ts = ts + (SELECT d FROM shift);
UPDATE live_state SET ts = ts + (SELECT d FROM shift);
UPDATE live_state SET value = json_set(value, '$.boot_time', json_extract(value, '$.boot_time') + (SELECT d FROM shift))
  WHERE json_valid(value) AND json_type(value, '$.boot_time') IN ('integer', 'real');
UPDATE live_state SET value = json_set(value, '$.ts', json_extract(value, '$.ts') + (SELECT d FROM shift))
  WHERE json_valid(value) AND json_type(value, '$.ts') IN ('integer', 'real');
UPDATE alert_log SET ts = ts + (SELECT d FROM shift);
UPDATE faults SET first_seen = first_seen + (SELECT d FROM shift), last_seen = last_seen + (SELECT d FROM shift);
UPDATE net_monthly SET month = strftime('%Y-%m', 'now') WHERE month = (SELECT MAX(month) FROM net_monthly);
