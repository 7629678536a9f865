/*
 * Finds tools and runs outside commands under a deadline, then words how each run ended.
 * run_with_timeout settles the path first: a name with "/" is used as given, a PATH search is left
 * to the child, or find_tool looks it up. It then spawns the child with its output captured and
 * waits. A WatchedRun is held for the length of that wait, so a RunWatch shows the program and its
 * deadline to another thread. RunWatch's fields are that shared state, read and written only under
 * its mutex. The text functions turn a CommandOutput's end into one-line messages.
 */
#include "probes/src/util.hpp"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "probes/src/files.hpp"
#include "probes/src/process.hpp"
#include "probes/src/text.hpp"

namespace lorquin {

const char* env_or_null(const char* name) { return std::getenv(name); }

std::string run_dir() {
  if (const char* dir = env_or_null("LORQUIN_RUN_DIR")) return dir;
  return "/run/lorquin";
}

std::optional<std::string> find_tool(std::string_view name) {
  std::vector<std::string_view> dirs;
  const char* path = env_or_null("PATH");
  std::string_view path_text = path ? std::string_view(path) : std::string_view();
  // A PATH that is not UTF-8 is dropped whole, and only the fixed directories are searched.
  if (!is_valid_utf8(path_text)) path_text = {};
  while (!path_text.empty()) {
    const std::size_t colon = path_text.find(':');
    const std::string_view entry = path_text.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') dirs.push_back(entry);
    if (colon == std::string_view::npos) break;
    path_text.remove_prefix(colon + 1);
  }
  // The fixed directories come after PATH's, so PATH order wins; a directory in both is checked
  // twice.
  for (std::string_view fixed : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.push_back(fixed);

  for (std::string_view dir : dirs) {
    std::string candidate = join_path(dir, name);
    struct stat st {};
    // stat follows links; a directory or device with the name is skipped, and the first regular
    // file found wins.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

void RunWatch::begin(std::string_view program, std::chrono::nanoseconds limit) noexcept {
  // Only the last path part is kept: "/usr/sbin/smartctl" shows as "smartctl".
  if (const std::size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  const std::lock_guard lock(mutex_);
  // Longer names are cut at kMaxWatchedProgram bytes, so begin never allocates.
  program_size_ = std::min(program.size(), program_.size());
  std::copy_n(program.data(), program_size_, program_.data());
  limit_ = limit;
  // The watch's deadline is measured when begin runs, which is just after the spawn.
  deadline_ = std::chrono::steady_clock::now() + limit;
  running_ = true;
}

void RunWatch::end() noexcept {
  const std::lock_guard lock(mutex_);
  running_ = false;
}

std::optional<RunWatch::Run> RunWatch::current() const {
  const std::lock_guard lock(mutex_);
  // None before any run and between runs.
  if (!running_) return std::nullopt;
  // The copy is made under the lock, so the name, limit and deadline come from one run.
  return Run{std::string(program_.data(), program_size_), limit_, deadline_};
}

namespace {

// A run shown on a watch (when there is one) until it is over, however the
// wait for it ends.
class WatchedRun {
 public:
  // A null watch makes this object do nothing.
  WatchedRun(RunWatch* watch, std::string_view program, std::chrono::nanoseconds limit) noexcept : watch_(watch) {
    if (watch_ != nullptr) watch_->begin(program, limit);
  }
  // Ends the shown run on every exit from the wait, including an exception.
  ~WatchedRun() {
    if (watch_ != nullptr) watch_->end();
  }
  WatchedRun(const WatchedRun&) = delete;
  WatchedRun& operator=(const WatchedRun&) = delete;

 private:
  RunWatch* watch_;
};

}  // namespace

CommandOutput run_with_timeout(std::string_view program, const std::vector<std::string>& args,
                               std::chrono::nanoseconds limit, const RunOptions& options) {
  std::string path;
  bool search = false;
  if (program.find('/') != std::string_view::npos) {
    path = program;
  } else if (options.search_path) {
    path = program;
    search = true;
  } else if (auto found = find_tool(program)) {
    path = std::move(*found);
  } else {
    return not_started(ENOENT);
  }
  auto child = spawn_child(path, args, search, {.capture_stdout = true, .capture_stderr = options.capture_stderr},
                           options.children);
  if (!child) return not_started(child.error());
  // Constructed only after a successful spawn, so a failed start never appears on the watch.
  const WatchedRun watched(options.watch, program, limit);
  return wait_child(std::move(*child), limit);
}

std::optional<std::string> run_failure_text(std::string_view program, const CommandOutput& run) {
  switch (run.end) {
    // A failed start gives only the system's error text, without the program's name.
    case CommandEnd::not_started: return os_error_text(run.error);
    case CommandEnd::timed_out: return fmt::format("{}: timed out", program);
    case CommandEnd::exited:
    case CommandEnd::signaled: break;
  }
  return std::nullopt;
}

std::string start_failure_text(std::string_view program, int error) {
  return fmt::format("{} could not be started: {}", program, os_error_text(error));
}

std::string signal_end_text(std::string_view program, int signal) {
  // sigdescr_np: the system's name, without a shared buffer; none for a
  // number it does not know.
  if (const char* name = ::sigdescr_np(signal)) return fmt::format("{} was ended by signal {} ({})", program, signal, name);
  return fmt::format("{} was ended by signal {}", program, signal);
}

std::string status_end_text(std::string_view program, int status) {
  return fmt::format("{} exited with status {}", program, status);
}

std::expected<void, std::string> run_answered(std::string_view program, const CommandOutput& run, Statuses statuses) {
  switch (run.end) {
    case CommandEnd::not_started: return std::unexpected(start_failure_text(program, run.error));
    case CommandEnd::timed_out: return std::unexpected(fmt::format("{}: timed out", program));
    case CommandEnd::signaled: return std::unexpected(signal_end_text(program, run.signal));
    case CommandEnd::exited: break;
  }
  // Statuses::any accepts every exit code.
  if (statuses == Statuses::zero && run.code != 0) return std::unexpected(status_end_text(program, run.code));
  return {};
}

std::string run_message(const CommandOutput& run) {
  // Standard error is used only when the trimmed standard output is empty.
  std::string_view text = trim_ascii_space(run.stdout_text());
  if (text.empty()) text = trim_ascii_space(run.stderr_text());
  return std::string(text);
}

}  // namespace lorquin
