#pragma once
// Consent for terminal sessions from the owner's other devices (terminal.json),
// and the readers of the agent's session list and session log.
#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace lorquin {

struct TerminalSettings {
  bool enabled = false;
  bool ask = true;
  std::vector<std::string> allowed;  // device ids
};

// Most device ids kept in terminal.json.
inline constexpr std::size_t kMaxAllowedDevices = 64;

// terminal.json from the configuration directory; the defaults when it is
// missing or unreadable. Never fails.
TerminalSettings load_terminal_settings();

// The one way terminal.json changes: under terminal.lock, `change` edits the
// settings as the file holds them now; the list is then sorted,
// de-duplicated and cut to its first 64, and the result replaces
// terminal.json (mode 0600) and is returned.
using TerminalChange = std::function<void(TerminalSettings& settings)>;
[[nodiscard]] std::expected<TerminalSettings, std::string> update_terminal_settings(const TerminalChange& change);

// update_terminal_settings with these settings in place of the file's.
[[nodiscard]] std::expected<TerminalSettings, std::string> save_terminal_settings(
    bool enabled, bool ask, std::vector<std::string> allowed);

// {"enabled", "ask", "allowed"} in this order.
nlohmann::ordered_json terminal_settings_json(const TerminalSettings& settings);

// The sessions of terminal-sessions.json whose leader still exists and may be
// signalled by this user, in file order.
std::vector<nlohmann::ordered_json> list_terminal_sessions();

// Hangs up the open session `sid`: true when its process group was signalled.
[[nodiscard]] bool end_terminal_session(std::string_view sid);

// The last `n` lines of terminal-log.jsonl that parse, newest first.
std::vector<nlohmann::ordered_json> read_terminal_log(std::size_t n);

// Lower-case device id: 16 hexadecimal digits.
bool is_device_id(std::string_view id);

}  // namespace lorquin
