#pragma once
// Small pieces that both programs carry: the run directory, path joining, the
// tool finder and the runner of outside commands under a deadline.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorquin {

// `base` joined with `name`: a name starting with "/" replaces the base, and an
// empty base leaves the bare name.
std::string join_path(std::string_view base, std::string_view name);

// The environment variable's value when it is set (even to an empty text).
const char* env_or_null(const char* name);

// LORQUIN_RUN_DIR when set, used unchanged; else "/run/lorquin". Creates nothing.
std::string run_dir();

// "No such file or directory (os error 2)": how an operating-system error
// reaches a text the user sees.
std::string os_error_text(int err);

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The first regular file (links followed) named `name` in the absolute
// directories of PATH, then /usr/sbin, /sbin, /usr/bin, /bin. Empty and
// relative PATH entries are skipped: a root service must never pick up a
// program from whatever directory it was started in.
std::optional<std::string> find_tool(std::string_view name);

struct CommandOutput {
  std::int32_t code = 0;  // exit status, or -1 when a signal ended the child
  std::string stdout;     // empty when the bytes are not valid UTF-8
};

// Runs `program` (looked up with find_tool unless it contains "/") with its
// standard output captured and standard error discarded. None when the tool
// is missing, cannot be started, or is still running at the deadline (then it
// and its whole process group are killed).
std::optional<CommandOutput> run_with_timeout(std::string_view program,
                                              const std::vector<std::string>& args,
                                              std::chrono::nanoseconds limit);

// ---- The child-process core shared by every runner of both programs. ----

// More than this on one stream is not output anyone here reads; the stream is
// still drained so the child never blocks, but its text counts as unreadable.
inline constexpr std::size_t kMaxCapturedOutput = 64u << 20;
// How often a running child is checked.
inline constexpr std::chrono::milliseconds kChildPollInterval{20};

struct ChildStreams {
  bool capture_stdout = false;  // else the null device
  bool capture_stderr = false;  // else the null device
};

struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd stdout_pipe;  // read ends, when captured
  UniqueFd stderr_pipe;
};

// Starts `program` with `args` (argv[0] is `program`) in a process group of
// its own, standard input from the null device, the signal mask cleared and
// SIGPIPE at its default. `search_path`: a name without "/" is looked up in
// PATH as execvp does. A program that cannot be executed (missing, no execute
// permission, bad format) is an error carrying errno.
[[nodiscard]] std::expected<SpawnedChild, int> spawn_child(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           bool search_path,
                                                           ChildStreams streams);

struct ChildResult {
  enum class End { exited,
                   timed_out };
  End end = End::exited;
  std::int32_t code = 0;  // exit status or -1 after a signal, when exited
  // The captured bytes; none when the stream overflowed kMaxCapturedOutput.
  std::optional<std::string> out;
  std::optional<std::string> err;
};

// Waits for a spawned child while draining its pipes, polling every 20 ms.
// The deadline covers the pipes as well: a descendant that keeps a pipe open
// after the child has ended cannot hold the caller past it. At the deadline
// (or when the wait itself fails) the child's whole process group is killed
// with SIGKILL and the child is reaped before returning. The child is always
// reaped on return.
ChildResult wait_child(SpawnedChild child, std::chrono::nanoseconds limit);

}  // namespace lorquin
