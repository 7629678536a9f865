#pragma once
// What passes between the starter of a run (keeper.hpp) and the run's keeper,
// the program lorquin-keeper (helper/keeper.cpp): its command line, the
// descriptors it inherits, its report and its time limits. Both sides are
// built from this one header, so they cannot disagree. Nothing here needs a
// runtime: the keeper is a small static program.
//
// The command line, all of it text:
//   lorquin-keeper STREAMS COUNT PATH... ARG...
//     STREAMS  "-", "o", "e" or "oe": which of descriptors 1 (o) and 2 (e)
//              carry the starter's capture pipes; the null device is put on
//              the others and on 0.
//     COUNT    how many PATHs follow, 1 to kMaxPaths: where the program is
//              tried in turn, as execvp tries the directories of PATH.
//     ARG...   the program's argument vector, its argv[0] first.
//   lorquin-keeper o 2 /usr/local/sbin/smartctl /usr/sbin/smartctl smartctl -j -a /dev/sda
// The program's environment is the keeper's own. Descriptor kReportFd is the
// write end of the report; the keeper closes every other descriptor it
// inherits.
//
// The report: one StartReport once the program runs or could not be started
// (step `started` or the step that failed, with its errno); then, once the
// run is over, the program's wait status as one int (as waitpid gives it).
// Each is far below PIPE_BUF, so each is written and read whole.
#include <chrono>
#include <csignal>

namespace lorquin::keeper {

inline constexpr char kProgramName[] = "lorquin-keeper";
inline constexpr int kReportFd = 3;
// More paths than any PATH holds; a command line beyond it is refused.
inline constexpr int kMaxPaths = 4096;

// Where a start stopped. Values go through the report: never renumber.
enum class Step : int {
  started = 0,
  arguments = 1,    // the command line is not one this keeper reads
  descriptors = 2,  // the null device, or the inherited descriptors could not be closed
  signals = 3,      // its signal descriptor
  fork = 4,         // the program's process
  exec = 5,         // the program could not be executed (errno as execvp gives)
  exec_wait = 6,    // no word of the program's exec within kExecLimit
};

struct StartReport {
  int step = 0;
  int error = 0;
};

// How long the keeper waits for its program's exec to succeed or fail (a
// program on a file system that does not answer), and the starter for the
// keeper's word on it: longer, so that the keeper's own verdict comes first.
inline constexpr std::chrono::seconds kExecLimit{20};
inline constexpr std::chrono::seconds kStartLimit{30};
// How long the keeper reaps what its final SIGKILL ended before it reports.
// Killed processes end at once; what still stands then is stuck in the
// kernel, and the kernel ends it with the keeper's own end.
inline constexpr std::chrono::seconds kReapLimit{5};

// The status reported when the program's own could not be had (it did not
// end within kReapLimit): as if SIGKILL had ended it, which is what the end of
// the run does to it.
inline constexpr int kUnknownStatus = SIGKILL;

}  // namespace lorquin::keeper
