#pragma once
// Readers behind the local reports.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace lorquin
