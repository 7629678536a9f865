#pragma once
// The keeper of one run: the first process of a run, which starts the
// program and stays as the reaper of that run's descendants alone
// (PR_SET_CHILD_SUBREAPER), so that whatever the program leaves, in a
// session of its own, under an environment of its own making or under a
// name of its own, comes to the keeper when its parent ends and ends with the
// run. Containment by the kernel's parentage, which no descendant can leave,
// never by anything a descendant could change.
//
// A run ends when its program ends, when the keeper is asked to end it
// (SIGTERM), or when its starter is gone (the report pipe has no reader):
// then the keeper sends SIGKILL to the program's process group and to every
// child it has, again to what their end re-parents to it, waits for each, and
// reports the program's wait status on the report pipe before it exits.
//
// The keeper is a copy of a multi-threaded program that never execs: from
// the fork on it calls only async-signal-safe functions and allocates
// nothing.
#include <sys/types.h>

#include <optional>

#include "probes/src/files.hpp"

namespace lorquin {

// Everything a keeper needs, made before the fork.
struct KeptProgram {
  // The paths tried in turn, as execvp tries the directories of PATH; null
  // ended. The first that executes is the run's program.
  const char* const* paths = nullptr;
  char* const* argv = nullptr;  // null ended
  char* const* envp = nullptr;  // null ended
  int stdout_fd = -1;           // the write end it writes to, or -1: the null device
  int stderr_fd = -1;
};

// Forks the keeper of a new run and waits until its program runs. 0 with the
// keeper's id in `keeper` and the read end of its report in `report`; or the
// errno of the failed start (the fork, or the exec of every path: EACCES when
// a path was found but could not be executed, as execvp says), with nothing
// left running. The report's end is close-on-exec and non-blocking.
[[nodiscard]] int start_keeper(const KeptProgram& program, pid_t& keeper, UniqueFd& report) noexcept;

// The program's wait status (as waitpid gives it), read from the report of a
// keeper that has ended; none when it ended without reporting (killed).
[[nodiscard]] std::optional<int> kept_status(const UniqueFd& report) noexcept;

}  // namespace lorquin
