// The spawn core's terminal mode, which the service and logs commands use, and
// the descriptors every started program gets; the runners' mode is otherwise
// covered through run_with_timeout in util_test.cpp.
#include "probes/src/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Whether the process runs: neither gone nor only its exit status left.
bool running(pid_t pid) { return !gone(pid); }

// Waits (patiently) for the first line of `path` to name a process.
pid_t pid_in(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = slurp(path);
    if (text.find('\n') != std::string::npos) return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// In a process of its own (the reaper of its descendants for its whole
// life): a run whose command left a descendant in a session of its own
// ends it when the run is reaped, while the child of another run still
// going on is neither killed nor reaped, and neither is a child from before
// the list adopted orphans; the stop's sweep then ends what that run
// leaves. The text of the first thing that went wrong, or "".
std::string orphans_of_runs() {
  using namespace std::chrono_literals;
  TempDir tmp;
  ChildList list;
  // A child from before, as a program started by exec keeps the children of
  // the shell it replaced: not this list's to end.
  auto inherited = spawn_child("/bin/sleep", {"600"}, /*search_path=*/false, {});
  if (!inherited) return "no child from before";
  if (list.adopt_orphans() != 0) return "not the reaper of its descendants";
  const auto leaver = [&](const std::string& name, const std::string& after) {
    const fs::path pid_file = tmp.path() / (name + ".pid");
    return std::pair(write_script(tmp.path() / name, "setsid sh -c 'echo $$ > " + pid_file.string() +
                                                         ".tmp; mv " + pid_file.string() + ".tmp " +
                                                         pid_file.string() + "; exec sleep 600' &\n" + after),
                     pid_file);
  };
  // The other run: still going on, with a descendant of its own that has
  // left its group.
  const auto [other_script, other_pid_file] = leaver("other", "exec sleep 600");
  auto other = spawn_child(other_script, {}, /*search_path=*/false, {}, &list);
  if (!other) return "other run not started";
  const pid_t other_orphan = pid_in(other_pid_file);
  // This run: its command waits until its descendant is on record and ends.
  const auto [script, pid_file] = leaver("run", "while [ ! -e " + (tmp.path() / "run.pid").string() +
                                                    " ]; do sleep 0.01; done");
  auto child = spawn_child(script, {}, /*search_path=*/false, {}, &list);
  if (!child) return "run not started";
  if (wait_exit_status(child->pid, &list) != 0) return "run did not exit with 0";
  const pid_t orphan = pid_in(pid_file);
  if (orphan < 0 || other_orphan < 0) return "descendants not on record";
  // Reaped by the sweep, not merely killed: its id names no one.
  if (::kill(orphan, 0) == 0 || errno != ESRCH) return "the run's descendant outlived it";
  if (!running(other->pid)) return "the other run's child was killed";
  if (!running(inherited->pid)) return "the child from before was killed";
  if (!running(other_orphan)) return "the other run's descendant was killed while its command still ran";
  list.close_and_kill();
  if (wait_exit_status(other->pid, &list) != -1) return "the other run's child did not end by the stop's signal";
  if (!list.end_orphans(std::chrono::steady_clock::now() + 20s)) return "the stop's sweep left something";
  if (::kill(other_orphan, 0) == 0 || errno != ESRCH) return "the other run's descendant outlived the stop";
  if (!running(inherited->pid)) return "the child from before was killed";
  kill_and_reap(*inherited);
  return "";
}

TEST(ChildListDeathTest, ARunsDescendantsEndWithItAndNoOtherRunsChildDoes) {
  EXPECT_EXIT(
      {
        const std::string error = orphans_of_runs();
        std::fputs(error.c_str(), stderr);
        std::fflush(stderr);
        _exit(error.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Runs on four threads, each of whose commands leaves a descendant in a
// session of its own, while the sweeps of the others run: a child is never
// taken for an orphan between its start and its listing, nor between its
// exit and its reap, so every run sees its own child exit by itself.
std::string runs_beside_sweeps() {
  using namespace std::chrono_literals;
  ChildList list;
  if (list.adopt_orphans() != 0) return "not the reaper of its descendants";
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto child = spawn_child("/bin/sh", {"-c", "setsid sleep 600 & exit 3"}, false, {.capture_stdout = true}, &list);
        // The runner's wait, and the long-running child's (nethogs's) reap.
        if (!child || (i % 2 == 0 ? wait_child(std::move(*child), 600s).code : wait_exit_status(child->pid, &list)) != 3)
          ++bad;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (bad.load() != 0) return std::to_string(bad.load()) + " runs did not end by themselves";
  // Every descendant was ended with its run: this process has no child left.
  if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return "a child is left";
  return "";
}

TEST(ChildListDeathTest, RunsBesideEachOthersSweepsEndOnlyWhatTheyLeft) {
  EXPECT_EXIT(
      {
        const std::string error = runs_beside_sweeps();
        std::fputs(error.c_str(), stderr);
        std::fflush(stderr);
        _exit(error.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace lorquin
