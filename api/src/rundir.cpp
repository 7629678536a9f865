/*
 * Reads one JSON file from the run directory, with a 16 MiB limit passed to the read, and returns
 * it only while its "ts" stamp is recent enough.
 */
#include "api/src/rundir.hpp"

#include <cstddef>

#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxRunFileBytes = 16u << 20;

}  // namespace

std::optional<ordered_json> read_run_json(std::string_view name, double max_age) {
  auto bytes = read_file_bytes(join_path(run_dir(), name), kMaxRunFileBytes);
  if (!bytes) return std::nullopt;
  auto value = parse_json_text(*bytes);
  if (!value) return std::nullopt;
  double stamp = 0;
  if (value->is_object()) {
    auto ts = value->find("ts");
    if (ts != value->end() && ts->is_number()) stamp = ts->get<double>();
  }
  // A missing stamp stays 0, so the file passes only if max_age reaches the current Unix time. A
  // stamp in the future passes any non-negative max_age.
  if (max_age >= unix_now() - stamp) return value;
  return std::nullopt;
}

}  // namespace lorquin
