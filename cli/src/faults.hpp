#pragma once
// The faults command: open faults (or with --all the recent ones) as an
// indented list or as JSON.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/main.hpp"

namespace lorquin {

// Reads and prints the report. Success carries whether an active "major" or
// "critical" fault was listed (the command then exits 1); an error is the
// database's message, printed by the caller.
[[nodiscard]] std::expected<bool, std::string> print_faults(const Args& args);

// The order in which faults are listed: not cleared before cleared, then by
// severity ("critical", "major", "minor", "warning", anything else), then most
// recently seen first.
struct FaultSortKey {
  int state_rank = 0;     // "cleared" 1, anything else 0
  int severity_rank = 9;  // "critical" 0 .. "warning" 3, anything else 9
  std::int64_t last_seen = 0;
};

[[nodiscard]] FaultSortKey fault_sort_key(const nlohmann::ordered_json& row);
// True when `a` is listed before `b`. Compares `last_seen` directly rather than
// negating it, which would overflow for the most negative value.
[[nodiscard]] bool fault_listed_before(const FaultSortKey& a, const FaultSortKey& b);

// The lines of one fault in the list, ending in a line break; recorded text
// is made safe for the terminal.
[[nodiscard]] std::string fault_lines(const nlohmann::ordered_json& row);

}  // namespace lorquin
