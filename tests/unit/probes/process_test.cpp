// The spawn core's terminal mode, which the service and logs commands use; the
// runners' mode is covered through run_with_timeout in util_test.cpp.
#include "probes/src/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::write_script;

// Points this process's standard output at a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const fs::path& path) : saved_(::dup(1)) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(file.get(), 1);
  }
  ~StdoutToFile() { ::dup2(saved_.get(), 1); }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  UniqueFd saved_;
};

TEST(SpawnOnTerminal, SharesTheCallersStreamsAndProcessGroup) {
  TempDir tmp;
  const std::string prog = write_script(tmp.path() / "show", "echo \"out $(cut -d' ' -f5 /proc/$$/stat)\"; exit 7");
  int status = 0;
  {
    const StdoutToFile redirect(tmp.path() / "out");
    auto child = spawn_child(prog, {}, /*search_path=*/false, {.on_terminal = true});
    ASSERT_TRUE(child.has_value());
    EXPECT_FALSE(child->stdout_pipe);
    status = wait_exit_status(child->pid);
  }
  EXPECT_EQ(status, 7);
  EXPECT_EQ(slurp(tmp.path() / "out"), "out " + std::to_string(::getpgrp()) + "\n");
}

TEST(SpawnOnTerminal, KillAndReapEndsTheChild) {
  TempDir tmp;
  auto child = spawn_child(write_script(tmp.path() / "slow", "exec sleep 30"), {}, /*search_path=*/false,
                           {.on_terminal = true});
  ASSERT_TRUE(child.has_value());
  kill_and_reap(*child);
  EXPECT_EQ(::kill(child->pid, 0), -1);  // reaped: the id names no one now
  EXPECT_EQ(errno, ESRCH);
}

TEST(SpawnOnTerminal, CaptureAndTerminalExcludeEachOther) {
  for (const ChildStreams streams : {ChildStreams{.capture_stdout = true, .on_terminal = true},
                                     ChildStreams{.capture_stderr = true, .on_terminal = true}}) {
    auto child = spawn_child("/bin/true", {}, /*search_path=*/false, streams);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), EINVAL);
  }
}

TEST(SpawnOnTerminal, MissingProgramIsAnError) {
  auto child = spawn_child("no-such-program-anywhere", {}, /*search_path=*/true, {.on_terminal = true});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), ENOENT);
}

}  // namespace
}  // namespace lorquin
