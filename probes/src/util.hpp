#pragma once
// The machine as both programs find it: the run directory, the environment,
// the tool finder and the runner of outside commands under a deadline.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probes/src/process.hpp"

namespace lorquin {

// The environment variable's value when it is set (even to an empty text).
const char* env_or_null(const char* name);

// LORQUIN_RUN_DIR when set, used unchanged; else "/run/lorquin". Creates nothing.
std::string run_dir();

// The first regular file (links followed) named `name` in the absolute
// directories of PATH, then /usr/sbin, /sbin, /usr/bin, /bin. Empty and
// relative PATH entries are skipped: a root service must never pick up a
// program from whatever directory it was started in.
std::optional<std::string> find_tool(std::string_view name);

// Longest program name a RunWatch keeps; a longer one is cut.
inline constexpr std::size_t kMaxWatchedProgram = 64;

// What another thread can see of the runs one caller makes, one at a time:
// the program under way and its deadline. A run that the kill at its
// deadline cannot end (a tool stuck in the kernel) holds its caller for as
// long as it lasts; through the watch the caller's owner can tell so.
class RunWatch {
 public:
  struct Run {
    std::string program;  // the program's name, without its directory
    std::chrono::nanoseconds limit{};
    std::chrono::steady_clock::time_point deadline;
  };
  // The runner's side: a run of `program` under `limit` begins now; the run
  // is over. Allocate nothing.
  void begin(std::string_view program, std::chrono::nanoseconds limit) noexcept;
  void end() noexcept;
  // The run under way; none between runs.
  [[nodiscard]] std::optional<Run> current() const;

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  std::array<char, kMaxWatchedProgram> program_{};
  std::size_t program_size_ = 0;
  std::chrono::nanoseconds limit_{};
  std::chrono::steady_clock::time_point deadline_;
};

struct RunOptions {
  // A name without "/" is looked up in PATH as execvp does, not by find_tool.
  bool search_path = false;
  bool capture_stderr = false;  // else the null device
  // Where the child stays listed while it runs, so that a stop can end it;
  // once that list is closed nothing is started (ECANCELED).
  ChildList* children = nullptr;
  // Where the run shows its deadline from its start until it is over.
  RunWatch* watch = nullptr;
};

// The one runner of outside commands: runs `program` (looked up with
// find_tool unless it contains "/" or the options ask for a PATH search)
// with standard input from the null device, its standard output captured
// and, when asked, its standard error. The run ends when the program exits,
// or at the deadline, when it is killed with its whole process group (with
// `children`, its whole run, by the run's keeper); the result says which
// (CommandOutput). A tool find_tool cannot find is not
// started (ENOENT).
//   run_with_timeout("sh", {"-c", "echo hi; exit 3"}, 5s) -> exited, code 3, out "hi\n"
[[nodiscard]] CommandOutput run_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                             std::chrono::nanoseconds limit, const RunOptions& options = {});

// Why a run gave no answer at all: the operating-system error of a failed
// start ("No such file or directory (os error 2)") or "<program>: timed out";
// none for a run that ended by itself (by exit or by a signal, which its
// caller must still judge: run_answered).
[[nodiscard]] std::optional<std::string> run_failure_text(std::string_view program, const CommandOutput& run);

// A program that could not be started, in words of its own, so that it is
// never taken for one that ran and failed (whose own words may name a
// missing file too):
//   start_failure_text("journalctl", ENOENT)
//     -> "journalctl could not be started: No such file or directory (os error 2)"
[[nodiscard]] std::string start_failure_text(std::string_view program, int error);
// A program that ran and was ended by a signal, and one that exited with a
// status that says it failed; signals by number and the system's name:
//   signal_end_text("ip", SIGKILL) -> "ip was ended by signal 9 (Killed)"
//   status_end_text("ip", 4) -> "ip exited with status 4"
[[nodiscard]] std::string signal_end_text(std::string_view program, int signal);
[[nodiscard]] std::string status_end_text(std::string_view program, int status);

// Which exit statuses of a program are its answer.
enum class Statuses {
  zero,  // 0 alone; any other status says it failed
  any,   // every status answers (`systemctl is-active` tells a state by its
         // status, smartctl its findings by bits of it)
};

// Whether a run answered: it exited by itself with a status `statuses`
// takes. Every other end is a failure in one line that names the program,
// so that a caller can never take a program that died for one that spoke:
//   "ip could not be started: No such file or directory (os error 2)"
//   "ip: timed out"
//   "ip was ended by signal 9 (Killed)"
//   "ip exited with status 4"
[[nodiscard]] std::expected<void, std::string> run_answered(std::string_view program, const CommandOutput& run,
                                                            Statuses statuses = Statuses::zero);

// What a run said: its standard output without the white space around it,
// or, when that is empty, its standard error the same way (a stream that is
// not UTF-8 reads as empty).
[[nodiscard]] std::string run_message(const CommandOutput& run);

}  // namespace lorquin
