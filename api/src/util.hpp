#pragma once
// Shared helpers of the command line: the metrics database connection and its
// generic readers, runners of outside programs, clock and local-time text,
// machine names, run-directory files, query strings and private-file writers.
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
#include "probes/src/json.hpp"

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

// Runs `program` (ordinary PATH search) with standard output and error
// captured. Returns the exit code (-1 after a signal) and the trimmed standard
// output, or the trimmed standard error when the output is empty. A start
// failure gives 1 and the operating-system error text; a child still running
// at the limit is killed with its whole process group and gives 1 and
// "<program>: timed out".
std::pair<int, std::string> run_with_time_limit(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::nanoseconds limit);

// `systemctl --user <args>` with a limit of 10 seconds.
std::pair<int, std::string> systemctl_user(const std::vector<std::string>& args);

// Starts `program` (ordinary PATH search) with every standard stream on the
// null device and does not wait; a detached thread reaps it. A failure to
// start is not reported.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

// ---- Time and machine ----

// strftime of the instant in the local zone; empty when the instant is beyond
// the representable dates (about 262,000 years either side of year 0).
std::string format_local_time(const char* pattern, double instant);
// "%Y-%m" of the local month, the key of the monthly network totals.
std::string month_key(double instant);

using HostNameSource = int (*)(char*, std::size_t);
// The host name, lossily decoded; "localhost" when the system call fails.
std::string host_name();
std::string host_name_from(HostNameSource source);

// PRETTY_NAME of /etc/os-release, else "Linux " and the kernel release.
std::string os_pretty_name();
std::string os_pretty_name_from(const std::string& os_release_path);

// LORQUIN_BUCKET_SEC when it is a whole number of at least 1, else 1800.
std::int64_t bucket_sec();

// The run directory's JSON file `name` when its "ts" is at most `max_age`
// seconds old (a value without a numeric "ts" counts as written at the epoch).
std::optional<nlohmann::ordered_json> read_run_json(std::string_view name, double max_age);

// ---- Query strings (the report readers' options) ----

using QueryMap = std::unordered_map<std::string, std::string>;
// "a=1&b" -> {a: 1, b: ""}; the first occurrence of a name wins.
QueryMap parse_query(std::optional<std::string_view> query);
// "+" -> space, then %XX -> byte, then lossy UTF-8.
std::string form_decode(std::string_view text);
// The named value as a floating-point number, or `fallback`.
double query_number(const QueryMap& query, const std::string& name, double fallback);

// Days from 1970-01-01 to a civil date (proleptic Gregorian calendar).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// ---- Private files ----

// The temporary name beside `path`: the extension of the last component
// replaced by "tmp" (account.json -> account.tmp, a.tar.gz -> a.tar.tmp), or
// ".tmp" appended when it has none.
std::string private_temp_path(const std::string& path);

// replace_private_file through private_temp_path(path).
[[nodiscard]] std::expected<void, std::string> write_private_file(
    const std::string& path, std::string_view bytes, Durability durability = Durability::cached);

}  // namespace lorquin
