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
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/src/oncelog.hpp"

namespace lorquin {

// The six files of the run directory, in the order the stop removes them.
inline constexpr std::array<std::string_view, 6> kRunFiles = {
    "net.json", "procs.json", "conns.json", "smart.json", "lan.json", "routing.json"};

// A file that is not written (its write failed, or the reads it is made of
// did) keeps its previous content, and says why on standard error once per
// cause, and once more when it is written again:
//   procs.json: not written: /proc: Too many open files (os error 24)
//   procs.json: written again
// A run directory that cannot be opened is said once for all its files:
//   run directory: /run/lorquin: Not a directory (os error 20)
//   run directory: open again
class RunFiles {
 public:
  // Writes `value` as compact JSON to "<run dir>/.<name>.tmp" and renames it
  // over "<run dir>/<name>". When that fails, the previous file stays, and
  // so does a temporary file whose write failed.
  void write_json_file(std::string_view name, const nlohmann::ordered_json& value);
  // The same for a value already written as compact JSON text.
  void write_json_text(std::string_view name, std::string_view bytes);
  // Leaves the file as it stands this time because of `cause` (a read of
  // the system that failed), said as a failed write is.
  void keep(std::string_view name, std::string_view cause);

  // Removes the six files (at the stop); temporary files stay.
  void remove_all();

 private:
  OnceLog& file_log(std::string_view name);

  std::mutex mutex_;
  OnceLog dir_log_{"run directory", "open again"};
  std::map<std::string, OnceLog, std::less<>> file_logs_;
};

}  // namespace lorquin
