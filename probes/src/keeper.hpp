#pragma once
// The start of a run's keeper: the first process of every listed run is the
// small program lorquin-keeper (helper/keeper.cpp), which starts the run's
// program and holds the run until it is over (keeper_protocol.hpp says how
// the two talk). It is started as posix_spawn starts a program: a clone that
// shares this process's memory on a small stack of its own until its exec,
// so that no copy of the helper's memory is made, whatever the helper holds
// at that moment. The clone gives it a process namespace of its own, where
// the kernel refuses none of it: the kernel then holds the run, and ends
// all of it when the keeper ends.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probes/src/files.hpp"
#include "probes/src/keeper_protocol.hpp"

namespace lorquin {

// The keeper's command line for one program (keeper_protocol.hpp), made
// before the start, which allocates nothing. `paths` are tried in turn;
// `argv` is the program's argument vector, null ended; both must outlive
// this.
class KeeperArguments {
 public:
  KeeperArguments(const std::vector<std::string>& paths, char* const* argv, bool capture_out, bool capture_err);
  [[nodiscard]] char* const* argv() const { return argv_.data(); }

 private:
  std::string streams_;
  std::string count_;
  std::vector<char*> argv_;
};

// Everything one start needs, made before it.
struct KeptProgram {
  char* const* argv = nullptr;  // the keeper's, null ended
  char* const* envp = nullptr;  // the program's, null ended
  int stdout_fd = -1;           // the capture pipe's write end, or -1: the null device
  int stderr_fd = -1;
};

// How one program's runs are kept: the keeper program and how long its start
// may take, and the small stack its start runs on and whether the kernel
// refused a process namespace for good, which the starts keep here. Starts
// through one setup never overlap (a list starts under its lock).
class KeeperSetup {
 public:
  KeeperSetup() = default;
  ~KeeperSetup();
  KeeperSetup(const KeeperSetup&) = delete;
  KeeperSetup& operator=(const KeeperSetup&) = delete;

  // The keeper's path: beside the helper, found once when it starts; in
  // tests, the one just built.
  std::string program;
  // How long a start waits for the keeper's word that its program runs.
  std::chrono::nanoseconds start_limit = keeper::kStartLimit;

 private:
  friend struct KeeperStarter;
  void* stack_ = nullptr;
  bool namespace_refused_ = false;
};

// What went wrong with the keeping of runs itself (not with a run's program):
// said once per cause on standard error by whoever starts runs.
enum class KeeperTrouble {
  none,
  no_namespace,  // the run started, without a process namespace of its own
  not_started,   // the keeper could not be started
  setup,         // it could not set up the run, at `step`
  silent,        // it ended without a word about its program
  slow,          // no word within the start limit (it was killed)
};

struct KeeperStart {
  int error = 0;  // 0: the program runs; else the errno of the failed start
  KeeperTrouble trouble = KeeperTrouble::none;
  keeper::Step step = keeper::Step::started;  // where `setup` failed
  int trouble_error = 0;                      // the errno of the trouble
};

// Starts the keeper of a new run and waits (up to the setup's start limit)
// until its program runs. error 0 with the keeper's id in `keeper` and the
// read end of its report in `report` (close-on-exec, non-blocking); or the
// errno of the failed start: the program's exec (ENOENT, or EACCES when a
// path was found but could not be executed, as execvp says), or a trouble
// of the keeping, with nothing of the run left running.
[[nodiscard]] KeeperStart start_keeper(KeeperSetup& setup, const KeptProgram& program, pid_t& keeper,
                                       UniqueFd& report) noexcept;

// The sentence for a trouble, naming the keeper:
//   "/usr/lib/lorquin/lorquin-keeper could not be started: No such file or directory (os error 2)"
//   "runs get no process namespace of their own: Operation not permitted (os error 1)"
[[nodiscard]] std::string keeper_trouble_text(std::string_view keeper, const KeeperStart& start);

// The program's wait status (as waitpid gives it), read from the report of a
// keeper that has ended; none when it ended without reporting (killed).
[[nodiscard]] std::optional<int> kept_status(const UniqueFd& report) noexcept;

}  // namespace lorquin
