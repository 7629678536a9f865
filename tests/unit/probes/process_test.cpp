// The spawn core's terminal mode, which the service and logs commands use, and
// the descriptors every started program gets; the runners' mode is otherwise
// covered through run_with_timeout in util_test.cpp.
#include "probes/src/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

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

// A program shown on the terminal whose output the caller copies: our
// process group, its streams through pipes.
TEST(SpawnOnTerminal, CapturedStreamsComeThroughPipes) {
  TempDir tmp;
  const std::string prog =
      write_script(tmp.path() / "show", "echo \"out $(cut -d' ' -f5 /proc/$$/stat)\"; echo err >&2; exit 3");
  auto child = spawn_child(prog, {}, /*search_path=*/false,
                           {.capture_stdout = true, .capture_stderr = true, .on_terminal = true});
  ASSERT_TRUE(child.has_value());
  const CommandOutput result = wait_child(std::move(*child), testing_support::kPatience);
  EXPECT_EQ(result.end, CommandEnd::exited);
  EXPECT_EQ(result.code, 3);
  EXPECT_EQ(result.out, "out " + std::to_string(::getpgrp()) + "\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(SpawnOnTerminal, MissingProgramIsAnError) {
  auto child = spawn_child("no-such-program-anywhere", {}, /*search_path=*/true, {.on_terminal = true});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), ENOENT);
}

// The descriptors of the started program that are open (the listing's own
// descriptor, closed by then, is left out), as Python prints a list.
constexpr const char* kListOpenDescriptors =
    "import os; print(sorted(int(f) for f in os.listdir('/proc/self/fd') if os.path.lexists('/proc/self/fd/' + f)))";

TEST(Spawn, TheChildGetsOnlyItsStandardStreams) {
  TempDir tmp;
  // What a library or another thread may hold without close-on-exec: a
  // file and a listening socket.
  const UniqueFd file(::open((tmp.path() / "held").c_str(), O_WRONLY | O_CREAT, 0600));
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file && socket);
  ASSERT_EQ(::listen(socket.get(), 1), 0);
  ASSERT_EQ(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto captured = spawn_child("/usr/bin/python3", {"-c", kListOpenDescriptors}, /*search_path=*/false,
                              {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(captured.has_value());
  const CommandOutput result = wait_child(std::move(*captured), testing_support::kPatience);
  EXPECT_EQ(result.code, 0) << result.err.value_or("");
  EXPECT_EQ(result.out, "[0, 1, 2]\n");

  {
    const StdoutToFile redirect(tmp.path() / "out");
    auto shown = spawn_child("/usr/bin/python3", {"-c", kListOpenDescriptors}, /*search_path=*/false,
                             {.on_terminal = true});
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(wait_exit_status(shown->pid), 0);
  }
  EXPECT_EQ(slurp(tmp.path() / "out"), "[0, 1, 2]\n");
}

// Whether the process is gone: no such id, or only its exit status left for
// a parent that is not this test.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// A stop closes the list: every listed child is killed with its process
// group while its owner waits on it, and no child is started after.
TEST(ChildList, CloseKillsEveryListedGroupAndRefusesNewChildren) {
  using namespace std::chrono_literals;
  TempDir tmp;
  ChildList list;
  const fs::path grandchild = tmp.path() / "grandchild";
  const std::string slow = write_script(tmp.path() / "slow", "sleep 600 &\necho $! > " + grandchild.string() +
                                                                 ".tmp\nmv " + grandchild.string() + ".tmp " +
                                                                 grandchild.string() + "\nexec sleep 600");
  auto child = spawn_child(slow, {}, /*search_path=*/false, {.capture_stdout = true}, &list);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid;
  // The owner waits as a runner does, with a deadline far beyond the test.
  auto owner = std::async(std::launch::async, [c = std::move(*child)]() mutable { return wait_child(std::move(c), 600s); });
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(grandchild); }));
  const pid_t grand = std::stoi(slurp(grandchild));

  EXPECT_FALSE(list.wait_empty(std::chrono::steady_clock::now() + 50ms));  // still running
  list.close_and_kill();
  EXPECT_TRUE(list.wait_empty(std::chrono::steady_clock::now() + testing_support::kPatience));
  ASSERT_EQ(owner.wait_for(testing_support::kPatience), std::future_status::ready);
  EXPECT_EQ(owner.get().code, -1);  // ended by the signal
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(testing_support::eventually([&] { return gone(grand); }));

  const fs::path marker = tmp.path() / "ran";
  auto late = spawn_child(write_script(tmp.path() / "late", "touch " + marker.string()), {}, /*search_path=*/false,
                          {}, &list);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ECANCELED);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(list.open());
}

}  // namespace
}  // namespace lorquin
