#pragma once
// The machine as both programs find it: the run directory, the environment,
// the tool finder and the runner of outside commands under a deadline.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorquin {

class ChildList;  // probes/src/process.hpp

// The environment variable's value when it is set (even to an empty text).
const char* env_or_null(const char* name);

// LORQUIN_RUN_DIR when set, used unchanged; else "/run/lorquin". Creates nothing.
std::string run_dir();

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

// The same with the child kept on `children` (when given) while it runs, so
// that a stop can end it; once that list is closed nothing is started (none).
std::optional<CommandOutput> run_with_timeout_in(ChildList* children, std::string_view program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::nanoseconds limit);

}  // namespace lorquin
