#pragma once
// The files that the root helper leaves in the run directory, as the command
// line reads them.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorquin {

// The run directory's JSON file `name` when its "ts" is at most `max_age`
// seconds old (a value without a numeric "ts" counts as written at the epoch).
std::optional<nlohmann::ordered_json> read_run_json(std::string_view name, double max_age);

}  // namespace lorquin
