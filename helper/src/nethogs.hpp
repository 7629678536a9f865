#pragma once
// The nethogs supervisor: keeps nethogs running in trace mode on the active
// network interfaces, publishes its last complete refresh block per process,
// and starts it again whenever it ends or the interfaces change.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "helper/src/sidesteps.hpp"
#include "probes/src/process.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

inline constexpr std::string_view kNethogsMissingMessage = "nethogs not installed: per-app network disabled";
// Read size of nethogs's output.
inline constexpr std::size_t kNethogsReadChunk = 8192;
// A trace line longer than this is no row anyone reads; it is dropped whole.
inline constexpr std::size_t kMaxNethogsLine = 64 * 1024;
// Processes kept in one refresh block; rows of further ones are dropped.
inline constexpr std::size_t kMaxNethogsBlockRows = 65536;
// Bytes of program text kept in one refresh block; a row that would take it
// further is dropped. With the rows' bound, what a flood of output can make
// the helper hold: a block being read, the published one and net.json's text.
inline constexpr std::size_t kMaxNethogsBlockBytes = 4u << 20;
// A run that ended sooner than this counts as failing at start, and is
// retried after the long delay.
inline constexpr double kNethogsQuickExitSecs = 15.0;
inline constexpr std::chrono::milliseconds kNethogsShortDelay{500};
inline constexpr std::chrono::milliseconds kNethogsLongDelay{10000};

using IfaceSet = std::set<std::string>;  // ordered by the bytes of the names

// What one supervisor needs besides the state.
struct NethogsConfig {
  std::string tool;            // the path find_tool gave
  std::uint64_t interval = 0;  // seconds between nethogs's reports: the cycle's interval
  std::string sys_root = "/sys";
  ChildList* children = nullptr;  // where each nethogs stays listed until reaped
};

// Shared by the supervisor thread and the main thread behind `mutex`.
struct NethogsState {
  std::mutex mutex;
  // The last published block, shared with the snapshots taken of it; none
  // before the first.
  std::shared_ptr<const NetProcs> procs;
  // The running nethogs (the keeper of its run, when it is listed), and the
  // list it is on. Cleared before it is reaped, so no signal sent under the
  // mutex can reach a process that has taken over its id.
  std::optional<pid_t> child;
  const ChildList* child_list = nullptr;
  double started = 0;
  IfaceSet ifaces;
  bool ready = false;
  bool restart_requested = false;
  // Why the supervisor is not running although nethogs was found (the
  // system refused its thread), with what it needs to be started later.
  std::optional<std::string> start_error;
  std::optional<NethogsConfig> unstarted;
  // From the kill that asks the running nethogs to end (for changed
  // interfaces) until it is reaped: one that the kill cannot end is said.
  RunWatch ending;
  bool ending_said = false;
  std::atomic<bool> stop{false};
  // Cuts the pause between runs short at the stop.
  std::condition_variable stopped;
};

struct NethogsRow {
  std::int64_t pid = 0;
  double sent = 0;
  double received = 0;
  std::string program;
};

// One trace line "program/pid/uid\tsent\treceived"; the program may hold "/".
//   "firefox/4242/1000\t12.5\t3" -> {4242, 12.5, 3, "firefox"}
[[nodiscard]] std::optional<NethogsRow> parse_nethogs_line(std::string_view line);

// Interfaces other than "lo" under <sys_root>/class/net whose flags carry
// IFF_UP and whose operstate reads "up" or "unknown". An interface whose
// files are gone or not text is passed over; when the directory cannot be
// listed, or a read fails for want of descriptors or memory, why:
//   "/sys/class/net: Too many open files (os error 24)"
[[nodiscard]] std::expected<IfaceSet, std::string> list_net_ifaces(std::string_view sys_root = "/sys");

// {"eth0", "wl\"x"}: the set as the interface notice writes it.
[[nodiscard]] std::string iface_set_text(const IfaceSet& names);

// The supervisor thread's body; returns once the stop flag is seen. When the
// interfaces cannot be listed, nethogs is not started that time (it is tried
// again after the pause), and the reason is said on standard error once:
//   nethogs supervisor: nethogs not started: /sys/class/net: Permission denied (os error 13)
//   nethogs supervisor: interfaces listed again
// A run that fails (memory exhausted, say) is said once per cause, until a
// run publishes a block again:
//   nethogs supervisor thread: std::bad_alloc
//   nethogs supervisor thread: publishes again
void nethogs_supervisor(const NethogsConfig& config, std::shared_ptr<NethogsState> state);

// Starts the supervisor on a detached thread. When the system refuses the
// thread, the reason stays as the state's start_error, with the config for
// a later try; false then.
[[nodiscard]] bool start_supervisor(NethogsConfig config, const std::shared_ptr<NethogsState>& state);

// Finds nethogs and starts the supervisor on a detached thread, its nethogs
// kept on `children`; without nethogs, says so on standard error and starts
// nothing.
[[nodiscard]] std::shared_ptr<NethogsState> start_nethogs(std::uint64_t interval, ChildList* children = nullptr);

// When nethogs runs on another interface set than the machine's current one,
// prints the notice and ends its run so the supervisor starts it on the new set.
// A listing that failed shows no change. A run asked to end is asked once:
// until it has ended, later changes print nothing and leave its ending (and
// the time from which it is said to run on) as it began.
void nethogs_watch_ifaces(NethogsState& state, std::string_view sys_root = "/sys");

// The last published block (shared, not copied) and the start of its run;
// none while the current run has published nothing. While the supervisor
// could not be started: an empty table with the reason. While a nethogs
// killed for changed interfaces runs on past kRunEndGrace (no kill ends it):
// an empty table with the reason, said on standard error once, and once
// more when it has ended:
//   nethogs supervisor: nethogs runs on after it was killed
//   nethogs supervisor: nethogs has ended
[[nodiscard]] std::optional<NetSnapshot> nethogs_snapshot(NethogsState& state);

// net.json as text, written from the shared table without a JSON tree:
//   {"ts":ts,"started":started,"procs":{"4242":[12.5,3.0,"firefox"]}}
// with "error" last when the snapshot carries one.
void append_net_file(std::string& out, double ts, const NetSnapshot& snapshot);

// Sets the stop flag and ends the run of a running nethogs.
void stop_nethogs(NethogsState& state);

// Starts the supervisor and sets the cycle's three nethogs hooks; the watch
// hook first tries again to start a supervisor the system refused.
void plug_nethogs(SideSteps& steps, std::uint64_t interval);

}  // namespace lorquin
