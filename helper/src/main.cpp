#include "helper/src/main.hpp"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <unordered_map>

#include <fmt/format.h>

#include "helper/src/listener.hpp"
#include "helper/src/nethogs.hpp"
#include "helper/src/probe_threads.hpp"
#include "helper/src/procstext.hpp"
#include "helper/src/reserve.hpp"
#include "helper/src/runfiles.hpp"
#include "helper/src/sidework.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/conns.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/keeper_protocol.hpp"
#include "probes/src/number.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/result.hpp"
#include "probes/src/util.hpp"
#include "probes/src/version.hpp"

namespace lorquin {

std::atomic<bool> keep_running{true};

namespace {

constexpr mode_t kRunDirMode = 0755;
constexpr timespec kSleepStep{0, 500'000'000};

bool due(double t, double last, double spacing) { return t - last >= spacing; }

double now_of(const CycleState& state) { return state.now ? state.now() : unix_now(); }

// Reading every descriptor link of every process is the costliest work of
// the cycle. The GPU rebuild must read them all every 30 seconds; the same
// pass serves the connection owners, installed as the GPU's own rebuild at
// `now` would leave its lists and as a full scan in the owner cache. A scan
// whose reads could not look installs nothing.
[[nodiscard]] std::expected<void, std::string> full_fd_scan(CycleState& state, std::span<const std::int32_t> pids,
                                                            double now) {
  SocketOwners owners;
  GpuFdLists gpu;
  ProcDir proc(state.proc_root);
  std::int32_t pid = 0;
  const FdLinkFn note = [&](std::string_view name, std::string_view target) {
    if (!note_socket_link(owners, pid, name, target) && under_dev_dri(target)) gpu[pid].emplace_back(name);
  };
  for (const std::int32_t each : pids) {
    pid = each;
    ignore_result(proc.for_each_fd_link(pid, note),
                  "a process that ended meanwhile holds nothing; running out is kept by the ProcDir");
  }
  if (auto looked = proc.looked(); !looked) return looked;
  gpu_take_fds(state.gpu, std::move(gpu), now);
  state.owners.take_full_scan(std::move(owners), pids);
  return {};
}

// procs.json from reads that all looked: the PSS pass when due, the GPU
// table and the io counters. Why not, when one could not look; the file
// then keeps what it holds, and a PSS pass that did not look is due again.
// Whether a full descriptor scan was installed, when it was.
[[nodiscard]] std::expected<bool, std::string> write_procs(CycleState& state, const HelperSettings& settings,
                                                           const SideSteps& steps, double t,
                                                           std::span<const std::int32_t> pids) {
  if (due(t, state.last_pss, settings.pss_interval)) {
    ProcDir proc(state.proc_root);
    std::string pss = collect_pss_text(pids, proc);
    if (auto looked = proc.looked(); !looked) return std::unexpected(std::move(looked.error()));
    state.pss = std::move(pss);
    state.last_pss = t;
  }

  const double gpu_now = now_of(state);
  const bool scanned = gpu_fds_stale(state.gpu, gpu_now);
  if (scanned) {
    if (auto scan = full_fd_scan(state, pids, gpu_now); !scan) return std::unexpected(std::move(scan.error()));
  }
  const auto gpu_table = proc_gpu_usage(state.gpu, pids, gpu_now);
  if (!gpu_table) return std::unexpected(gpu_table.error());

  // The two big files are written as text into buffers the cycle keeps,
  // never built as JSON trees.
  ProcDir proc(state.proc_root);
  std::string& text = state.file_text;
  text.clear();
  append_procs_file(text, t, pids, state.io_files, proc, state.pss, state.last_pss, collect_gpu(*gpu_table));
  if (auto looked = proc.looked(); !looked) return std::unexpected(std::move(looked.error()));
  steps.files->write_json_text("procs.json", text);
  return scanned;
}

// conns.json, from a listing of the tables and owners that looked; why not.
[[nodiscard]] std::expected<void, std::string> write_conns(CycleState& state, const SideSteps& steps,
                                                           std::span<const std::int32_t> pids, bool scanned) {
  if (auto read = read_socket_tables(state.proc_root, state.sockets); !read) return read;
  ProcDir proc(state.proc_root);
  if (auto owned = state.owners.assign(state.sockets, pids, proc, scanned); !owned) return owned;
  state.rows_text.clear();
  append_conn_rows_text(state.rows_text, state.sockets);
  std::string& text = state.file_text;
  text.assign("{\"ts\":");
  text += dump_json(finite_or_null(now_of(state)));
  text += ",\"conns\":";
  text += state.rows_text;
  text += '}';
  steps.files->write_json_text("conns.json", text);
  return {};
}

void sleep_step() {
  // Absolute deadline on the monotonic clock, so an interrupted sleep
  // resumes for the rest of the 500 ms only.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kSleepStep.tv_sec;
  deadline.tv_nsec += kSleepStep.tv_nsec;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// The shortest digits that read back as `value`, written out in plain
// decimal: 60 -> "60", 1e16 -> "10000000000000000", 2^64 ->
// "18446744073709552000". fmt's "{}" gives the same digits but switches to an
// exponent for large and small magnitudes.
std::string shortest_decimal(double value) {
  std::string text = fmt::format("{}", value);
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  const int exponent = std::stoi(text.substr(e + 1));
  std::string mantissa = text.substr(0, e);
  std::string sign;
  if (mantissa.starts_with('-')) {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits += c;
  // The mantissa has one digit before its point, so the point of the plain
  // form stands after 1 + exponent digits.
  const long point = 1L + exponent;
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (static_cast<std::size_t>(point) >= digits.size())
    return sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

// The io files kept open between rounds take descriptors above
// kKeptFdFloor; a service starts with a soft limit of 1024, so the soft limit
// is raised toward the hard one, no further than they need.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(kKeptFdFloor) + kMaxKeptRecords;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The keeper of every run (probes/src/keeper.hpp) is installed beside the
// helper, and built beside it: its path is the directory of the program the
// kernel started (as the kernel records it, else as it was named to the
// kernel), looked up once.
std::string keeper_beside_helper() {
  std::array<char, 4096> buf{};
  std::string self;
  if (const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1); n > 0) {
    self.assign(buf.data(), static_cast<std::size_t>(n));
  } else if (const auto* named = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); named != nullptr) {
    if (char* real = ::realpath(named, nullptr); real != nullptr) {
      self = real;
      std::free(real);
    }
  }
  const std::size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + keeper::kProgramName;
}

void make_run_dir() {
  const std::string dir = run_dir();
  // What stops it is said by the writer, for the files it then cannot
  // write; and only a directory gets the mode, never a file at its path.
  if (!make_dirs(dir)) return;
  ignore_result(set_own_mode(dir, kRunDirMode), "a run directory left as it stands is said by the writer");
}

}  // namespace

void on_signal(int /*signal*/) { keep_running.store(false); }

std::uint64_t read_interval_env(const char* name, std::uint64_t fallback) {
  const char* raw = env_or_null(name);
  if (raw == nullptr) return fallback;
  // A value that is not UTF-8 cannot be all digits, so the parse rejects it.
  const auto value = parse_u64(raw);
  return value && *value != 0 ? *value : fallback;
}

HelperSettings read_helper_settings() {
  HelperSettings settings;
  settings.interval = read_interval_env("LORQUIN_HELPER_SEC", kDefaultIntervalSecs);
  settings.pss_interval = static_cast<double>(read_interval_env("LORQUIN_PSS_SEC", kDefaultPssSecs));
  return settings;
}

std::string start_line(const HelperSettings& settings) {
  return fmt::format("lorquin-helper {}: interval={}s pss={}s", kVersion, settings.interval,
                     shortest_decimal(settings.pss_interval));
}

void start_side_steps(SideSteps& steps, const HelperSettings& settings) {
  // Each side on its own: one that cannot be set up (memory exhausted at
  // start-up) does not keep the others from running.
  FailureNote failure;
  const auto plug = [&](std::string_view name, auto&& set_up) {
    try {
      set_up();
      return;
    } catch (const std::exception& e) {
      failure.take(e);
    } catch (...) {
      failure.take("unknown exception");
    }
    report_side_failure(name, failure.what());
  };
  plug("listener", [&] { steps.retry_listener = start_listener(steps.lan, steps.work); });
  plug("nethogs supervisor", [&] { plug_nethogs(steps, settings.interval); });
  plug("probe", [&] { plug_probe_threads(steps, steps.work); });
}

void run_round(CycleState& state, const HelperSettings& settings, const SideSteps& steps, double t) {
  state.t = t;
  // One listing of /proc serves every step of the round. What could not be
  // read is no sign that nothing is there: a file made from a read that
  // failed keeps what it holds, and says why through the writer.
  const auto pids = list_pids(state.proc_root);
  std::expected<bool, std::string> procs = pids ? write_procs(state, settings, steps, t, *pids)
                                                : std::unexpected(pids.error());
  if (!procs) steps.files->keep("procs.json", procs.error());

  if (due(t, state.last_conns, kConnsSpacingSecs)) {
    // A listing that failed is due again next round.
    auto conns = pids ? write_conns(state, steps, *pids, procs.value_or(false)) : std::unexpected(pids.error());
    if (conns)
      state.last_conns = t;
    else
      steps.files->keep("conns.json", conns.error());
  }

  // A thread that could not be started is tried again the next round, and
  // so is one whose run failed.
  if (steps.smart_failed && steps.smart_failed()) state.last_smart = 0;
  if (due(t, state.last_smart, kSmartSpacingSecs) && (!steps.start_smart_thread || steps.start_smart_thread()))
    state.last_smart = t;

  if (steps.retry_listener) steps.retry_listener();
  if (due(t, state.last_lan, kLanSpacingSecs)) {
    steps.files->write_json_file("lan.json", lan_json(*steps.lan, now_of(state)));
    state.last_lan = t;
  }

  if (steps.watch_side_runs) steps.watch_side_runs();
  if (steps.routing_failed && steps.routing_failed()) state.last_routing = 0;
  if (due(t, state.last_routing, kRoutingSpacingSecs) &&
      (!steps.start_routing_thread || steps.start_routing_thread()))
    state.last_routing = t;

  if (steps.nethogs_watch_ifaces) steps.nethogs_watch_ifaces();
  if (steps.nethogs_snapshot) {
    if (const auto snapshot = steps.nethogs_snapshot()) {
      // The published table itself, shared: no copy of it, and no tree.
      std::string& text = state.file_text;
      text.clear();
      append_net_file(text, now_of(state), *snapshot);
      steps.files->write_json_text("net.json", text);
      state.net_error = snapshot->error.has_value();
    } else if (state.net_error) {
      // The supervisor runs now but has published nothing yet: the old
      // reason must not stay behind as if it still held.
      unlink(join_path(run_dir(), "net.json").c_str());
      state.net_error = false;
    }
  }
}

void stop_helper(const SideSteps& steps) noexcept {
  try {
    if (steps.stop_nethogs) steps.stop_nethogs();
  } catch (...) {
    // The children's list below ends nethogs as well.
  }
  // Before the files go: a side thread woken by the end of its child may
  // still write one.
  ignore_result(steps.work->stop(kStopWaitLimit), "what did not end in time ends with the process");
  try {
    steps.files->remove_all();
  } catch (...) {
  }
}

int helper_main() {
  if (geteuid() != 0) {
    fmt::print(stderr, "{}\n", kNotRootMessage);
    return 1;
  }
  install_memory_reserve();
  const HelperSettings settings = read_helper_settings();
  make_run_dir();
  raise_descriptor_limit();
  install_signal_handlers();
  SideSteps steps;
  steps.work->children().set_keeper(keeper_beside_helper());
  steps.work->children().set_notice([](std::string_view line) { report_failure("run keeper", line); });
  // What an outside command leaves running ends with its run through the
  // run's keeper; what comes to the helper from elsewhere (a child it had
  // before its exec, and what that leaves) is reaped as soon as it ends.
  if (const int error = steps.work->children().adopt_orphans(); error != 0)
    report_failure("reaper of descendants", os_error_text(error));
  steps.work->keep_reaping();
  int status = 0;
  // Once a side may have started a child, the stop must run however the
  // cycle ends.
  FailureNote failure;
  try {
    start_side_steps(steps, settings);
    CycleState state;
    fmt::print("{}\n", start_line(settings));
    std::fflush(stdout);

    while (keep_running.load(std::memory_order_acquire)) {
      const double t = unix_now();
      // Every side but the nethogs supervisor starts again from here (the
      // probe threads, the listener, the round itself): a reserve spent by
      // a failure since the last round is taken again.
      rearm_memory_reserve();
      steps.work->keep_reaping();
      // A round cut short (memory exhausted, say) is reported; the next
      // round starts afresh and the stop still runs.
      try {
        run_round(state, settings, steps, t);
      } catch (const std::exception& e) {
        failure.take(e);
        report_failure("measuring round", failure.what());
      } catch (...) {
        report_failure("measuring round", "unknown exception");
      }
      while (keep_running.load(std::memory_order_acquire) &&
             unix_now() - t < static_cast<double>(settings.interval))
        sleep_step();
    }
  } catch (const std::exception& e) {
    // The cycle could not be set up: the helper stops and says so.
    failure.take(e);
    report_failure("lorquin-helper", failure.what());
    status = 1;
  } catch (...) {
    report_failure("lorquin-helper", "unknown exception");
    status = 1;
  }

  stop_helper(steps);
  return status;
}

}  // namespace lorquin
