#pragma once
// The run directory's writer: every file of the helper is written whole
// under a temporary name (a dot, the file name and ".tmp") and moved over the
// file by a rename, so readers see either the previous file or the new one.
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorquin {

// The six files of the run directory, in the order the stop removes them.
inline constexpr std::array<std::string_view, 6> kRunFiles = {
    "net.json", "procs.json", "conns.json", "smart.json", "lan.json", "routing.json"};

// Writes `value` as compact JSON to "<run dir>/.<name>.tmp" and renames it
// over "<run dir>/<name>". Never reports a failure: the previous file stays.
void write_json_file(std::string_view name, const nlohmann::ordered_json& value);
// The same for a value already written as compact JSON text.
void write_json_text(std::string_view name, std::string_view bytes);

}  // namespace lorquin
