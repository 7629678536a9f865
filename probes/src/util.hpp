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

}  // namespace lorquin
