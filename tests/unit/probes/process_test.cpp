// The spawn core's terminal mode, which the service and logs commands use, and
// the descriptors every started program gets; the runners' mode is otherwise
// covered through run_with_timeout in util_test.cpp.
#include "probes/src/process.hpp"
#include "probes/src/util.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "probes/src/result.hpp"
#include "tests/unit/support/seccomp_refusal.hpp"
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
  list.set_keeper(testing_support::kKeeper);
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
  list.set_keeper(testing_support::kKeeper);
  const fs::path grandchild = tmp.path() / "grandchild";
  // The grandchild notes its id as this process sees it (its run's /proc is
  // this process's own).
  const std::string slow = write_script(tmp.path() / "slow", "sh -c 'read -r me _ < /proc/self/stat; echo $me > " +
                                                                 grandchild.string() + ".tmp; mv " + grandchild.string() +
                                                                 ".tmp " + grandchild.string() + "; exec sleep 600' &\nexec sleep 600");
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
  list.set_keeper(testing_support::kKeeper);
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
// writes its id into `pid_file` and sleeps. The id is the one this test sees:
// the one /proc gives, in whatever namespace the orphan runs.
std::string leave_orphan(const fs::path& pid_file) {
  const std::string file = pid_file.string();
  return "(setsid env -i /bin/sh -c 'read -r me _ < /proc/self/stat; echo $me > " + file + ".tmp; /bin/mv " + file +
         ".tmp " + file + "; exec /bin/sleep 600' &)\n";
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
  list.set_keeper(testing_support::kKeeper);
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
  // notes its id in the file named by its second: ids as /proc gives them,
  // which is this test's, in whatever namespace the orphan runs.
  const std::string orphan = write_script(
      tmp.path() / "orphan",
      "until read -r _ _ _ parent _ < /proc/self/stat && [ \"$parent\" = \"$1\" ]; do sleep 0.01; done\n"
      "read -r me _ < /proc/self/stat\n"
      "echo $me >> \"$2\"");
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
  list.set_keeper(testing_support::kKeeper);
  if (list.adopt_orphans() != 0) return "not the reaper of its descendants";
  ReaperThread reaper(shared);
  // The run's shell is the child of its keeper.
  auto child = spawn_child("/bin/sh", {"-c", "read -r _ _ _ keeper _ < /proc/self/stat\n" + leave("$keeper", pids) + await_file(end) + "exit 3"},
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
  list.set_keeper(testing_support::kKeeper);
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

// ---- the keeper of a run ----

// Whether some process, in any namespace, runs exactly `argv` (its
// command line as /proc gives it): what finds the sleepers a run leaves,
// whatever ids their namespace gives them.
bool runs(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& arg : argv) want += arg + '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(entry.path() / "cmdline") == want) return true;
  }
  return false;
}

// The ids of the processes that run exactly `argv`, as this process sees them.
std::vector<pid_t> pids_running(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& arg : argv) want += arg + '\0';
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(entry.path() / "cmdline") == want) found.push_back(std::stoi(name));
  }
  return found;
}

// A sleep length unlike any other test's, which names one sleeper.
std::string token(const std::string& tag) {
  static std::atomic<unsigned> count{0};
  return "600." + std::to_string(::getpid()) + std::to_string(count++) + tag;
}

// Whether the kernel gives a child a process namespace of its own here.
bool namespaces_given() {
  const long pid = ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) ::_exit(0);
  if (pid < 0) return false;
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return true;
}

// How a run is brought to its end.
enum class Cause { exits,
                   deadline,
                   stop,
                   keeper_killed,
                   frozen };

// Runs a program that leaves three sleepers (one in its own group, one in a
// session of its own, one in a session of its own whose parent ends at once,
// the last two under an empty environment), then ends its run by `cause`.
// With `held`, every sleeper ends with the run; else only the program (a
// keeper without a namespace of its own, killed from outside, leaves the
// rest). The text of the first thing that went wrong, or "".
std::string end_by(Cause cause, const std::string& name, bool held) {
  using namespace std::chrono_literals;
  TempDir tmp;
  const fs::path go = tmp.path() / "go";
  const std::string group = token("1"), session = token("2"), orphan = token("3");
  const std::string program = write_script(
      tmp.path() / "program",
      "/bin/sleep " + group +
          " &\n"
          "setsid env -i /bin/sleep " +
          session +
          " &\n"
          "(setsid env -i /bin/sleep " +
          orphan + " &)\n" +
          await_file(go) + (cause == Cause::frozen ? "kill -STOP $$\n" : "") + "exit 3");
  const std::vector<std::string> sleepers[] = {{"/bin/sleep", group}, {"/bin/sleep", session}, {"/bin/sleep", orphan}};
  const std::vector<std::string> itself = {"/bin/sh", program};
  const auto cleanup = [&] {
    for (const auto& argv : sleepers)
      for (const pid_t pid : pids_running(argv)) ::kill(pid, SIGKILL);
  };
  ChildList list;
  list.set_keeper(testing_support::kKeeper);
  auto child = spawn_child("/bin/sh", {program}, /*search_path=*/false, {.capture_stdout = true}, &list);
  if (!child) return name + ": not started";
  const pid_t keeper = child->pid;
  if (!testing_support::eventually([&] { return runs(sleepers[0]) && runs(sleepers[1]) && runs(sleepers[2]); })) {
    kill_and_reap(*child);
    cleanup();
    return name + ": the sleepers did not run";
  }
  CommandOutput run;
  std::future<CommandOutput> owner;
  const auto owned = [&] {
    owner = std::async(std::launch::async, [c = std::move(*child)]() mutable { return wait_child(std::move(c), 600s); });
  };
  CommandEnd expected = CommandEnd::timed_out;
  switch (cause) {
    case Cause::exits:
      testing_support::spit(go, "");
      run = wait_child(std::move(*child), testing_support::kPatience);
      expected = CommandEnd::exited;
      break;
    case Cause::deadline: run = wait_child(std::move(*child), 0s); break;
    case Cause::stop:
      owned();
      list.close_and_end();
      break;
    case Cause::keeper_killed:
      owned();
      ::kill(keeper, SIGKILL);
      expected = CommandEnd::signaled;
      break;
    case Cause::frozen: {
      testing_support::spit(go, "");
      const bool stopped = testing_support::eventually([&] {
        const auto pids = pids_running(itself);
        return pids.size() == 1 && state_and_parent(pids[0]).first == 'T';
      });
      run = wait_child(std::move(*child), 0s);
      if (!stopped) {
        cleanup();
        return name + ": the program did not stop itself";
      }
      break;
    }
  }
  if (owner.valid()) {
    if (owner.wait_for(testing_support::kPatience) != std::future_status::ready) {
      // Let the owner go: its keeper's end is seen at once.
      ::kill(keeper, SIGKILL);
      cleanup();
      return name + ": the run did not end";
    }
    run = owner.get();
  }
  std::string wrong;
  if (run.end != expected) wrong = name + ": the run ended as " + std::to_string(static_cast<int>(run.end));
  if (::kill(keeper, 0) == 0 || errno != ESRCH) wrong = name + ": the keeper is not reaped";
  // Once its keeper is reaped, a run held by its namespace has nothing left
  // at all; one that is not is ended as it is seen to end.
  const auto gone = [&](const std::vector<std::string>& argv) {
    return held ? !runs(argv) : testing_support::eventually([&] { return !runs(argv); });
  };
  if (wrong.empty() && !gone(itself)) wrong = name + ": the program outlived its run";
  if (held && wrong.empty() && !gone(sleepers[0])) wrong = name + ": the sleeper in its group outlived the run";
  for (int i = 1; held && wrong.empty() && i < 3; ++i)
    if (!gone(sleepers[i])) wrong = name + ": a sleeper in a session of its own outlived the run";
  cleanup();
  return wrong;
}

const std::pair<Cause, const char*> kCauses[] = {
    {Cause::exits, "exits leaving descendants"},
    {Cause::deadline, "deadline"},
    {Cause::stop, "stop"},
    {Cause::keeper_killed, "keeper killed from outside"},
    {Cause::frozen, "program stopped at the end"},
};

// Where the kernel gives a run a namespace of its own, the run's end leaves
// nothing of it, however it ends: by its program's exit (what the program
// left in a session and an environment of its own too), at its deadline, at
// the stop, with its program stopped, or with its keeper killed from
// outside, whose end the kernel makes the end of the whole run.
TEST(KeptRun, EndsByEveryCauseWithNothingLeft) {
  if (!namespaces_given()) GTEST_SKIP() << "no process namespace can be made here";
  for (const auto& [cause, name] : kCauses) EXPECT_EQ(end_by(cause, name, /*held=*/true), "");
}

// Where the kernel refuses a namespace, the keeper runs beside the helper
// and still ends its program's group and what it finds of the run in its
// own /proc; killed from outside, it leaves all but its program, which is
// ended with it.
std::string ends_without_a_namespace() {
  if (testing_support::refuse({testing_support::Refusal::new_pid_namespace}) != 0) return "no seccomp filter";
  std::string wrong;
  for (const auto& [cause, name] : kCauses) {
    wrong = end_by(cause, name, /*held=*/cause != Cause::keeper_killed);
    if (!wrong.empty()) break;
  }
  return wrong;
}

TEST(KeptRunDeathTest, EndsByEveryCauseWithoutANamespace) { in_own_process(ends_without_a_namespace); }

// Where close_range is refused (a kernel before 5.9, a seccomp profile that
// does not list it), runs still start, with their standard streams alone.
std::string starts_where_close_range_is_refused() {
  if (testing_support::refuse({testing_support::Refusal::close_range}) != 0) return "no seccomp filter";
  TempDir tmp;
  const UniqueFd file(::open((tmp.path() / "held").c_str(), O_WRONLY | O_CREAT, 0600));
  if (!file) return "no file";
  ChildList list;
  list.set_keeper(testing_support::kKeeper);
  std::vector<std::string> said;
  list.set_notice([&](std::string_view line) { said.emplace_back(line); });
  for (ChildList* listed : {static_cast<ChildList*>(nullptr), &list}) {
    auto child = spawn_child("/usr/bin/python3", {"-c", kListOpenDescriptors}, /*search_path=*/false,
                             {.capture_stdout = true, .capture_stderr = true}, listed);
    if (!child) return "not started: " + os_error_text(child.error());
    const CommandOutput run = wait_child(std::move(*child), testing_support::kPatience);
    if (run.code != 0 || run.out != "[0, 1, 2]\n") return "the program got " + run.out.value_or("") + run.err.value_or("");
  }
  if (!said.empty()) return "said: " + said.front();
  return "";
}

TEST(KeptRunDeathTest, StartsWhereCloseRangeIsRefused) { in_own_process(starts_where_close_range_is_refused); }

// Where the kernel refuses a namespace, runs start all the same, and that
// they have none is said once.
std::string says_once_that_runs_have_no_namespace() {
  if (testing_support::refuse({testing_support::Refusal::new_pid_namespace}) != 0) return "no seccomp filter";
  ChildList list;
  list.set_keeper(testing_support::kKeeper);
  std::vector<std::string> said;
  list.set_notice([&](std::string_view line) { said.emplace_back(line); });
  for (int i = 0; i < 3; ++i) {
    const CommandOutput run = run_with_timeout("/bin/sh", {"-c", "exit 4"}, testing_support::kPatience, {.children = &list});
    if (run.end != CommandEnd::exited || run.code != 4) return "run " + std::to_string(i) + " did not exit by itself";
  }
  if (said != std::vector<std::string>{"runs get no process namespace of their own: Operation not permitted (os error 1)"})
    return "said " + std::to_string(said.size()) + " lines: " + (said.empty() ? "" : said.front());
  return "";
}

TEST(KeptRunDeathTest, WithoutANamespaceRunsStartAndItIsSaidOnce) {
  in_own_process(says_once_that_runs_have_no_namespace);
}

// A keeper that cannot keep a run fails the run's start with an errno, and
// says why once per cause; its own program's failed exec is the run's
// failure, said by its caller, not here. A keeper that never says whether
// its program started is killed at the start's limit, with whatever it
// started; nothing of a failed start stays listed.
TEST(KeptRun, TroublesOfTheKeeperFailTheStartAndAreSaidOnce) {
  using namespace std::chrono_literals;
  TempDir tmp;
  const std::string silent_sleep = token("4");
  struct Case {
    std::string name, keeper, program;
    int error;
    std::string said;  // "" for nothing
    std::chrono::nanoseconds limit = keeper::kStartLimit;
  };
  const std::string missing = (tmp.path() / "missing").string();
  const std::string mute = write_script(tmp.path() / "mute", "exit 0");
  const std::string silent = write_script(tmp.path() / "silent", "exec /bin/sleep " + silent_sleep);
  // Step 2 (its descriptors), errno 24.
  const std::string refusing = write_script(tmp.path() / "refusing", "printf '\\002\\000\\000\\000\\030\\000\\000\\000' >&3");
  const Case cases[] = {
      {"missing", missing, "/bin/true", ENOENT, missing + " could not be started: No such file or directory (os error 2)"},
      {"mute", mute, "/bin/true", ECHILD, mute + " ended before its program started"},
      {"silent", silent, "/bin/true", ETIMEDOUT, silent + " did not start its program in time", 1s},
      {"refusing", refusing, "/bin/true", EMFILE, refusing + " could not set up its descriptors: Too many open files (os error 24)"},
      {"no such program", testing_support::kKeeper, (tmp.path() / "none").string(), ENOENT, ""},
  };
  for (const Case& c : cases) {
    ChildList list;
    list.set_keeper(c.keeper, c.limit);
    std::vector<std::string> said;
    list.set_notice([&](std::string_view line) { said.emplace_back(line); });
    for (int i = 0; i < 2; ++i) {
      const auto child = spawn_child(c.program, {}, /*search_path=*/false, {.capture_stdout = true}, &list);
      ASSERT_FALSE(child.has_value()) << c.name;
      EXPECT_EQ(child.error(), c.error) << c.name;
    }
    EXPECT_EQ(said, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.said}) << c.name;
    EXPECT_TRUE(list.wait_empty(std::chrono::steady_clock::now())) << c.name;
  }
  EXPECT_FALSE(runs({"/bin/sleep", silent_sleep}));
}

// Where /proc is not the keeper's own namespace's (a host's /proc in a
// container) and the kernel gives a run no namespace, the keeper lists
// nothing there: its run still ends, within its bound, with the program's
// group ended; what left the group it cannot find and leaves.
std::string ends_under_a_proc_of_another_namespace() {
  if (::unshare(CLONE_NEWPID) != 0) return "no namespace for the test";
  int verdict[2];
  if (::pipe(verdict) != 0) return "no pipe";
  const pid_t first = ::fork();
  if (first < 0) return "no process";
  if (first == 0) {
    // The first process of a namespace of its own, under the /proc of the
    // one it came from, with no namespace for its runs. Its processes take
    // ids that no process there has: a keeper that took this /proc for its
    // own would find none of its children there, and none of its ids among
    // the parents it reads, and would wait for ever.
    ::close(verdict[0]);
    for (pid_t last = 20000; last + 200 < 32768; last += 200) {
      bool free = true;
      for (pid_t id = last + 1; free && id <= last + 200; ++id) free = !fs::exists("/proc/" + std::to_string(id));
      if (!free) continue;
      std::ofstream("/proc/sys/kernel/ns_last_pid") << last;
      break;
    }
    std::string wrong = testing_support::refuse({testing_support::Refusal::new_pid_namespace}) != 0 ? "no seccomp filter" : "";
    if (wrong.empty()) {
      using namespace std::chrono_literals;
      TempDir tmp;
      const fs::path go = tmp.path() / "go";
      const std::string group = token("5"), session = token("6");
      const std::string program = write_script(tmp.path() / "program", "/bin/sleep " + group + " &\n(setsid /bin/sleep " +
                                                                           session + " &)\n" + await_file(go) + "exit 5");
      ChildList list;
      list.set_keeper(testing_support::kKeeper);
      auto child = spawn_child("/bin/sh", {program}, /*search_path=*/false, {.capture_stdout = true}, &list);
      if (!child) wrong = "not started";
      if (wrong.empty() && !testing_support::eventually([&] { return runs({"/bin/sleep", group}) && runs({"/bin/sleep", session}); }))
        wrong = "the sleepers did not run";
      if (wrong.empty()) {
        testing_support::spit(go, "");
        const pid_t keeper = child->pid;
        auto owner = std::async(std::launch::async, [c = std::move(*child)]() mutable { return wait_child(std::move(c), 600s); });
        if (owner.wait_for(testing_support::kPatience) != std::future_status::ready) {
          // Let the owner go: its keeper's end is seen at once.
          ::kill(keeper, SIGKILL);
          wrong = "the run did not end";
        } else if (const CommandOutput run = owner.get(); run.end != CommandEnd::exited || run.code != 5)
          wrong = "the run did not exit with 5";
        else if (runs({"/bin/sleep", group}))
          wrong = "the sleeper in the program's group outlived the run";
      }
    }
    ignore_result(::write(verdict[1], wrong.data(), wrong.size()), "the test fails without a word then");
    // Its namespace ends with it, and whatever the run left there.
    ::_exit(0);
  }
  ::close(verdict[1]);
  std::string wrong;
  std::array<char, 512> buf;
  for (ssize_t n; (n = ::read(verdict[0], buf.data(), buf.size())) > 0;) wrong.append(buf.data(), static_cast<std::size_t>(n));
  ::close(verdict[0]);
  int status = 0;
  ::waitpid(first, &status, 0);
  if (wrong.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return "the namespace's first process failed";
  return wrong;
}

TEST(KeptRunDeathTest, EndsUnderAProcOfAnotherNamespace) {
  if (!namespaces_given()) GTEST_SKIP() << "no process namespace can be made here";
  in_own_process(ends_under_a_proc_of_another_namespace);
}

}  // namespace
}  // namespace lorquin
