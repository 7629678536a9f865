#pragma once
// Shared helpers of the command line: the metrics database connection and its
// generic readers, systemctl --user and the detached start of a program,
// query strings and private-file writers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "probes/src/files.hpp"
#include "probes/src/util.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace lorquin {

// ---- Metrics database ----

// An error of the SQLite layer (its result code and message), or of reading a
// column value (code SQLITE_MISMATCH).
struct DbError {
  int code = 0;
  std::string message;
};

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One connection to metrics.db for one command on one thread; closed when
// dropped.
class MetricsDb {
 public:
  explicit MetricsDb(sqlite3* db) : db_(db) {}
  sqlite3* handle() const { return db_.get(); }

 private:
  std::unique_ptr<sqlite3, SqliteCloser> db_;
};

// Opens db_path(). Read-only on an existing file; otherwise read-write, which
// creates a missing file as an empty database in write-ahead mode (and writes
// nothing else into it). Busy time-out 10 s.
[[nodiscard]] std::expected<MetricsDb, DbError> open_db(bool read_only);

// Prepares exactly one statement.
[[nodiscard]] std::expected<SqliteStmt, DbError> prepare_statement(const MetricsDb& db,
                                                                   std::string_view sql);
// The connection's current error as a DbError.
DbError last_db_error(const MetricsDb& db, int code);

// NULL and BLOB -> null, INTEGER -> integer, REAL -> number (null when not
// finite), TEXT -> string with ill-formed UTF-8 replaced by U+FFFD.
nlohmann::ordered_json sql_value_to_json(sqlite3_value* value);

// Every row of a statement without parameters, as {column name: value}.
[[nodiscard]] std::expected<std::vector<nlohmann::ordered_json>, DbError> query_json(
    const MetricsDb& db, std::string_view sql);

// The live_state table as {key: parsed value, ...} with "_ts" after the first
// row's key holding that row's time.
[[nodiscard]] std::expected<nlohmann::ordered_json, DbError> read_live_state(const MetricsDb& db);

// The meta table as key -> value (NULL as the empty text); unreadable rows are
// skipped.
[[nodiscard]] std::expected<std::unordered_map<std::string, std::string>, DbError> read_meta(
    const MetricsDb& db);

// ---- Outside programs ----

// `systemctl --user <args>` through run_with_timeout (ordinary PATH search,
// both streams captured) with a limit of 10 seconds.
[[nodiscard]] CommandOutput systemctl_user(const std::vector<std::string>& args);

// Starts `program` (ordinary PATH search) with every standard stream on the
// null device and does not wait; a detached thread reaps it. A failure to
// start is not reported.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

// ---- Query strings (the report readers' options) ----

using QueryMap = std::unordered_map<std::string, std::string>;
// "a=1&b" -> {a: 1, b: ""}; the first occurrence of a name wins.
QueryMap parse_query(std::optional<std::string_view> query);
// "+" -> space, then %XX -> byte, then lossy UTF-8.
std::string form_decode(std::string_view text);
// The named value as a floating-point number, or `fallback`.
double query_number(const QueryMap& query, const std::string& name, double fallback);

// ---- Private files ----

// The temporary name beside `path`: the extension of the last component
// replaced by "tmp" (account.json -> account.tmp, a.tar.gz -> a.tar.tmp), or
// ".tmp" appended when it has none.
std::string private_temp_path(const std::string& path);

// Replaces `path` whole under its lock (private_file: path.tmp, path.lock),
// as every change of a state file is made.
[[nodiscard]] std::expected<void, std::string> write_private_file(
    const std::string& path, std::string_view bytes, Durability durability = Durability::cached);

}  // namespace lorquin
