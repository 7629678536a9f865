#pragma once
// lorquin-helper: start-up, the measuring cycle that keeps the run-directory
// files current, the stop sequence, the atomic writer of those files, and the
// per-process collectors of procs.json (disk I/O, PSS, GPU).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/src/gpu.hpp"
#include "helper/src/runfiles.hpp"
#include "helper/src/sidework.hpp"
#include "probes/src/conns.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/procs.hpp"
#include "probes/src/version.hpp"

#include "probes/src/lanstate.hpp"

namespace lorquin {

inline constexpr std::string_view kNotRootMessage = "lorquin-helper must run as root";

inline constexpr std::uint64_t kDefaultIntervalSecs = 5;
inline constexpr std::uint64_t kDefaultPssSecs = 60;
// Spacing of the periodic steps, in seconds.
inline constexpr double kConnsSpacingSecs = 10;
inline constexpr double kLanSpacingSecs = 10;
inline constexpr double kSmartSpacingSecs = 3600;
inline constexpr double kRoutingSpacingSecs = 30;

// Cleared by the signal handler; the main loop ends when it reads false.
extern std::atomic<bool> keep_running;

// Installed for SIGTERM and SIGINT: stores false into keep_running, nothing else.
void on_signal(int signal);

// The variable as an unsigned decimal with an optional leading "+"; the
// default when it is unset, not UTF-8, malformed or 0.
std::uint64_t read_interval_env(const char* name, std::uint64_t fallback);

struct HelperSettings {
  std::uint64_t interval = kDefaultIntervalSecs;
  double pss_interval = static_cast<double>(kDefaultPssSecs);
};

// LORQUIN_HELPER_SEC and LORQUIN_PSS_SEC.
HelperSettings read_helper_settings();

// "lorquin-helper 4.1.0: interval=5s pss=60s"
std::string start_line(const HelperSettings& settings);

// The number after `key` at the start of a line of `text`, 0 when no line
// gives one:  line_field_u64("rchar: 1\nread_bytes: 4096\n", "read_bytes:") -> 4096
std::uint64_t line_field_u64(std::string_view text, std::string_view key);

// {"<pid>": [read_bytes, write_bytes], ...} from <proc_root>/<pid>/io.
nlohmann::ordered_json collect_io(std::span<const std::int32_t> pids, const std::string& proc_root = "/proc");
// The same through io files kept open from round to round.
nlohmann::ordered_json collect_io(std::span<const std::int32_t> pids, KeptRecords& files, ProcDir& proc);
// {"<pid>": pss bytes, ...} from the "Pss:" line of <proc_root>/<pid>/smaps_rollup.
nlohmann::ordered_json collect_pss(std::span<const std::int32_t> pids, const std::string& proc_root = "/proc");
// {"<pid>": {"pct", "mem"}, ...}
nlohmann::ordered_json collect_gpu(const std::map<std::int32_t, GpuUsage>& table);

// The nethogs supervisor's last published table, or why there is no
// supervisor: a thread the system refused (net.json then carries "error").
struct NetSnapshot {
  nlohmann::ordered_json procs = nlohmann::ordered_json::object();
  double started = 0;
  std::optional<std::string> error;
};

// The steps whose modules run beside the cycle: the nethogs supervisor, the
// packet listener, drive health and routing. Each hook is set by its module
// at start-up (see `start_side_steps`); an empty hook is a step this build
// does not carry, and the cycle skips it.
struct SideSteps {
  // Each starts a detached thread that writes its file itself; false when
  // the thread could not be started (the file then says why, and the next
  // round tries again).
  std::function<bool()> start_smart_thread;
  std::function<bool()> start_routing_thread;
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

// Starts the side threads (nethogs supervisor, packet listener) and returns
// the hooks the cycle calls.
SideSteps start_side_steps(const HelperSettings& settings);

// What the cycle keeps between rounds.
struct CycleState {
  explicit CycleState(std::string root = std::string(kProcRoot)) : proc_root(root), gpu(std::move(root)) {}

  std::string proc_root;
  double (*now)() = nullptr;  // the wall clock unless a test replaces it
  double t = 0;
  double last_pss = 0, last_conns = 0, last_smart = 0, last_lan = 0, last_routing = 0;
  std::string pss = "{}";  // the last PSS pass as JSON text
  GpuTracker gpu;
  KeptRecords io_files{"io"};
  SocketOwnerCache owners;
  std::vector<SocketEntry> sockets;  // the last listing, its entries filled again by the next
  std::string file_text, rows_text;  // kept so that their room serves every round
  bool net_error = false;            // the last net.json written said the supervisor could not start
};

// One round of the cycle started at `t`: procs.json every round, the periodic
// steps when due, net.json when nethogs has published a table.
void run_round(CycleState& state, const HelperSettings& settings, const SideSteps& steps, double t);

// The stop: stops nethogs, ends every child the side steps started with its
// process group and waits for them and for the side work under way, then
// removes the six files.
void stop_helper(const SideSteps& steps);

// The whole program: 1 when not root, else 0 after a stop.
int helper_main();

}  // namespace lorquin
