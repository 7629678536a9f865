// The spawn core's terminal mode, which the service and logs commands use, and
// the descriptors every started program gets; the runners' mode is otherwise
// covered through run_with_timeout in util_test.cpp.
#include "probes/src/process.hpp"
#include "probes/src/util.hpp"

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
#include <memory>
#include <sstream>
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

  // Started alone, and as the program of a run under its keeper, which
  // holds every descendant of this process it was forked from.
  ChildList list;
  for (ChildList* listed : {static_cast<ChildList*>(nullptr), &list}) {
    auto captured = spawn_child("/usr/bin/python3", {"-c", kListOpenDescriptors}, /*search_path=*/false,
                                {.capture_stdout = true, .capture_stderr = true}, listed);
    ASSERT_TRUE(captured.has_value());
    const CommandOutput result = wait_child(std::move(*captured), testing_support::kPatience);
    EXPECT_EQ(result.code, 0) << result.err.value_or("");
    EXPECT_EQ(result.out, "[0, 1, 2]\n");
  }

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

// A stop closes the list: every listed child's run is ended, its process
// group with it, while its owner waits on it, and no child is started after.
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
  list.close_and_end();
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

// A stop that comes while a run is going cuts it short: the child is killed
// with its group and what it wrote so far is no answer to work on.
TEST(ChildList, AStopCutsARunShortAndLeavesNoAnswer) {
  TempDir tmp;
  ChildList list;
  const fs::path started = tmp.path() / "started";
  auto child = spawn_child(write_script(tmp.path() / "talker", "echo partial; touch " + started.string() +
                                                                   "; exec sleep 600"),
                           {}, /*search_path=*/false, {.capture_stdout = true}, &list);
  ASSERT_TRUE(child.has_value());
  auto owner = std::async(std::launch::async, [c = std::move(*child)]() mutable {
    return wait_child(std::move(c), testing_support::kUnhurried);
  });
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(started); }));
  list.close_and_end();
  ASSERT_EQ(owner.wait_for(testing_support::kPatience), std::future_status::ready);
  const CommandOutput run = owner.get();
  EXPECT_EQ(run.end, CommandEnd::timed_out);
  EXPECT_FALSE(run_answered("talker", run, Statuses::any).has_value());
}

// Runs `body` in a process of its own (one that becomes the reaper of its
// descendants stays so for its whole life) and expects it to find nothing
// wrong; what it found is the process's standard error.
void in_own_process(std::string (*body)()) {
  EXPECT_EXIT(
      {
        const std::string error = body();
        std::fputs(error.c_str(), stderr);
        std::fflush(stderr);
        _exit(error.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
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

// The state letter and parent of a process, from its stat file; {0, -1}
// once it is gone.
std::pair<char, pid_t> state_and_parent(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || stat.size() < paren + 5) return {0, -1};
  return {stat[paren + 2], static_cast<pid_t>(std::stol(stat.substr(paren + 4)))};
}

bool child_of_this_process(pid_t pid) { return state_and_parent(pid).second == ::getpid(); }

// Whether this process has no child at all, running or ended.
bool childless() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Runs the list's reaper on a thread of its own, joined once it has
// returned; a test that fails first leaves it, with the list it shares (the
// process ends then).
class ReaperThread {
 public:
  explicit ReaperThread(std::shared_ptr<ChildList> list) : thread_([list] { list->reap_orphans(); }) {}
  ~ReaperThread() {
    if (thread_.joinable()) thread_.detach();
  }
  ReaperThread(const ReaperThread&) = delete;
  ReaperThread& operator=(const ReaperThread&) = delete;
  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

bool parent_is(pid_t pid, pid_t parent) { return state_and_parent(pid).second == parent; }

// A shell line that leaves an orphan: a process in a session of its own,
// under an environment of its own making (nothing of this one's), whose
// parent ends at once, so that it comes to the reaper of its descendants; it
// writes its id into `pid_file` and sleeps.
std::string leave_orphan(const fs::path& pid_file) {
  const std::string file = pid_file.string();
  return "(setsid env -i /bin/sh -c 'echo $$ > " + file + ".tmp; /bin/mv " + file + ".tmp " + file +
         "; exec /bin/sleep 600' &)\n";
}

std::string await_file(const fs::path& file) {
  return "while [ ! -e " + file.string() + " ]; do sleep 0.01; done\n";
}

// In a process of its own (the reaper of its descendants for its whole
// life): the orphan a run leaves comes to that run's keeper and is killed
// and reaped when the run ends, while an orphan that another run left while
// its command still goes is not touched, and neither is an orphan of a child
// from before the list adopted orphans, which is part of no run and comes
// here. The other run's orphan ends with its own run at the stop; the stop
// leaves the one of no run alone. The text of the first thing that went
// wrong, or "".
std::string orphans_of_runs() {
  using namespace std::chrono_literals;
  TempDir tmp;
  const auto at = [&](const std::string& name) { return tmp.path() / name; };
  ChildList list;
  // A child from before, as a program started by exec keeps the children of
  // the shell it replaced; told to, it leaves an orphan of its own.
  auto before = spawn_child("/bin/sh", {"-c", await_file(at("go")) + leave_orphan(at("stray.pid")) + "exec sleep 600"},
                            /*search_path=*/false, {});
  if (!before) return "no child from before";
  if (list.adopt_orphans() != 0) return "not the reaper of its descendants";
  // Each orphan comes to the reaper above it: its run's keeper, or this
  // process.
  const auto orphan_in = [&](const std::string& name, pid_t reaper) {
    const pid_t pid = pid_in(at(name));
    return pid > 0 && testing_support::eventually([&] { return parent_is(pid, reaper); }) ? pid : -1;
  };
  auto child = spawn_child("/bin/sh", {"-c", leave_orphan(at("run.pid")) + await_file(at("end"))},
                           /*search_path=*/false, {}, &list);
  if (!child) return "run not started";
  const pid_t orphan = orphan_in("run.pid", child->pid);
  if (orphan < 0) return "the run's orphan did not come to its keeper";
  for (int i = 2; i <= 10; ++i) {
    auto quick = spawn_child("/bin/true", {}, /*search_path=*/false, {}, &list);
    if (!quick || wait_exit_status(quick->pid, &list) != 0) return "a quick run failed";
  }
  if (!running(orphan)) return "the end of a quick run killed another run's orphan";
  auto other = spawn_child("/bin/sh", {"-c", leave_orphan(at("other.pid")) + "exec sleep 600"},
                           /*search_path=*/false, {}, &list);
  if (!other) return "other run not started";
  testing_support::spit(at("go"), "");
  const pid_t other_orphan = orphan_in("other.pid", other->pid), stray = orphan_in("stray.pid", ::getpid());
  if (other_orphan < 0 || stray < 0) return "the orphans did not come to their reapers";

  testing_support::spit(at("end"), "");
  if (wait_exit_status(child->pid, &list) != 0) return "run did not exit with 0";
  // Reaped by the keeper before it ended, not merely killed: its id names no one.
  if (::kill(orphan, 0) == 0 || errno != ESRCH) return "the run's orphan outlived it";
  if (!running(other->pid)) return "the other run's child was killed";
  if (!running(other_orphan)) return "another run's orphan was killed while its command still ran";
  if (!running(stray)) return "a process of no run was killed";
  if (!running(before->pid)) return "the child from before was killed";

  list.close_and_end();
  if (wait_exit_status(other->pid, &list) != -1) return "the other run's child did not end by the stop's signal";
  if (::kill(other_orphan, 0) == 0 || errno != ESRCH) return "the other run's orphan outlived its run";
  if (!running(stray)) return "the stop killed a process of no run";
  if (!running(before->pid)) return "the stop killed the child from before";
  ::kill(stray, SIGKILL);
  ::waitpid(stray, nullptr, 0);
  kill_and_reap(*before);
  return "";
}

TEST(ChildListDeathTest, ARunsOrphansEndWithItAndNothingElseDoes) { in_own_process(orphans_of_runs); }

// A run that goes on leaves orphans that end at once, once they have come
// to its keeper: the keeper takes each as it ends, so none stays a zombie for
// as long as the run goes, and the run's own exit status still reaches its
// owner. Orphans that come to this process from a child of no run are taken
// by the list's reaper as they end.
std::string orphans_reaped_as_they_end() {
  constexpr int kOrphans = 5;
  TempDir tmp;
  const fs::path pids = tmp.path() / "pids", strays = tmp.path() / "strays", end = tmp.path() / "end";
  // Ends once its parent is the process named by its first argument, and
  // notes its id in the file named by its second.
  const std::string orphan = write_script(
      tmp.path() / "orphan",
      "until [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$1\" ]; do sleep 0.01; done\n"
      "echo $$ >> \"$2\"");
  const auto leave = [&](const std::string& reaper, const fs::path& file) {
    std::string lines;
    for (int i = 0; i < kOrphans; ++i) lines += "(setsid " + orphan + " " + reaper + " " + file.string() + " &)\n";
    return lines;
  };
  const auto noted = [](const fs::path& file) {
    std::vector<pid_t> found;
    std::istringstream lines(slurp(file));
    for (pid_t pid = 0; lines >> pid;) found.push_back(pid);
    return found;
  };
  const auto shared = std::make_shared<ChildList>();
  ChildList& list = *shared;
  if (list.adopt_orphans() != 0) return "not the reaper of its descendants";
  ReaperThread reaper(shared);
  // The run's shell is the child of its keeper.
  auto child = spawn_child("/bin/sh", {"-c", leave("$PPID", pids) + await_file(end) + "exit 3"},
                           /*search_path=*/false, {}, &list);
  if (!child) return "run not started";
  auto unlisted = spawn_child("/bin/sh", {"-c", leave(std::to_string(::getpid()), strays)}, /*search_path=*/false, {});
  if (!unlisted) return "child of no run not started";
  if (!testing_support::eventually([&] { return noted(pids).size() == kOrphans && noted(strays).size() == kOrphans; }))
    return "the orphans did not come to their reapers";
  // Each has ended by now, or soon will; none stays a zombie.
  for (const pid_t pid : noted(pids))
    if (!testing_support::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
      return "orphan " + std::to_string(pid) + " is left unreaped by its keeper";
  for (const pid_t pid : noted(strays))
    if (!testing_support::eventually([&] { return !child_of_this_process(pid); }))
      return "orphan " + std::to_string(pid) + " is left unreaped here";
  if (!running(child->pid)) return "the run's child was taken";
  testing_support::spit(end, "");
  if (const int status = wait_exit_status(child->pid, &list); status != 3)
    return "the run's child ended with " + std::to_string(status);
  if (!testing_support::eventually(childless)) return "a child is left";
  list.close_and_end();
  reaper.join();
  return "";
}

TEST(ChildListDeathTest, OrphansAreReapedAsTheyEnd) { in_own_process(orphans_reaped_as_they_end); }

// Runs on four threads, each of whose commands leaves a descendant in a
// session and an environment of its own, while the others end theirs and the
// reaper waits for whatever ends: a child is never taken for an orphan
// between its start and its listing, nor between its exit and its reap, so
// every run sees its own child exit by itself, and nothing is left.
std::string runs_beside_sweeps() {
  using namespace std::chrono_literals;
  const auto shared = std::make_shared<ChildList>();
  ChildList& list = *shared;
  if (list.adopt_orphans() != 0) return "not the reaper of its descendants";
  ReaperThread reaper(shared);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto child = spawn_child("/bin/sh", {"-c", "setsid env -i sleep 600 & exit 3"}, false, {.capture_stdout = true}, &list);
        // The runner's wait, and the long-running child's (nethogs's) reap.
        if (!child || (i % 2 == 0 ? wait_child(std::move(*child), 600s).code : wait_exit_status(child->pid, &list)) != 3)
          ++bad;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (bad.load() != 0) return std::to_string(bad.load()) + " runs did not end by themselves";
  // Every descendant was ended with its run: this process has no child left.
  if (!testing_support::eventually(childless)) return "a child is left";
  list.close_and_end();
  reaper.join();
  return "";
}

TEST(ChildListDeathTest, RunsBesideEachOthersSweepsEndOnlyWhatTheyLeft) { in_own_process(runs_beside_sweeps); }

}  // namespace
}  // namespace lorquin
