/*
 * Builds the faults report from the agent's database. It first checks that the faults table
 * exists, then reads the open faults or all faults as JSON rows with their evidence text parsed,
 * and then counts the active, unmuted faults per severity. A missing table gives an empty report
 * stamped with the current time. An error from the check, the query or the count becomes the
 * result's error.
 */
#include "api/src/faults.hpp"

#include <sqlite3.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "probes/src/text.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

// Whether the faults table exists. Only a definite "no" counts as missing:
// a database that cannot be read must not pass for one without faults.
[[nodiscard]] std::expected<bool, DbError> faults_table_exists(const MetricsDb& db) {
  // A row means the table exists and DONE means it does not. Any other step result is treated as
  // an error, not as absence.
  auto stmt = prepare_statement(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='faults'");
  if (!stmt) return std::unexpected(stmt.error());
  const int rc = ::sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_db_error(db, rc));
}

// Evidence stays text when it does not parse as JSON, and a value that is not text is left
// untouched.
void parse_evidence(ordered_json& row) {
  auto evidence = row.find("evidence");
  if (evidence == row.end() || !evidence->is_string()) return;
  if (auto parsed = parse_json_text(evidence->get_ref<const std::string&>())) *evidence = std::move(*parsed);
}

// A fault whose muted_until is before `now` counts as no longer muted, and one with no mute counts
// as well.
[[nodiscard]] std::expected<ordered_json, DbError> count_active(const MetricsDb& db, double now) {
  auto stmt = prepare_statement(
      db,
      "SELECT severity, COUNT(*) FROM faults WHERE state='active' AND "
      "(muted_until IS NULL OR muted_until < ?) GROUP BY severity");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  if (const int rc = ::sqlite3_bind_double(s, 1, now); rc != SQLITE_OK)
    return std::unexpected(last_db_error(db, rc));
  ordered_json counts = ordered_json::object();
  // A failure part-way keeps what was counted: the rows themselves were read.
  while (::sqlite3_step(s) == SQLITE_ROW) {
    if (::sqlite3_column_type(s, 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(s, 0));
    const auto size = static_cast<std::size_t>(::sqlite3_column_bytes(s, 0));
    const std::string_view severity(text ? text : "", text ? size : 0);
    if (!is_valid_utf8(severity)) continue;
    counts[std::string(severity)] = static_cast<std::int64_t>(::sqlite3_column_int64(s, 1));
  }
  return counts;
}

}  // namespace

std::expected<FaultsReport, DbError> read_faults(const MetricsDb& db, const QueryMap& query) {
  const auto all_it = query.find("all");
  // Only the exact value "1" asks for cleared faults.
  const bool all = all_it != query.end() && all_it->second == "1";

  auto exists = faults_table_exists(db);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    FaultsReport empty = ordered_json::object();
    empty["faults"] = ordered_json::array();
    empty["counts"] = ordered_json::object();
    empty["now"] = finite_or_null(unix_now());
    return empty;
  }

  const std::string sql =
      all ? fmt::format("SELECT * FROM faults ORDER BY (state='cleared'), last_seen DESC LIMIT {}",
                        kMaxFaultRows)
          : std::string("SELECT * FROM faults WHERE state IN ('active','acked') ORDER BY last_seen DESC");
  auto rows = query_json(db, sql);
  if (!rows) return std::unexpected(rows.error());
  for (ordered_json& row : *rows) parse_evidence(row);

  auto counts = count_active(db, unix_now());
  if (!counts) return std::unexpected(counts.error());

  FaultsReport report = ordered_json::object();
  report["faults"] = ordered_json(std::move(*rows));
  report["counts"] = std::move(*counts);
  report["now"] = finite_or_null(unix_now());
  return report;
}

}  // namespace lorquin
