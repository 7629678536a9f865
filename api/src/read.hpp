#pragma once
// Readers behind the local reports.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/src/util.hpp"
#include "probes/src/version.hpp"

namespace lorquin {

// --- Agent and helper state ------------------------------------------------
// Small probes of the parts of the system that this program does not contain.
// None of them fails: each answers with a word, a boolean, a path or nothing.

// True while another process (the agent) holds the lock on agent.lock in the
// data directory. May create an empty agent.lock.
bool agent_is_running();

// "active", "failed", "inactive", "activating" or "unknown": the agent's user
// unit, counted as active whenever one of the agent's processes runs.
std::string agent_state();

// The same words for the root helper: "active" while its procs.json is at most
// a minute old, else what systemd says of its system unit.
std::string helper_state();

// The agent's live value stored under `key`, parsed; null when there is none.
nlohmann::ordered_json live_state_value(std::string_view key);

// The local time-zone name from TZ, /etc/timezone or the /etc/localtime link.
// `root` is where the machine's file system starts (tests use a fixture).
std::optional<std::string> time_zone_name(std::string_view root = "/");

// $HOME/Documents/lorquin (after moving a legacy folder into its place); not
// created here.
std::string export_dir();

// --- end of agent and helper state ----------------------------------------

// --- Status report readers ------------------------------------------------
// The metrics database, the machine and the settings turned into the JSON
// values of the status report. Each reader runs on the caller's connection and
// returns one value or the first database error it meets.

// The program's version as the reports carry it.
inline constexpr std::string_view kReportVersion = kVersion;

// Database and agent facts: host, os, kernel, ... "now", "utc_offset", "tz",
// "remote", "sharing", and, only when !remote, "db" and "export_dir".
// "helper" is `helper_state`, or `helper` when the caller has asked already
// (systemd may be slow to answer; one report asks once).
[[nodiscard]] std::expected<nlohmann::ordered_json, DbError> read_info(
    const MetricsDb& db, bool remote, const std::optional<std::string>& helper = std::nullopt);

// {"samples", "state", "apps", "now"}: the samples of the live window (or
// those after the query's "since", when later), oldest first; the live state;
// per-application totals, busiest first.
[[nodiscard]] std::expected<nlohmann::ordered_json, DbError> read_live(const MetricsDb& db,
                                                                       const QueryMap& query);

// The 100 newest alert_log rows, newest first.
[[nodiscard]] std::expected<nlohmann::ordered_json, DbError> read_alerts(const MetricsDb& db);

// The eleven hardware and system sections of the live state, null when absent.
[[nodiscard]] std::expected<nlohmann::ordered_json, DbError> read_sections(const MetricsDb& db);

// {"latency", "wifi", "ifaces", "month", "monthly", "caps"}.
[[nodiscard]] std::expected<nlohmann::ordered_json, DbError> read_network(const MetricsDb& db);

// Severity -> number of active faults not muted at `now`, in the order the
// counting statement groups them. No `faults` table gives {}; a database that
// cannot be read (locked, damaged, not a database) is an error, never "no
// faults".
[[nodiscard]] std::expected<nlohmann::ordered_json, DbError> read_fault_counts(const MetricsDb& db,
                                                                               double now);

// The newest sample's time (MAX(ts) of the samples) when it is a number;
// none when there is no sample or the query fails.
std::optional<double> latest_sample_time(const MetricsDb& db);

// --- end of status report readers -----------------------------------------

}  // namespace lorquin
