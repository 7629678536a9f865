#pragma once
// The hooks through which the cycle reaches the steps that run beside it
// (the nethogs supervisor, the packet listener, drive health and routing),
// and what it shares with them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/src/runfiles.hpp"
#include "helper/src/sidework.hpp"
#include "probes/src/lanstate.hpp"

namespace lorquin {

// One process of a nethogs refresh block: its figures added up over its
// rows, and the program text of its latest row.
struct NetProc {
  std::int64_t pid = 0;
  double sent = 0;
  double received = 0;
  std::string program;
};
// A published block, its processes in the order of their first row. Plain
// values, so that nothing allocates to destroy one (a failure under memory
// pressure unwinds through them).
using NetProcs = std::vector<NetProc>;

// The nethogs supervisor's last published table, or why there is no
// supervisor: a thread the system refused (net.json then carries "error").
// The table is the very one the supervisor published, shared, never copied.
struct NetSnapshot {
  std::shared_ptr<const NetProcs> procs;  // none: an empty table
  double started = 0;
  std::optional<std::string> error;
};

// The steps whose modules run beside the cycle: the nethogs supervisor, the
// packet listener, drive health and routing. Each hook is set by its module
// at start-up; an empty hook is a step this build
// does not carry, and the cycle skips it.
struct SideSteps {
  // Each starts a detached thread that writes its file itself; false when
  // none started: the previous one still works, or the system refused the
  // thread (the file then says why). The step stays due, and the next round
  // tries again.
  std::function<bool()> start_smart_thread;
  std::function<bool()> start_routing_thread;
  // Whether the last such thread failed (an exception ended it) since the
  // previous call: its step is then due again.
  std::function<bool()> smart_failed;
  std::function<bool()> routing_failed;
  // Tells of a side whose tool goes on past its deadline (in its file and on
  // standard error); called every round, since a stuck side is due again
  // only at its spacing.
  std::function<void()> watch_side_runs;
  // Starts the packet listener again when it stopped for a reason that may
  // pass; called every round.
  std::function<void()> retry_listener;
  std::function<void()> nethogs_watch_ifaces;
  std::function<std::optional<NetSnapshot>()> nethogs_snapshot;
  std::function<void()> stop_nethogs;
  // What the packet listener has learnt; shared with its thread. Without a
  // listener it stays empty: no error, no interfaces.
  std::shared_ptr<LanState> lan = std::make_shared<LanState>();
  // The side threads' children and unfinished work, ended by the stop.
  std::shared_ptr<SideWork> work = std::make_shared<SideWork>();
  // The run directory's writer, shared by the cycle and the side threads
  // that write their own files.
  std::shared_ptr<RunFiles> files = std::make_shared<RunFiles>();
};

}  // namespace lorquin
