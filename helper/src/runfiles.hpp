#pragma once
// The run directory's writer: every file of the helper is written whole
// under a temporary name (a dot, the file name and ".tmp") and moved over the
// file by a rename, so readers see either the previous file or the new one.
//
// The helper is the one process that writes its run directory, and its
// threads (the cycle, drive health, routing) all write through one RunFiles,
// which lets one write go on at a time: no writer ever opens, removes or
// renames a temporary file another writer is still writing, however long a
// loaded machine leaves one of them unscheduled.
#include <array>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorquin {

// The six files of the run directory, in the order the stop removes them.
inline constexpr std::array<std::string_view, 6> kRunFiles = {
    "net.json", "procs.json", "conns.json", "smart.json", "lan.json", "routing.json"};

class RunFiles {
 public:
  // Writes `value` as compact JSON to "<run dir>/.<name>.tmp" and renames it
  // over "<run dir>/<name>". Never reports a failure: the previous file
  // stays, and so does a temporary file whose write failed.
  void write_json_file(std::string_view name, const nlohmann::ordered_json& value);
  // The same for a value already written as compact JSON text.
  void write_json_text(std::string_view name, std::string_view bytes);

  // Removes the six files (at the stop); temporary files stay.
  void remove_all();

 private:
  std::mutex mutex_;
};

}  // namespace lorquin
