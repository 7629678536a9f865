#pragma once
// The run directory's writer: every file of the helper is written whole
// under a temporary name (a dot, the file name and ".tmp") and moved over the
// file by a rename, so readers see either the previous file or the new one.
//
// The helper is the one process that writes its run directory, and its
// threads (the cycle, drive health, routing) all write through one RunFiles,
// which lets one write of each file go on at a time: no writer ever opens,
// removes or renames a temporary file another writer is still writing,
// however long a loaded machine leaves one of them unscheduled. Files do not
// wait for one another: a long write of routing.json never holds procs.json
// back.
//
// The run directory is a shared /run: a write that fails (the file system
// is full) removes its temporary file at once, so that what it took is given
// back to every other file and every other service.
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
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
// cause, and once more when it is written whole again:
//   procs.json: not written: /proc: Too many open files (os error 24)
//   procs.json: written again
// A file written in place of its content (a stand-in saying why the content
// could not be had) says its cause the same way, when it has one:
//   routing.json: the answers make more than the 8388608 bytes the file may hold
// A run directory that cannot be opened is said once for all its files:
//   run directory: /run/lorquin: Not a directory (os error 20)
//   run directory: open again
class RunFiles {
 public:
  // Writes `value` as compact JSON to "<run dir>/.<name>.tmp" and renames it
  // over "<run dir>/<name>". When that fails, the previous file stays and
  // the temporary file is removed. Once the files are removed at the stop,
  // nothing more is written.
  void write_json_file(std::string_view name, const nlohmann::ordered_json& value);
  // The same for a value already written as compact JSON text.
  void write_json_text(std::string_view name, std::string_view bytes);
  // Writes `value` in place of the file's content, which could not be had:
  // a stand-in, which is not the file written whole again. `cause`, unless
  // empty, is said as a failure is. With `still`, which is asked with the
  // file's writes held off, nothing is written or said unless it holds: a
  // stand-in decided on before a writer of the content got there must not
  // replace what that writer wrote. Whether it was written.
  bool write_stand_in(std::string_view name, const nlohmann::ordered_json& value, std::string_view cause = {},
                      const std::function<bool()>& still = {});
  // Leaves the file as it stands this time because of `cause` (a read of
  // the system that failed), said as a failed write is.
  void keep(std::string_view name, std::string_view cause);

  // Removes the six files (at the stop), each once a write of it under way
  // is over, and writes nothing after; temporary files that others left stay.
  void remove_all();

 private:
  // One file: its writes, one at a time, and what it last said.
  struct File {
    explicit File(std::string_view name) : log(std::string(name), "written again") {}
    std::mutex writing;
    OnceLog log;  // under `writing`
  };
  File& file(std::string_view name);
  // Writes the file, whose writes `one` holds off; why not.
  [[nodiscard]] bool write_held(File& one, std::string_view name, std::string_view bytes);
  void dir_failed(std::string_view cause);
  void dir_passed();

  std::mutex files_mutex_;  // the table and the directory's log, held briefly
  OnceLog dir_log_{"run directory", "open again"};
  std::map<std::string, std::unique_ptr<File>, std::less<>> files_;
  std::atomic<bool> closed_{false};
};

}  // namespace lorquin
