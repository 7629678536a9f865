/*
 * Opens the metrics SQLite database and reads it as JSON or text maps, runs `systemctl --user` and
 * detached programs, decodes form-encoded query strings into a map, and writes private files.
 * `open_db` yields a `MetricsDb` that owns the connection. `prepare_statement` yields a
 * `SqliteStmt` that is finalized when dropped. The readers step that statement and convert each
 * column through `column_text` or `sql_value_to_json`. Each SQLite failure becomes a `DbError`
 * through `last_db_error`, which reads the connection's current message, so it is called right
 * after the failing call and before any other call on that connection.
 */
#include "api/src/util.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/src/config.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/process.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"

namespace lorquin {

using nlohmann::ordered_json;

// ---- Metrics database ----

void SqliteCloser::operator()(sqlite3* db) const { ::sqlite3_close_v2(db); }
void StmtFinalizer::operator()(sqlite3_stmt* stmt) const { ::sqlite3_finalize(stmt); }

DbError last_db_error(const MetricsDb& db, int code) {
  // The code is passed through as the caller got it; only the message is read from the connection.
  return DbError{code, ::sqlite3_errmsg(db.handle())};
}

namespace {

// 10 000 ms: a locked database is retried for 10 s before SQLITE_BUSY is returned.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
// With SQLITE_OPEN_URI, a path that begins with "file:" is read as a URI, and its query parameters
// apply.
constexpr int kCreateFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// SQLITE_NULL and any unknown type value both map to "Null".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

DbError column_error(sqlite3_stmt* stmt, int col, std::string_view what) {
  // For example: "Invalid column type Integer at index: 0, name: key".
  return DbError{SQLITE_MISMATCH, fmt::format("{} at index: {}, name: {}", what, col,
                                              ::sqlite3_column_name(stmt, col))};
}

// A TEXT column as UTF-8 text; anything else is a conversion error.
[[nodiscard]] std::expected<std::string, DbError> column_text(sqlite3_stmt* stmt, int col) {
  const int type = ::sqlite3_column_type(stmt, col);
  if (type != SQLITE_TEXT)
    return std::unexpected(
        column_error(stmt, col, fmt::format("Invalid column type {}", storage_class_name(type))));
  const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(stmt, col));
  // The length comes from `sqlite3_column_bytes`, called after `sqlite3_column_text` so that it
  // counts the text form; embedded NUL bytes are kept.
  std::string value(text ? text : "", static_cast<std::size_t>(::sqlite3_column_bytes(stmt, col)));
  // Unlike `sql_value_to_json`, ill-formed UTF-8 here is an error, not replaced.
  if (!is_valid_utf8(value)) return std::unexpected(column_error(stmt, col, "Invalid UTF-8 text"));
  return value;
}

// NULL -> none; TEXT -> its text; anything else is a conversion error.
[[nodiscard]] std::expected<std::optional<std::string>, DbError> column_optional_text(sqlite3_stmt* stmt, int col) {
  // NULL is checked first, so only INTEGER, REAL and BLOB reach the type error in `column_text`.
  if (::sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::optional<std::string>();
  auto text = column_text(stmt, col);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::expected<MetricsDb, DbError> open_db(bool read_only) {
  const std::string path = db_path();
  // A NUL would cut the C string given to `stat` and `sqlite3_open_v2`; for "a\0b" the message
  // names position 1.
  if (const auto nul = path.find('\0'); nul != std::string::npos)
    return std::unexpected(
        DbError{SQLITE_MISUSE, fmt::format("nul byte found in provided data at position: {}", nul)});

  struct stat st {};
  // A read-only open of a missing file would fail, so a missing file is opened read-write and
  // created even when `read_only` is asked.
  const bool existing = ::stat(path.c_str(), &st) == 0;
  // SQLite opens the file and its journals with blocking reads: a FIFO at
  // any of those names would hold the command up for good.
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    struct stat other {};
    // A missing name passes, because `stat` fails; only an existing non-regular file refuses the
    // open.
    if (::stat((path + std::string(suffix)).c_str(), &other) == 0 && !S_ISREG(other.st_mode))
      return std::unexpected(DbError{SQLITE_CANTOPEN, ::sqlite3_errstr(SQLITE_CANTOPEN)});
  }
  const bool open_read_only = read_only && existing;
  sqlite3* raw = nullptr;
  const int rc = ::sqlite3_open_v2(path.c_str(), &raw, open_read_only ? kReadOnlyFlags : kCreateFlags,
                                   nullptr);
  // A null handle means there is no connection to ask for a message, so the code's generic text is
  // used.
  if (raw == nullptr) return std::unexpected(DbError{rc, ::sqlite3_errstr(rc)});
  MetricsDb db(raw);
  // The handle is wrapped before `rc` is checked, so a connection that failed to open is still
  // closed on return.
  if (rc != SQLITE_OK) return std::unexpected(last_db_error(db, rc));

  if (!open_read_only) {
    // A missing database is made ready for the agent's concurrent writes.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
      const int pragma_rc = ::sqlite3_exec(db.handle(), pragma, nullptr, nullptr, nullptr);
      if (pragma_rc != SQLITE_OK) return std::unexpected(last_db_error(db, pragma_rc));
    }
  }
  // The busy time-out applies in both modes.
  if (const int busy_rc = ::sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs); busy_rc != SQLITE_OK)
    return std::unexpected(last_db_error(db, busy_rc));
  return db;
}

std::expected<SqliteStmt, DbError> prepare_statement(const MetricsDb& db, std::string_view sql) {
  // `sqlite3_prepare_v2` takes an `int` byte count, so longer text cannot be passed.
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(DbError{SQLITE_TOOBIG, "statement too long"});
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = ::sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // The statement is wrapped before `rc` is checked, so whatever was prepared is finalized on
  // every return.
  SqliteStmt stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(last_db_error(db, rc));
  // Empty or comment-only SQL prepares with SQLITE_OK and a null statement.
  if (!stmt) return std::unexpected(DbError{SQLITE_MISUSE, "no statement in the SQL text"});
  // A second statement would be silently ignored; refuse it instead.
  const char* end = sql.data() + sql.size();
  // Trailing whitespace or comments prepare to a null statement and advance `tail`. "SELECT 1; "
  // ends the loop cleanly, while "SELECT 1; SELECT 2" yields a second statement and is refused, as
  // is any prepare error in the rest.
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* next_tail = nullptr;
    const int next_rc =
        ::sqlite3_prepare_v2(db.handle(), tail, static_cast<int>(end - tail), &next, &next_tail);
    SqliteStmt extra(next);
    if (next_rc != SQLITE_OK || extra)
      return std::unexpected(DbError{SQLITE_MISUSE, "Multiple statements provided"});
    // Stops if SQLite made no progress, so the loop cannot spin.
    if (next_tail == tail) break;
    tail = next_tail;
  }
  return stmt;
}

ordered_json sql_value_to_json(sqlite3_value* value) {
  switch (::sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(::sqlite3_value_int64(value));
    case SQLITE_FLOAT: {
      const double number = ::sqlite3_value_double(value);
      // JSON has no NaN or infinity, so these become null.
      return std::isfinite(number) ? ordered_json(number) : ordered_json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(::sqlite3_value_text(value));
      const auto size = static_cast<std::size_t>(::sqlite3_value_bytes(value));
      return lossy_utf8(std::string_view(text ? text : "", text ? size : 0));
    }
    default:  // NULL and BLOB
      return nullptr;
  }
}

std::expected<std::vector<ordered_json>, DbError> query_json(const MetricsDb& db, std::string_view sql) {
  auto stmt = prepare_statement(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  // An unbound parameter would read as NULL, so any placeholder is refused: "WHERE x = ?" gives
  // "Got 0, needed 1".
  if (const int wanted = ::sqlite3_bind_parameter_count(s); wanted != 0)
    return std::unexpected(DbError{
        SQLITE_RANGE, fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", wanted)});

  const int columns = ::sqlite3_column_count(s);
  std::vector<std::string> names;
  // The names are read once; with duplicate names, the later column overwrites the earlier one in
  // each row: "SELECT 1 AS a, 2 AS a" gives {"a": 2}.
  for (int col = 0; col < columns; ++col) names.emplace_back(::sqlite3_column_name(s, col));

  std::vector<ordered_json> rows;
  for (;;) {
    const int rc = ::sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    // An error part-way discards the rows already read.
    if (rc != SQLITE_ROW) return std::unexpected(last_db_error(db, rc));
    ordered_json row = ordered_json::object();
    for (int col = 0; col < columns; ++col) row[names[static_cast<std::size_t>(col)]] = sql_value_to_json(::sqlite3_column_value(s, col));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<ordered_json, DbError> read_live_state(const MetricsDb& db) {
  // Columns are read by position: key 0, ts 1, value 2.
  auto stmt = prepare_statement(db, "SELECT key, ts, value FROM live_state");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  ordered_json state = ordered_json::object();
  for (;;) {
    const int rc = ::sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(last_db_error(db, rc));
    auto key = column_text(s, 0);
    if (!key) return std::unexpected(key.error());
    auto text = column_optional_text(s, 2);
    if (!text) return std::unexpected(text.error());
    ordered_json value = nullptr;
    // Text that `parse_json_text` rejects becomes null rather than an error.
    if (*text) value = parse_json_text(**text).value_or(nullptr);
    // A key repeated in a later row replaces the earlier value.
    state[*key] = std::move(value);
    // Only the first row's ts is kept; an empty table gives {} with no "_ts".
    if (!state.contains("_ts")) state["_ts"] = sql_value_to_json(::sqlite3_column_value(s, 1));
  }
  return state;
}

std::expected<std::unordered_map<std::string, std::string>, DbError> read_meta(const MetricsDb& db) {
  auto stmt = prepare_statement(db, "SELECT key, value FROM meta");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  std::unordered_map<std::string, std::string> meta;
  // Any result other than SQLITE_ROW ends the loop, so a step error returns the rows read so far,
  // not a DbError.
  while (::sqlite3_step(s) == SQLITE_ROW) {
    auto key = column_text(s, 0);
    auto value = column_optional_text(s, 1);
    // Rows whose key is not text, or whose value is neither NULL nor text, are skipped.
    if (!key || !value) continue;
    // A repeated key keeps the later row's value.
    meta[std::move(*key)] = value->value_or("");
  }
  return meta;
}

// ---- Outside programs ----

CommandOutput systemctl_user(const std::vector<std::string>& args) {
  std::vector<std::string> full{"--user"};
  full.insert(full.end(), args.begin(), args.end());
  // The call is limited to 10 s; stderr is captured alongside stdout.
  return run_with_timeout("systemctl", full, std::chrono::seconds(10), {.search_path = true, .capture_stderr = true});
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  auto child = spawn_child(program, args, /*search_path=*/true, {});
  if (!child) return;
  const pid_t pid = child->pid;
  try {
    // The thread waits for the child's exit so that it does not stay a zombie; it captures `pid`
    // by value because it outlives this call.
    std::thread([pid] { ignore_result(wait_exit_status(pid), "the opener's status tells nothing"); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is reaped only when this process ends.
  }
}

// ---- Query strings ----

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only `a` is lowered, so `b` must already be lower-case, as the literals passed here are.
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::size_t count_digits(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < text.size() && text[pos + n] >= '0' && text[pos + n] <= '9') ++n;
  return n;
}

// [+-] (inf | infinity | nan | digits [. [digits]] | . digits) [(e|E) [+-] digits]
bool is_float_text(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  const std::string_view body = text.substr(pos);
  // The whole body is compared, so "infx" fails here and then fails the digit path too.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
      equals_ignoring_case(body, "nan"))
    return true;
  // "-1.5e3": after the sign, `pos` is 1; `whole` is 1, `fraction` is 1, `pos` is 4; the 'e' and
  // one exponent digit bring `pos` to 6, the size, so it is accepted.
  const std::size_t whole = count_digits(text, pos);
  pos += whole;
  std::size_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    fraction = count_digits(text, pos + 1);
    pos += 1 + fraction;
  }
  // A lone "." or an empty body has no digits and is refused.
  if (whole == 0 && fraction == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent = count_digits(text, pos);
    if (exponent == 0) return false;
    pos += exponent;
  }
  // Trailing characters refuse the text, as in "1.5x".
  return pos == text.size();
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  std::string bytes;
  bytes.reserve(spaced.size());
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    // A malformed escape such as "%G1", or a '%' with fewer than two characters after it, is
    // copied as is.
    if (spaced[i] == '%' && i + 2 < spaced.size() && hex_digit_value(spaced[i + 1]) >= 0 &&
        hex_digit_value(spaced[i + 2]) >= 0) {
      // "%41" gives 4*16+1 = 65.
      bytes += static_cast<char>(hex_digit_value(spaced[i + 1]) * 16 + hex_digit_value(spaced[i + 2]));
      i += 2;
    } else {
      bytes += spaced[i];
    }
  }
  // Decoded bytes may form ill-formed UTF-8, which `lossy_utf8` replaces.
  return lossy_utf8(bytes);
}

QueryMap parse_query(std::optional<std::string_view> query) {
  QueryMap map;
  if (!query) return map;
  std::string_view rest = *query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // Empty pieces, as in "a&&b" or after a trailing '&', are skipped.
    if (!piece.empty()) {
      // The name ends at the first '=', so "a=b=c" gives the value "b=c"; a piece with no '=' gets
      // the empty value.
      const std::size_t eq = piece.find('=');
      std::string name = form_decode(piece.substr(0, eq));
      // "a=1&a=2" keeps a=1.
      if (!map.contains(name))
        map.emplace(std::move(name), eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return map;
}

double query_number(const QueryMap& query, const std::string& name, double fallback) {
  const auto it = query.find(name);
  // The empty string fails `is_float_text`, so `text.front()` below always has a character.
  if (it == query.end() || !is_float_text(it->second)) return fallback;
  std::string_view text = it->second;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "1e999" gives infinity from `strtod`; a tiny value such as "1e-999" gives zero or a subnormal
  // number. `strtod` reads the leading '+' itself.
  if (ec == std::errc::result_out_of_range) {
    // Out of range rounds as a correctly rounding reader would: to infinity or zero.
    return std::strtod(it->second.c_str(), nullptr);
  }
  // A parse that stops before the end returns `fallback`.
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// ---- Private files ----

std::string private_temp_path(const std::string& path) { return replace_extension(path, "tmp"); }

std::expected<void, std::string> write_private_file(const std::string& path, std::string_view bytes,
                                                    Durability durability) {
  return write_private_file_locked(private_file(path, durability), bytes);
}

}  // namespace lorquin
