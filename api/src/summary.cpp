/*
 * Condenses the metrics database into one status object: the newest "samples" row, the live state,
 * the three applications with the highest summed cpu in "live_procs", and the open fault counts.
 * The first three reads fail the summary on any database error, while the fault-count read fails
 * it only when `database_unreadable` says so. Network rates divide the sample's byte counts by its
 * "dt", and uptime counts from the live state's boot time.
 */
#include "api/src/summary.hpp"

#include <sqlite3.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "api/src/machine.hpp"
#include "api/src/read.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

// The largest numeric "pct" of the drives, or null.
ordered_json fullest_drive(const ordered_json& disks) {
  // Stays empty until a numeric "pct" appears, so a non-array or all non-numeric list gives null;
  // pcts 40, "x", 75 give 75.
  std::optional<double> fullest;
  if (disks.is_array())
    for (const ordered_json& disk : disks)
      if (const auto pct = json_number(member_or_null(disk, "pct")); pct && (!fullest || *pct > *fullest))
        fullest = pct;
  return fullest ? ordered_json(*fullest) : ordered_json();
}

std::int64_t drive_warnings(const ordered_json& smart) {
  std::int64_t count = 0;
  // A missing or non-object "smart" counts zero; only "warning" and "failing" health values add to
  // the count.
  if (!smart.is_object()) return 0;
  for (const auto& [name, drive] : smart.items()) {
    const ordered_json& health = member_or_null(drive, "health");
    if (health == "warning" || health == "failing") ++count;
  }
  return count;
}

// Errors of the file or the connection rather than of one table's shape or
// contents (a missing column, a value of the wrong kind).
bool database_unreadable(const DbError& error) {
  // Extended result codes keep the primary code in the low byte, so SQLITE_IOERR_READ (266) masks
  // to SQLITE_IOERR (10).
  switch (error.code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_PROTOCOL:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_INTERRUPT:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<ordered_json, DbError> read_summary(const MetricsDb& db) {
  auto newest = query_json(db, "SELECT * FROM samples ORDER BY ts DESC LIMIT 1");
  if (!newest) return std::unexpected(newest.error());
  // An empty samples table becomes an empty object, so every sample field below reads as null.
  const ordered_json sample = newest->empty() ? ordered_json::object() : newest->front();
  auto state = read_live_state(db);
  if (!state) return std::unexpected(state.error());
  auto top = query_json(db,
                        "SELECT app, SUM(cpu_pct) AS cpu FROM live_procs GROUP BY app "
                        "ORDER BY cpu DESC LIMIT 3");
  if (!top) return std::unexpected(top.error());

  // A dt of 1 leaves byte counts undivided when "dt" is missing or zero, avoiding a division by
  // zero; net_rx 5000 with dt 2 gives 2500.
  double interval = 1;
  if (const auto dt = json_number(member_or_null(sample, "dt")); dt && *dt != 0) interval = *dt;
  const ordered_json battery = member_or_null(*state, "battery");
  // Without a numeric boot_time, boot falls back to now, so "uptime" comes out near 0.
  double boot = 0;
  if (const auto b = json_number(member_or_null(member_or_null(*state, "system"), "boot_time")))
    boot = *b;
  else
    boot = unix_now();

  ordered_json s = ordered_json::object();
  s["host"] = host_name();
  s["os"] = os_pretty_name();
  s["version"] = kReportVersion;
  s["ts"] = member_or_null(sample, "ts");
  const auto ts = json_number(member_or_null(sample, "ts"));
  // Null when the sample has no numeric "ts".
  s["age"] = ts ? finite_or_null(unix_now() - *ts) : ordered_json();
  s["cpu"] = member_or_null(sample, "cpu");
  s["load"] = member_or_null(sample, "load1");
  s["mem_used"] = member_or_null(sample, "mem_used");
  s["mem_total"] = member_or_null(sample, "mem_total");
  s["temp"] = member_or_null(sample, "temp");
  s["disk_pct"] = fullest_drive(member_or_null(*state, "disks"));
  // A missing byte count reads as 0, giving a rate of 0 rather than null.
  s["net_rx_bps"] = finite_or_null(json_number(member_or_null(sample, "net_rx")).value_or(0) / interval);
  s["net_tx_bps"] = finite_or_null(json_number(member_or_null(sample, "net_tx")).value_or(0) / interval);
  s["battery"] = member_or_null(battery, "pct");
  s["plugged"] = member_or_null(battery, "plugged");
  s["psi_mem"] = member_or_null(sample, "psi_mem");
  s["drive_warnings"] = drive_warnings(member_or_null(*state, "smart"));
  ordered_json apps = ordered_json::array();
  // At most three rows, highest cpu first, as the query orders them.
  for (auto& row : *top) apps.push_back(std::move(row));
  s["top_apps"] = std::move(apps);
  s["uptime"] = finite_or_null(unix_now() - boot);
  // A faults table the counts cannot be taken from (an older agent's shape)
  // gives no counts; a database that cannot be read at all fails the summary,
  // since "none open" must mean the table was read.
  auto faults = read_fault_counts(db, unix_now());
  if (!faults && database_unreadable(faults.error())) return std::unexpected(faults.error());
  s["faults"] = faults ? std::move(*faults) : ordered_json::object();
  return s;
}

}  // namespace lorquin
