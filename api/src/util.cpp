#include "api/src/util.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "probes/src/util.hpp"

namespace lorquin {
namespace {

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A stream whose bytes cannot be used (not UTF-8, too long) reads as empty.
std::string_view usable_text(const std::optional<std::string>& bytes) {
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return *bytes;
}

}  // namespace

std::pair<int, std::string> run_with_time_limit(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::nanoseconds limit) {
  auto child = spawn_child(program, args, /*search_path=*/true,
                           {.capture_stdout = true, .capture_stderr = true});
  if (!child) return {1, os_error_text(child.error())};
  ChildResult result = wait_child(std::move(*child), limit);
  if (result.end != ChildResult::End::exited) return {1, program + ": timed out"};
  std::string_view text = trim_space(usable_text(result.out));
  if (text.empty()) text = trim_space(usable_text(result.err));
  return {result.code, std::string(text)};
}

std::pair<int, std::string> systemctl_user(const std::vector<std::string>& args) {
  std::vector<std::string> full{"--user"};
  full.insert(full.end(), args.begin(), args.end());
  return run_with_time_limit("systemctl", full, std::chrono::seconds(10));
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  auto child = spawn_child(program, args, /*search_path=*/true, {});
  if (!child) return;
  const pid_t pid = child->pid;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is left to be reaped when we exit.
  }
}

}  // namespace lorquin
