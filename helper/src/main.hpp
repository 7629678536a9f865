#pragma once
// lorquin-helper: start-up, the measuring cycle that keeps the run-directory
// files current and the stop sequence.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/gpu.hpp"
#include "helper/src/sidesteps.hpp"
#include "probes/src/conns.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/procs.hpp"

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

// Starts the side threads (nethogs supervisor, packet listener) and sets
// the hooks the cycle calls. A side that cannot be set up is reported and
// left out; what was started stays in `steps` for the stop.
void start_side_steps(SideSteps& steps, const HelperSettings& settings);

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
// removes the six files. Nothing escapes it: the children are ended whatever
// else fails.
void stop_helper(const SideSteps& steps) noexcept;

// The whole program: 1 when not root, else 0 after a stop.
int helper_main();

}  // namespace lorquin
