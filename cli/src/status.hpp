#pragma once
// The "status" command: gathers the status report and prints it as JSON or
// as the human view, one labelled line per aspect of the machine.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/src/relay.hpp"
#include "cli/src/main.hpp"

namespace lorquin {

// "999 B", "1.0 KB", "1.2 MB": decimal steps up to TB; the unit is chosen
// before rounding (999.6 -> "1000 B").
std::string format_bytes(double value);

// The one-line verdict of the human view, from the report's `agent` and its
// summary: "RED: ...", "AMBER: ..." or "GREEN: all good".
std::string health_verdict(const nlohmann::ordered_json& report);

// "none open", or "1 critical, 3 warning  (lorquin faults)", from the
// summary's severity -> count object.
std::string faults_text(const nlohmann::ordered_json& counts);

std::string relay_text(const RelayView& relay, const nlohmann::ordered_json& relay_live);

// Everything the human view shows that is not in the report: the clock and
// the two fresh reads of the terminal files.
struct ViewInputs {
  double now = 0;
  // `terminal_settings_json` form: {"enabled", "ask", "allowed"}.
  nlohmann::ordered_json terminal = nlohmann::ordered_json::object();
  // The open terminal sessions (read only when `all` is set).
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
};

struct ViewFlags {
  bool more = false;
  bool all = false;
};

// The human view as text, every line passed through `terminal_safe`.
std::string status_view(const nlohmann::ordered_json& report, const RelayView& relay,
                        const nlohmann::ordered_json& relay_live,
                        const nlohmann::ordered_json& sharing_live, ViewFlags flags,
                        const ViewInputs& inputs);

// The command; an error is the database error that ended it, printed by the
// dispatcher inside its "No data yet" sentence.
[[nodiscard]] std::expected<int, std::string> print_status(const Args& args);

}  // namespace lorquin
