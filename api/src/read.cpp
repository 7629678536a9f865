/*
 * Answers the status commands. It works out whether the agent and the helper are running, reads
 * single live_state values, the time zone name and the export directory. From an open metrics
 * database plus the settings and system probes it builds the info, live, alerts, sections, network
 * and fault-count reports. Each report reader returns the first database error it meets. Settings
 * are reloaded on each call through load_config, which falls back to the defaults. read_info runs
 * the agent probe beside its own database reads and collects it before building the report.
 */
#include "api/src/read.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/src/config.hpp"
#include "api/src/localtime.hpp"
#include "api/src/machine.hpp"
#include "api/src/rundir.hpp"
#include "api/src/util.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "probes/src/procs.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

// --- Agent and helper state ------------------------------------------------
namespace {

constexpr std::string_view kAgentLock = "agent.lock";
constexpr std::string_view kAgentUnit = "lorquin-agent.service";
constexpr std::string_view kHelperUnit = "lorquin-helper.service";
constexpr std::string_view kHelperStamp = "procs.json";
// The helper rewrites procs.json every few seconds; older means it stopped.
constexpr double kHelperMaxAgeSecs = 60;
// Bounds helper_state's systemctl call.
constexpr std::chrono::seconds kSystemctlLimit{10};
constexpr std::string_view kZoneinfoMarker = "zoneinfo/";

// Only these four words are passed on; any other answer becomes "unknown".
bool is_state_word(std::string_view text) {
  return text == "active" || text == "failed" || text == "inactive" || text == "activating";
}

// A running process under either name counts as the agent.
bool agent_process_runs() {
  return find_own_process("lorquin-agent").has_value() ||
         find_own_process("collector.py").has_value();
}

}  // namespace

// The lock file is created if absent. flock with LOCK_NB fails when another open file description
// holds the lock, and this function returns true whenever flock fails.
bool agent_is_running() {
  const std::string path = join_path(data_dir(), kAgentLock);
  // O_NONBLOCK: a FIFO at the lock's name must not hold the command up; only
  // a regular file is the agent's lock.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  struct stat st {};
  // A failed open or fstat, or a lock path that is not a regular file, reads as not running.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Closing the descriptor drops the lock again if we got it.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

// Traced: systemctl answers "inactive" but a lorquin-agent process is found, giving "active". It
// answers "reloading" and no process is found, giving "unknown", since that word is not in
// is_state_word's list.
std::string agent_state() {
  // is-active exits non-zero for every state but active; only the word counts.
  const CommandOutput run = systemctl_user({"is-active", std::string(kAgentUnit)});
  // A systemctl ended by a signal may have printed a word it did not stand by.
  const std::string text = run_answered("systemctl", run, Statuses::any) ? run_message(run) : std::string();
  if (text == "active") return "active";
  if (agent_process_runs()) return "active";
  return is_state_word(text) ? text : "unknown";
}

std::string helper_state() {
  // A procs.json written within the last 60 seconds settles the question without running
  // systemctl.
  if (read_run_json(kHelperStamp, kHelperMaxAgeSecs)) return "active";
  const CommandOutput run = run_with_timeout("systemctl", {"is-active", std::string(kHelperUnit)}, kSystemctlLimit,
                                             {.search_path = true, .capture_stderr = true});
  const std::string text = run_answered("systemctl", run, Statuses::any) ? run_message(run) : std::string();
  return is_state_word(text) ? text : "unknown";
}

// Gives null on any failure: the database does not open, the statement does not prepare, the key
// has no row, the value is not text or the text does not parse.
nlohmann::ordered_json live_state_value(std::string_view key) {
  auto db = open_db(true);
  if (!db) return nullptr;
  auto stmt = prepare_statement(*db, "SELECT value FROM live_state WHERE key=?");
  if (!stmt) return nullptr;
  // The key is bound with an explicit length, so it need not be null-terminated, and
  // SQLITE_TRANSIENT makes SQLite keep its own copy of it.
  if (sqlite3_bind_text(stmt->get(), 1, key.data(), static_cast<int>(key.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(stmt->get()) != SQLITE_ROW || sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT)
    return nullptr;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
  const int size = sqlite3_column_bytes(stmt->get(), 0);
  if (!bytes) return nullptr;
  // Not UTF-8, or not one JSON value: null.
  return parse_json_text(std::string_view(bytes, static_cast<std::size_t>(size))).value_or(nullptr);
}

// Tried in order: TZ with leading colons stripped (":UTC" gives "UTC"), then root's etc/timezone
// when it is not empty, then the target of root's etc/localtime link after "zoneinfo/". Example: a
// link to /usr/share/zoneinfo/Europe/Paris gives "Europe/Paris".
std::optional<std::string> time_zone_name(std::string_view root) {
  if (const char* tz = env_or_null("TZ"); tz && is_valid_utf8(tz)) {
    std::string_view name(tz);
    while (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (!name.empty()) return std::string(name);
  }
  // Read as text with white space trimmed at both ends.
  if (auto name = read_text_file(join_path(root, "etc/timezone")); name && !name->empty())
    return name;
  char target[PATH_MAX];
  const std::string link = join_path(root, "etc/localtime");
  // readlink does not terminate the text, so n is used as its length. A target as long as the
  // buffer comes back cut off.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) return std::nullopt;
  const std::string text = lossy_utf8(std::string_view(target, static_cast<std::size_t>(n)));
  const auto at = text.find(kZoneinfoMarker);
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at + kZoneinfoMarker.size());
}

std::string export_dir() {
  const char* home = env_or_null("HOME");
  // The legacy directory under Documents is moved like the program's other directories, but
  // nothing here creates the directory.
  return migrate_legacy_dir(join_path(home ? home : "/", "Documents"), "lorquin", "dunor-metrics");
}

// --- end of agent and helper state ----------------------------------------

// --- Status report readers ------------------------------------------------

using nlohmann::ordered_json;

namespace {

// Used when the settings lack a numeric live_minutes.
constexpr double kDefaultLiveWindowSecs = 600;
// Samples a little older than the window still belong to it, so the first
// point of a chart is not lost to the agent's timing jitter.
constexpr double kLiveWindowMarginSecs = 5;
// Used when meta holds no usable sample_sec.
constexpr std::int64_t kDefaultSampleSec = 5;

// read_sections copies each of these keys from the live state, and any key the state lacks becomes
// null.
constexpr std::string_view kSectionKeys[] = {"drives", "smart", "sensors", "memory",
                                             "pressure", "containers", "diskscores", "cores",
                                             "gpu", "battery", "energy"};

// pss is summed only when every process of the app has one, because a partial sum would understate
// memory. Otherwise it is NULL, and read_live falls back to rss for "mem".
constexpr std::string_view kAppsSql =
    "SELECT app, SUM(cpu_pct) AS cpu_pct, SUM(rss) AS rss, "
    "CASE WHEN COUNT(pss)=COUNT(*) THEN SUM(pss) ELSE NULL END AS pss, "
    "SUM(read_bps) AS read_bps, SUM(write_bps) AS write_bps, SUM(rx_bps) AS rx_bps, "
    "SUM(tx_bps) AS tx_bps, COUNT(*) AS procs, GROUP_CONCAT(DISTINCT user) AS users, "
    "SUM(gpu_pct) AS gpu_pct, SUM(energy_w) AS energy_w "
    "FROM live_procs GROUP BY app ORDER BY cpu_pct DESC";

// Null when the settings are not an object or lack the key. The pointer is valid only while
// `settings` lives.
const ordered_json* setting(const ordered_json& settings, std::string_view key) {
  if (!settings.is_object()) return nullptr;
  const auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

// settings[outer][inner], or null when either level is missing.
ordered_json nested_setting(const ordered_json& settings, std::string_view outer,
                            std::string_view inner) {
  const ordered_json* first = setting(settings, outer);
  const ordered_json* second = first ? setting(*first, inner) : nullptr;
  return second ? *second : ordered_json();
}

ordered_json live_value(const ordered_json& state, std::string_view key) {
  const ordered_json* value = setting(state, key);
  return value ? *value : ordered_json();
}

// Each remaining row of a prepared statement as {column name: value}.
[[nodiscard]] std::expected<ordered_json, DbError> collect_rows(const MetricsDb& db, sqlite3_stmt* stmt) {
  const int columns = ::sqlite3_column_count(stmt);
  std::vector<std::string> names;
  for (int col = 0; col < columns; ++col) names.emplace_back(::sqlite3_column_name(stmt, col));
  ordered_json rows = ordered_json::array();
  for (;;) {
    const int rc = ::sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return std::unexpected(last_db_error(db, rc));
    ordered_json row = ordered_json::object();
    for (int col = 0; col < columns; ++col)
      row[names[static_cast<std::size_t>(col)]] = sql_value_to_json(::sqlite3_column_value(stmt, col));
    rows.push_back(std::move(row));
  }
}

// Moves query_json's rows into a JSON array.
[[nodiscard]] std::expected<ordered_json, DbError> rows_as_array(const MetricsDb& db, std::string_view sql) {
  auto rows = query_json(db, sql);
  if (!rows) return std::unexpected(rows.error());
  ordered_json out = ordered_json::array();
  for (auto& row : *rows) out.push_back(std::move(row));
  return out;
}

// A MIN/MAX column: NULL gives none, an integer is converted; text or a blob
// is an error, as the value cannot be a time.
[[nodiscard]] std::expected<std::optional<double>, DbError> optional_real(sqlite3_stmt* stmt, int col) {
  switch (::sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL: return std::optional<double>();
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return std::optional<double>(::sqlite3_column_double(stmt, col));
    default:
      return std::unexpected(DbError{
          SQLITE_MISMATCH,
          fmt::format("Invalid column type {} at index: {}, name: {}",
                      ::sqlite3_column_type(stmt, col) == SQLITE_TEXT ? "Text" : "Blob", col,
                      ::sqlite3_column_name(stmt, col))});
  }
}

// Without GROUP BY, MIN and MAX give one row of NULLs on an empty table, and optional_real turns
// those into two empty values.
[[nodiscard]] std::expected<std::pair<std::optional<double>, std::optional<double>>, DbError> sample_span(
    const MetricsDb& db) {
  auto stmt = prepare_statement(db, "SELECT MIN(ts), MAX(ts) FROM samples");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  const int rc = ::sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::pair<std::optional<double>, std::optional<double>>{};
  if (rc != SQLITE_ROW) return std::unexpected(last_db_error(db, rc));
  auto first = optional_real(s, 0);
  if (!first) return std::unexpected(first.error());
  auto last = optional_real(s, 1);
  if (!last) return std::unexpected(last.error());
  return std::pair{*first, *last};
}

std::string kernel_release() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return lossy_utf8(u.release);
}

// A missing file counts as 0 bytes, so an absent -wal or -shm adds nothing to db_bytes.
std::int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Seconds east of UTC for the local zone at `now`, for example 3600 for UTC+1. It is 0 when
// localtime_r fails.
std::int64_t utc_offset(double now) {
  const auto t = static_cast<time_t>(now);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// A missing time and a non-finite time both become null.
ordered_json optional_time(const std::optional<double>& t) {
  return t ? finite_or_null(*t) : ordered_json();
}

}  // namespace

namespace {

// What probe_agent gathers off the calling thread: the collector's state word and whether a
// notifier process runs.
struct AgentProbe {
  std::string collector;
  bool notifier = false;
};

AgentProbe probe_agent() {
  AgentProbe probe;
  probe.collector = agent_state();
  // Either process name counts as a running notifier.
  probe.notifier = find_own_process("lorquin-agent").has_value() ||
                   find_own_process("notifier.py").has_value();
  return probe;
}

}  // namespace

// Gives none on any failure, on an empty table, or when MAX(ts) is text or a blob.
std::optional<double> latest_sample_time(const MetricsDb& db) {
  auto stmt = prepare_statement(db, "SELECT MAX(ts) FROM samples");
  if (!stmt || ::sqlite3_step(stmt->get()) != SQLITE_ROW) return std::nullopt;
  auto last = optional_real(stmt->get(), 0);
  return last ? *last : std::nullopt;
}

std::expected<ordered_json, DbError> read_info(const MetricsDb& db, bool remote,
                                               const std::optional<std::string>& helper) {
  // The agent probe waits for systemctl and walks the process table; it
  // touches neither the database nor the connection, so it runs beside the
  // reads below (it would otherwise double the time of the report). Its
  // systemctl call still comes before the helper's.
  std::future<AgentProbe> agent =
      std::async(std::launch::async | std::launch::deferred, probe_agent);
  auto meta = read_meta(db);
  if (!meta) return std::unexpected(meta.error());
  auto span = sample_span(db);
  if (!span) return std::unexpected(span.error());
  const Settings settings = load_config();
  const std::string path = db_path();
  std::int64_t db_bytes = 0;
  // SQLite's WAL and shared-memory side files are counted with the main file.
  for (const char* suffix : {"", "-wal", "-shm"}) db_bytes += file_size(path + suffix);

  std::int64_t sample_sec = kDefaultSampleSec;
  if (const auto it = meta->find("sample_sec"); it != meta->end())
    sample_sec = parse_i64(it->second).value_or(kDefaultSampleSec);
  const std::size_t cores = cpu_times().cores.size();
  const AgentProbe probe = agent.get();

  ordered_json info = ordered_json::object();
  info["host"] = host_name();
  info["os"] = os_pretty_name();
  info["kernel"] = kernel_release();
  info["version"] = kReportVersion;
  info["bucket_sec"] = bucket_sec();
  info["sample_sec"] = sample_sec;
  // A cpu_times that lists no cores is reported as one CPU.
  info["ncpu"] = cores == 0 ? std::size_t{1} : cores;
  info["mem_total"] = read_meminfo().total;
  info["collector"] = probe.collector;
  // A helper state passed in by the caller skips helper_state's file check and systemctl call.
  info["helper"] = helper ? *helper : helper_state();
  info["notifier"] = probe.notifier;
  info["first_sample"] = optional_time(span->first);
  info["last_sample"] = optional_time(span->second);
  info["db_bytes"] = db_bytes;
  info["boot_time"] = finite_or_null(boot_time());
  const ordered_json* retention = setting(settings, "retention_days");
  info["retention_days"] = retention ? *retention : ordered_json();
  const ordered_json* live_minutes = setting(settings, "live_minutes");
  info["live_minutes"] = live_minutes ? *live_minutes : ordered_json();
  const double now = unix_now();
  info["now"] = finite_or_null(now);
  info["utc_offset"] = utc_offset(now);
  const std::optional<std::string> tz = time_zone_name();
  info["tz"] = tz ? ordered_json(*tz) : ordered_json();
  info["remote"] = remote;
  info["sharing"] = nested_setting(settings, "sharing", "enabled");
  // Local file paths are reported only when the request is not remote.
  if (!remote) {
    info["db"] = lossy_utf8(path);
    info["export_dir"] = lossy_utf8(export_dir());
  }
  return info;
}

// Traced: live_minutes 15 gives a window of 900 seconds. At now=1000000 the floor is 999095. A
// since of 999500 makes the cutoff 999500, while a since of 0 (the default) leaves it at 999095. A
// live_minutes that is not a number keeps the 600-second window.
std::expected<ordered_json, DbError> read_live(const MetricsDb& db, const QueryMap& query) {
  const Settings settings = load_config();
  const double since = query_number(query, "since", 0);
  const double now = unix_now();
  double window = kDefaultLiveWindowSecs;
  if (const ordered_json* minutes = setting(settings, "live_minutes"); minutes && minutes->is_number())
    window = minutes->get<double>() * 60;
  const double floor = now - window - kLiveWindowMarginSecs;
  // The later of the two; a "since" that is not a number (nan) never wins.
  const double cutoff = since > floor ? since : floor;

  // Strictly later than the cutoff, so a sample stamped exactly at a previous "since" is not sent
  // twice.
  auto stmt = prepare_statement(db, "SELECT * FROM samples WHERE ts>? ORDER BY ts");
  if (!stmt) return std::unexpected(stmt.error());
  if (const int rc = ::sqlite3_bind_double(stmt->get(), 1, cutoff); rc != SQLITE_OK)
    return std::unexpected(last_db_error(db, rc));
  auto samples = collect_rows(db, stmt->get());
  if (!samples) return std::unexpected(samples.error());

  auto apps = rows_as_array(db, kAppsSql);
  if (!apps) return std::unexpected(apps.error());
  for (auto& row : *apps) {
    const ordered_json pss = live_value(row, "pss");
    // "mem" is the app's pss when every process had one, else its rss.
    row["mem"] = pss.is_null() ? live_value(row, "rss") : pss;
  }

  auto state = read_live_state(db);
  if (!state) return std::unexpected(state.error());

  ordered_json live = ordered_json::object();
  live["samples"] = std::move(*samples);
  live["state"] = std::move(*state);
  live["apps"] = std::move(*apps);
  live["now"] = finite_or_null(unix_now());
  return live;
}

std::expected<ordered_json, DbError> read_alerts(const MetricsDb& db) {
  // The 100 newest alert log rows.
  return rows_as_array(db, "SELECT * FROM alert_log ORDER BY ts DESC LIMIT 100");
}

std::expected<ordered_json, DbError> read_sections(const MetricsDb& db) {
  auto state = read_live_state(db);
  if (!state) return std::unexpected(state.error());
  ordered_json sections = ordered_json::object();
  for (const auto key : kSectionKeys) sections[std::string(key)] = live_value(*state, key);
  return sections;
}

std::expected<ordered_json, DbError> read_network(const MetricsDb& db) {
  auto state = read_live_state(db);
  if (!state) return std::unexpected(state.error());
  auto monthly =
      rows_as_array(db, "SELECT month, iface, kind, rx, tx FROM net_monthly ORDER BY month DESC, rx+tx DESC");
  if (!monthly) return std::unexpected(monthly.error());
  const Settings settings = load_config();

  ordered_json network = ordered_json::object();
  network["latency"] = live_value(*state, "latency");
  network["wifi"] = live_value(*state, "wifi");
  network["ifaces"] = live_value(*state, "ifaces");
  // The local calendar month, matching the month keys of the net_monthly rows.
  network["month"] = month_key(unix_now());
  network["monthly"] = std::move(*monthly);
  network["caps"] = nested_setting(settings, "network", "caps");
  return network;
}

// Counts like faults.cpp's count_active, with two differences. An error part-way fails the whole
// call instead of keeping partial counts. A severity that is not valid UTF-8 is decoded lossily
// instead of skipped, so two such severities can collide on one key, the later count replacing the
// earlier.
std::expected<ordered_json, DbError> read_fault_counts(const MetricsDb& db, double now) {
  ordered_json counts = ordered_json::object();
  {
    auto check = prepare_statement(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='faults'");
    if (!check) return std::unexpected(check.error());
    const int rc = ::sqlite3_step(check->get());
    if (rc == SQLITE_DONE) return counts;  // the agent records no faults here
    if (rc != SQLITE_ROW) return std::unexpected(last_db_error(db, rc));
  }
  auto stmt = prepare_statement(
      db,
      "SELECT severity, COUNT(*) FROM faults WHERE state='active' "
      "AND (muted_until IS NULL OR muted_until < ?) GROUP BY severity");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  if (const int rc = ::sqlite3_bind_double(s, 1, now); rc != SQLITE_OK)
    return std::unexpected(last_db_error(db, rc));
  for (;;) {
    const int rc = ::sqlite3_step(s);
    if (rc == SQLITE_DONE) return counts;
    // Partial counts would understate the trouble; the caller reports the error.
    if (rc != SQLITE_ROW) return std::unexpected(last_db_error(db, rc));
    if (::sqlite3_column_type(s, 0) != SQLITE_TEXT) continue;
    const auto* severity = reinterpret_cast<const char*>(::sqlite3_column_text(s, 0));
    const auto size = static_cast<std::size_t>(::sqlite3_column_bytes(s, 0));
    counts[lossy_utf8(std::string_view(severity ? severity : "", severity ? size : 0))] =
        static_cast<std::int64_t>(::sqlite3_column_int64(s, 1));
  }
}

// --- end of status report readers -----------------------------------------

}  // namespace lorquin
