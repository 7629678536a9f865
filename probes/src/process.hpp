#pragma once
// The one way both programs start another program: the child-process core
// under every runner (captured output, a deadline that kills the child's
// whole process group; for a listed child, its whole run through the run's
// keeper) and under the commands that hand the terminal to the program they
// start.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probes/src/files.hpp"
#include "probes/src/keeper.hpp"

namespace lorquin {

// More than this on one stream is not output anyone here reads; the stream is
// still drained so the child never blocks, but its text counts as unreadable.
inline constexpr std::size_t kMaxCapturedOutput = 64u << 20;
// How often a running child is checked.
inline constexpr std::chrono::milliseconds kChildPollInterval{20};

struct ChildStreams {
  bool capture_stdout = false;  // else the null device
  bool capture_stderr = false;  // else the null device
  // The caller's own standard input, process group, signal mask and signal
  // dispositions but SIGPIPE's (at its default), as for a program shown on
  // the terminal (systemctl status, journalctl); a stream not captured is the
  // caller's own too.
  bool on_terminal = false;
};

// The children a program has started and not yet reaped, so that its stop
// can end them all. A child is listed from its start until its owner, having
// seen it exit, reaps it: a listed id always names that child (an exited,
// unreaped child keeps its id), so a signal through the list never reaches a
// process that took the id over.
//
// Every child started through a list is the keeper of one run (keeper.hpp):
// a small program of its own, the first process of a process namespace that
// holds the run, so that what the run leaves, in a session of its own and
// under whatever environment or name, ends with the run, and nothing of
// another run's does. Ending a listed child asks its keeper to end its run
// (SIGTERM), which it reports; SIGKILL ends the run as well, unreported.
// Children are started and listed in one step, and reaped and taken off in
// one step, both under the list's lock, so no reaper ever meets a listed
// child unlisted.
class ChildList {
 public:
  // The keeper program of every run started through this list, and how long
  // its start may take; set before the first start. Without one, nothing
  // starts (ENOENT).
  void set_keeper(std::string path, std::chrono::nanoseconds start_limit = keeper::kStartLimit);
  // Where a trouble of the keeping itself is said (keeper_trouble_text), each
  // cause once; without one it is not said.
  void set_notice(std::function<void(std::string_view)> say);
  // Starts one run of a program under a keeper of its own and lists the
  // keeper, in one step: 0 with its id in `pid`, or the errno of the failed
  // start (as start_keeper says).
  [[nodiscard]] int start_kept(const KeptProgram& program, pid_t& pid) noexcept;

  // Starts one child through `start` (0 with the child's id in `pid` and its
  // keeper's report in its second argument, or an errno) with the list held,
  // and lists it. ECANCELED once the list is closed and ENOMEM when there is
  // no room, both before anything starts.
  template <typename Start>
  [[nodiscard]] int start_listed(pid_t& pid, Start&& start) noexcept;
  // What `reap` gives for a child that has not exited: it stays listed.
  static constexpr int kStillRunning = -2;
  struct Reaped {
    // The program's exit status, -1 when a signal ended it or the reap
    // failed, or kStillRunning.
    int status = -1;
    int signal = 0;  // the signal that ended it
  };
  // Reaps `pid`, a listed child its owner has seen exit, and takes it off
  // the list in the same step; how the run's program ended, as its keeper
  // reported it (as the keeper itself ended, when it could not report).
  [[nodiscard]] Reaped reap(pid_t pid) noexcept;
  // False once closed: no child may be started for this list any more.
  [[nodiscard]] bool open() const;
  // Closes the list and asks the keeper of every listed child to end its
  // run. Their owners still reap them.
  void close_and_end();
  // Waits until no child is listed or the deadline has passed; true when
  // none is left.
  [[nodiscard]] bool wait_empty(std::chrono::steady_clock::time_point deadline);

  // Makes this process the reaper of its descendants (PR_SET_CHILD_SUBREAPER),
  // for what it inherits from elsewhere (the children it had before its exec
  // and what they leave; what a run kept without a namespace of its own
  // leaves when its keeper is killed): 0, or the errno of
  // the refusal. For a program whose every child is started through this
  // list, as its reaper takes every other child that ends.
  [[nodiscard]] int adopt_orphans() noexcept;
  [[nodiscard]] bool adopting() const noexcept { return adopting_.load(); }
  // Reaps every child of this process that is not listed as soon as it
  // ends: the orphans re-parented here, and the children it had before its
  // exec. Blocks; returns once the list is closed and no child is left, or
  // when the system offers no way to wait. For a thread of its own.
  void reap_orphans() noexcept;

 private:
  struct Listed {
    pid_t pid;
    UniqueFd report;  // the read end of its keeper's report
  };
  bool listed(pid_t pid) const;
  // Reaps `pid` when it is a child of this process that is not listed and
  // has ended; the list's lock is held.
  void reap_unlisted(pid_t pid) noexcept;
  // Says a trouble of the keeping, unless its cause was said before.
  void say_once(const KeeperStart& start) noexcept;

  // Causes said: which trouble, at which step, with which errno. Few can
  // occur; past this many nothing more is said.
  static constexpr std::size_t kMaxSaid = 16;
  struct Said {
    KeeperTrouble trouble;
    keeper::Step step;
    int error;
    bool operator==(const Said&) const = default;
  };

  mutable std::mutex mutex_;
  KeeperSetup keeping_;  // under the lock
  std::function<void(std::string_view)> notice_;
  std::array<Said, kMaxSaid> said_{};
  std::size_t said_count_ = 0;
  std::condition_variable changed_;  // a child started or reaped, or the list closed
  std::vector<Listed> children_;     // a handful at a time
  std::uint64_t starts_ = 0;
  bool closed_ = false;
  std::atomic<bool> adopting_{false};
};

template <typename Start>
int ChildList::start_listed(pid_t& pid, Start&& start) noexcept {
  const std::lock_guard lock(mutex_);
  if (closed_) return ECANCELED;
  try {
    children_.reserve(children_.size() + 1);
  } catch (...) {
    return ENOMEM;
  }
  UniqueFd report;
  const int rc = start(pid, report);
  if (rc != 0) return rc;
  children_.push_back({pid, std::move(report)});  // room reserved above
  ++starts_;
  changed_.notify_all();
  return 0;
}

struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd stdout_pipe;  // read ends, when captured
  UniqueFd stderr_pipe;
  // Taken at once, while the child cannot yet have been reaped, so that a
  // later kill reaches this child and never a process that reused its id;
  // empty where the kernel offers no process descriptors.
  UniqueFd pidfd;
  ChildList* list = nullptr;  // where it stays listed until it is reaped
};

// Starts `program` with `args` (argv[0] is `program`), with descriptors 0 to 2
// only: every other one is closed in the child. Unless the streams are
// `on_terminal`: in a process group of its own, standard input from the null
// device, the signal mask cleared and SIGPIPE at its default. `search_path`: a
// name without "/" is looked up in PATH as execvp does. A program that cannot
// be executed (missing, no execute permission, bad format) is an error
// carrying errno. With a `list` (never `on_terminal`: EINVAL), the child is
// the keeper of the program's run and stays listed there until it is
// reaped; its `pid` is the keeper's, and once that list is closed nothing is
// started (ECANCELED).
[[nodiscard]] std::expected<SpawnedChild, int> spawn_child(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           bool search_path,
                                                           ChildStreams streams,
                                                           ChildList* list = nullptr);

// How one run of an outside command ended.
enum class CommandEnd {
  exited,       // it exited by itself: `code` is its status
  signaled,     // a signal ended it: `signal`
  timed_out,    // still running at the deadline or the list's stop (or its wait failed): killed with its group, or its run
  not_started,  // it could not be started: `error`
};

// The result of one run: which of the four ends it met, with what each
// carries, and what it wrote on its captured streams.
struct CommandOutput {
  CommandEnd end = CommandEnd::not_started;
  std::int32_t code = -1;  // the exit status when it exited, else -1
  int signal = 0;          // the signal that ended it, when signaled
  int error = 0;           // errno of the failed start (ENOENT: no such program)
  // The bytes of each captured stream (empty when not captured); none when
  // the stream carried more than kMaxCapturedOutput or could not be read.
  std::optional<std::string> out = std::string();
  std::optional<std::string> err = std::string();

  // Whether it answered, and how it failed when not, is run_answered's
  // (probes/src/util.hpp): a run that a signal ended ran to no answer.
  // The stream as text: its bytes when they are UTF-8, else empty.
  [[nodiscard]] std::string_view stdout_text() const;
  [[nodiscard]] std::string_view stderr_text() const;
};

// A run that never started, for the errno of the failed start.
[[nodiscard]] CommandOutput not_started(int error);

// Waits for a spawned child while draining its pipes, polling every 20 ms.
// The run ends when the child exits: what it wrote is in its pipes by then
// and is taken, and nothing waits for the pipes to close, so a descendant
// that keeps one open (in the child's group or one of its own) cannot hold
// the caller. What is left of the child's process group is killed with it;
// a listed child is a keeper, which ends when its program has ended and
// every descendant of the run with it, and the result is the program's. At
// the deadline (or when the wait itself fails) the whole group is killed
// with SIGKILL, or the whole run by its keeper. A run whose list is closed by the time its
// end is seen was cut short by the stop: it ends as timed_out, its output no
// answer to work on. The child is reaped before returning, also when an
// exception leaves this call.
[[nodiscard]] CommandOutput wait_child(SpawnedChild child, std::chrono::nanoseconds limit);

// Blocks until the child ends, takes it off `list` and reaps it; its exit
// status (for a listed child, its program's, once its run has ended), or -1
// when a signal ended it or the wait failed.
int wait_exit_status(pid_t pid, ChildList* list = nullptr);

// SIGKILL to the process group that the child leads (to the child alone when
// that fails); does not reap. While the child is unreaped its id cannot name
// anyone else's group.
void kill_child_group(pid_t pid);

// Ends a child's run without reaping it: a child of `list` is asked to end
// its run (SIGTERM to its keeper); any other is killed with its group.
void end_run(pid_t pid, const ChildList* list);

// Ends the child (its run, when it is listed), through its process
// descriptor when there is one, then reaps it.
void kill_and_reap(const SpawnedChild& child);

}  // namespace lorquin
