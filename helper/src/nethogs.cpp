#include "helper/src/nethogs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "helper/src/oncelog.hpp"
#include "helper/src/reserve.hpp"
#include "probes/src/clock.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/lanproto.hpp"
#include "probes/src/number.hpp"
#include "probes/src/process.hpp"
#include "probes/src/procs.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

namespace {

constexpr std::string_view kRefreshMark = "Refreshing:";
constexpr std::string_view kSupervisorName = "nethogs supervisor";
constexpr std::uint64_t kIffUp = 1;

// An optional sign, digits with an optional fraction and exponent, or one of
// the words inf, infinity and nan in any case. A figure beyond the range of
// a double is still a figure: 1e400 reads as infinity, 1e-400 as 0.
std::optional<double> parse_figure(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty() || text.starts_with('+') || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  // from_chars leaves the value alone when it rounds to 0 or infinity;
  // strtod gives that signed 0 or infinity for the same digits.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// A figure kept in a block counts as 0 when it is not finite (net.json
// writes it as null, and a null read back adds nothing).
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// The rows read since the last "Refreshing:" line, one process per pid in
// the order of its first row; a pid seen again adds its figures. Bounded in
// processes and in program text, and held in plain values.
class Block {
 public:
  void add(NethogsRow row) {
    const auto it = at_.find(row.pid);
    if (it == at_.end()) {
      if (rows_.size() >= kMaxNethogsBlockRows || row.program.size() > kMaxNethogsBlockBytes - bytes_) return;
      const std::size_t size = row.program.size();
      rows_.push_back(NetProc{row.pid, row.sent, row.received, std::move(row.program)});
      try {
        at_.emplace(rows_.back().pid, rows_.size() - 1);
      } catch (...) {
        rows_.pop_back();
        throw;
      }
      bytes_ += size;
      return;
    }
    NetProc& kept = rows_[it->second];
    if (row.program.size() > kept.program.size() &&
        row.program.size() - kept.program.size() > kMaxNethogsBlockBytes - bytes_)
      return;
    bytes_ = bytes_ - kept.program.size() + row.program.size();
    kept.sent = row.sent + finite_or_zero(kept.sent);
    kept.received = row.received + finite_or_zero(kept.received);
    kept.program = std::move(row.program);
  }

  // The block as a table to publish; the block starts again empty.
  std::shared_ptr<const NetProcs> take() {
    auto table = std::make_shared<const NetProcs>(std::move(rows_));
    rows_.clear();
    at_.clear();
    bytes_ = 0;
    return table;
  }

 private:
  NetProcs rows_;
  std::unordered_map<std::int64_t, std::size_t> at_;
  std::size_t bytes_ = 0;  // program text held
};

// Whether the child has exited: its process descriptor polled readable, or,
// without one, its exit seen (it stays unreaped).
bool child_exited(pid_t pid, const UniqueFd& pidfd, const pollfd& polled) {
  if (pidfd) return (polled.revents & POLLIN) != 0;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class TraceReader {
 public:
  // `failures` is told when a block is published: the supervisor works
  // again.
  TraceReader(NethogsState& state, OnceLog& failures) : state_(state), failures_(failures) {}

  // Reads until nethogs exits, its output ends, a read fails or the stop
  // flag is seen. When nethogs has exited, what it wrote is in the pipe:
  // that much is read and no more, so a descendant that holds the pipe open
  // cannot keep the run going. At the end a last line without its newline
  // is still a line.
  void run(int fd, pid_t pid, const UniqueFd& pidfd) {
    std::array<char, kNethogsReadChunk> buf;
    for (;;) {
      std::array<pollfd, 2> polled = {pollfd{fd, POLLIN, 0}, pollfd{pidfd.get(), POLLIN, 0}};
      const int timeout = pidfd ? -1 : static_cast<int>(kChildPollInterval.count());
      if (::poll(polled.data(), pidfd ? 2 : 1, timeout) < 0 && errno != EINTR) return;
      if (child_exited(pid, pidfd, polled[1])) {
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0) pending = 0;
        for (std::size_t left = static_cast<std::size_t>(pending); left > 0;) {
          const ssize_t n = ::read(fd, buf.data(), std::min(left, buf.size()));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          if (!feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
          left -= std::min(left, static_cast<std::size_t>(n));
        }
        return finish();
      }
      if (polled[0].revents == 0) continue;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n == 0) return finish();
      if (n < 0) return;
      if (!feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    }
  }

 private:
  // False when the stop flag says to read no further.
  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      take(chunk.substr(0, nl));
      if (nl == std::string_view::npos) break;
      if (!end_line()) return false;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }

  void finish() {
    if (!line_.empty() || overlong_) ignore_result(end_line(), "a last line without its newline only adds a row");
  }

  void take(std::string_view part) {
    if (overlong_) return;
    if (line_.size() + part.size() > kMaxNethogsLine) {
      overlong_ = true;
      line_.clear();
      return;
    }
    line_.append(part);
  }

  // False when the stop flag says to read no further.
  bool end_line() {
    const bool skip = overlong_;
    overlong_ = false;
    std::string line = std::move(line_);
    line_.clear();
    if (state_.stop.load()) return false;
    if (skip) return true;
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with(kRefreshMark)) {
      auto table = block_.take();
      {
        const std::lock_guard lock(state_.mutex);
        // The table it replaces is released outside the lock.
        table.swap(state_.procs);
        state_.ready = true;
      }
      failures_.passed();
      return true;
    }
    // Program names come from any local user: bad bytes are replaced, never
    // a reason to stop reading.
    if (!is_valid_utf8(line)) line = lossy_utf8(line);
    if (auto row = parse_nethogs_line(line)) block_.add(std::move(*row));
    return true;
  }

  NethogsState& state_;
  OnceLog& failures_;
  Block block_;
  std::string line_;
  bool overlong_ = false;
};

std::vector<std::string> nethogs_args(std::uint64_t interval, const IfaceSet& names) {
  std::vector<std::string> args = {"-t", "-v", "2", "-d", std::to_string(interval)};
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

// Ends the running nethogs however its run ends, an exception included:
// killed with its group, forgotten before the reap frees its id, and reaped.
class RunningNethogs {
 public:
  RunningNethogs(NethogsState& state, pid_t pid, ChildList* children)
      : state_(state), pid_(pid), children_(children) {
    const std::lock_guard lock(state_.mutex);
    state_.child = pid_;
    state_.child_list = children_;
    // A stop that came between the spawn and this point found no child.
    if (state_.stop.load()) end_run(pid_, children_);
  }
  RunningNethogs(const RunningNethogs&) = delete;
  RunningNethogs& operator=(const RunningNethogs&) = delete;
  ~RunningNethogs() {
    {
      const std::lock_guard lock(state_.mutex);
      end_run(pid_, children_);
      state_.child.reset();
    }
    ignore_result(wait_exit_status(pid_, children_), "nethogs is started again however it ended");
    state_.ending.end();
  }

 private:
  NethogsState& state_;
  pid_t pid_;
  ChildList* children_;
};

// One run of nethogs, from its start to its reaping.
void run_nethogs(const NethogsConfig& config, NethogsState& state, const IfaceSet& names, OnceLog& failures) {
  auto child = spawn_child(config.tool, nethogs_args(config.interval, names), /*search_path=*/false,
                           {.capture_stdout = true}, config.children);
  if (!child) return;
  const RunningNethogs running(state, child->pid, config.children);
  TraceReader(state, failures).run(child->stdout_pipe.get(), child->pid, child->pidfd);
  child->stdout_pipe.reset();
}

}  // namespace

std::optional<NethogsRow> parse_nethogs_line(std::string_view line) {
  std::array<std::string_view, 3> fields;
  std::size_t count = 0;
  for (std::size_t pos = 0;;) {
    const std::size_t tab = line.find('\t', pos);
    if (count == fields.size()) return std::nullopt;
    fields[count++] = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  if (count != 3) return std::nullopt;

  const std::string_view who = fields[0];
  const std::size_t uid_slash = who.rfind('/');
  if (uid_slash == std::string_view::npos || uid_slash == 0) return std::nullopt;
  const std::size_t pid_slash = who.rfind('/', uid_slash - 1);
  if (pid_slash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_i64(who.substr(pid_slash + 1, uid_slash - pid_slash - 1));
  const auto sent = parse_figure(fields[1]);
  const auto received = parse_figure(fields[2]);
  if (!pid || !sent || !received) return std::nullopt;
  return NethogsRow{*pid, *sent, *received, std::string(who.substr(0, pid_slash))};
}

std::expected<IfaceSet, std::string> list_net_ifaces(std::string_view sys_root) {
  IfaceSet names;
  const std::string net = join_path(sys_root, "class/net");
  int ran_out = 0;
  // The trimmed text of an interface's file; none when it cannot be had,
  // noting in ran_out a read that failed for want of room here.
  const auto attribute = [&](const std::string& path) -> std::optional<std::string> {
    auto read = read_regular_file(path, kMaxTextFileBytes);
    if (!read) {
      if (ran_out == 0 && out_of_resources(read.error().err)) ran_out = read.error().err;
      return std::nullopt;
    }
    if (!is_valid_utf8(read->bytes)) return std::nullopt;
    return std::string(trim_unicode_space(read->bytes));
  };
  const auto listed = for_each_dir_entry(net, [&](std::string_view entry) {
    std::string name = lossy_utf8(entry);
    if (name == "lo") return;
    const auto operstate = attribute(fmt::format("{}/{}/operstate", net, name));
    const auto flags_text = attribute(fmt::format("{}/{}/flags", net, name));
    if (!operstate || !flags_text) return;
    std::string_view flags = *flags_text;
    while (flags.starts_with("0x")) flags.remove_prefix(2);
    if (flags.starts_with('+')) flags.remove_prefix(1);
    const auto bits = parse_hex_u64(flags);
    if (!bits || *bits > std::numeric_limits<std::uint32_t>::max() || (*bits & kIffUp) == 0) return;
    if (*operstate != "up" && *operstate != "unknown") return;
    names.insert(std::move(name));
  });
  if (!listed) return std::unexpected(path_error_text(net, listed.error()));
  if (ran_out != 0) return std::unexpected(path_error_text(net, ran_out));
  return names;
}

std::string iface_set_text(const IfaceSet& names) {
  std::string out = "{";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ", ";
    out += '"';
    for (const char c : name) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
          else
            out += c;
      }
    }
    out += '"';
  }
  return out + "}";
}

void nethogs_supervisor(const NethogsConfig& config, std::shared_ptr<NethogsState> state) {
  FailureNote failure;
  OnceLog unlisted(std::string(kSupervisorName), "interfaces listed again");
  OnceLog failures(fmt::format("{} thread", kSupervisorName), "publishes again");
  while (!state->stop.load()) {
    // Where a run that failed starts again: a reserve it spent is taken
    // again.
    rearm_memory_reserve();
    const double start = unix_now();
    // A run that fails (memory exhausted by a flood of output, say) is
    // reported, once per cause until a run publishes again, and nethogs is
    // started again as after any other end.
    bool thrown = true;
    try {
      // nethogs on no interface at all is no run on the machine's: one whose
      // interfaces could not be listed waits for the next try.
      if (auto names = list_net_ifaces(config.sys_root); !names) {
        unlisted.failed(fmt::format("nethogs not started: {}", names.error()));
      } else {
        unlisted.passed();
        {
          const std::lock_guard lock(state->mutex);
          state->started = start;
          state->ifaces = *names;
        }
        run_nethogs(config, *state, *names, failures);
      }
      thrown = false;
    } catch (const std::exception& e) {
      failure.take(e);
    } catch (...) {
      failure.take("unknown exception");
    }
    if (thrown) {
      try {
        failures.failed(failure.what());
      } catch (...) {
        // No room to keep it once: said all the same.
        report_side_failure(kSupervisorName, failure.what());
      }
    }
    std::unique_lock lock(state->mutex);
    state->ready = false;
    state->child.reset();
    const bool quick = !(unix_now() - start > kNethogsQuickExitSecs);
    const auto delay = state->restart_requested || !quick ? kNethogsShortDelay : kNethogsLongDelay;
    state->restart_requested = false;
    state->stopped.wait_for(lock, delay, [&] { return state->stop.load(); });
  }
}

bool start_supervisor(NethogsConfig config, const std::shared_ptr<NethogsState>& state) {
  std::optional<ThreadRefusal> refused;
  try {
    refused = start_side_thread(kSupervisorName, [config, state] { nethogs_supervisor(config, state); });
  } catch (...) {
    // The body could not even be made (memory exhausted): refused as well.
    refused = ThreadRefusal{kSupervisorName, ENOMEM, {}};
  }
  const std::lock_guard lock(state->mutex);
  if (!refused) {
    state->start_error.reset();
    state->unstarted.reset();
    return true;
  }
  // Kept first, for the next round's try; the reason only if there is room.
  state->unstarted = std::move(config);
  try {
    state->start_error = refused->text();
  } catch (...) {
  }
  return false;
}

std::shared_ptr<NethogsState> start_nethogs(std::uint64_t interval, ChildList* children) {
  auto state = std::make_shared<NethogsState>();
  auto tool = find_tool("nethogs");
  if (!tool) {
    fmt::print(stderr, "{}\n", kNethogsMissingMessage);
    return state;
  }
  NethogsConfig config{std::move(*tool), interval};
  config.children = children;
  ignore_result(start_supervisor(std::move(config), state), "a supervisor the system refuses is tried again each round");
  return state;
}

void nethogs_watch_ifaces(NethogsState& state, std::string_view sys_root) {
  const auto names = list_net_ifaces(sys_root);
  // The supervisor says why when it cannot list them itself.
  if (!names) return;
  const std::lock_guard lock(state.mutex);
  // A run already asked to end is ending: asked again, its ending would
  // begin again each round, and one that the kill cannot end would never
  // be said. The next run takes the interfaces as they are then.
  if (!state.child || *names == state.ifaces || state.restart_requested) return;
  fmt::print("interfaces changed ({}): restarting nethogs\n", iface_set_text(*names));
  std::fflush(stdout);
  state.restart_requested = true;
  end_run(*state.child, state.child_list);
  state.ending.begin("nethogs", std::chrono::nanoseconds::zero());
}

std::optional<NetSnapshot> nethogs_snapshot(NethogsState& state) {
  const std::lock_guard lock(state.mutex);
  if (state.start_error) return NetSnapshot{nullptr, state.started, state.start_error};
  const auto ending = state.ending.current();
  if (ending && std::chrono::steady_clock::now() >= ending->deadline + kRunEndGrace) {
    constexpr std::string_view kRunsOn = "nethogs runs on after it was killed";
    if (!std::exchange(state.ending_said, true)) report_failure(kSupervisorName, kRunsOn);
    return NetSnapshot{nullptr, state.started, fmt::format("{}: {}", kSupervisorName, kRunsOn)};
  }
  if (!ending && std::exchange(state.ending_said, false)) report_failure(kSupervisorName, "nethogs has ended");
  if (!state.ready) return std::nullopt;
  return NetSnapshot{state.procs, state.started, std::nullopt};
}

void append_net_file(std::string& out, double ts, const NetSnapshot& snapshot) {
  out += "{\"ts\":";
  out += dump_json(finite_or_null(ts));
  out += ",\"started\":";
  out += dump_json(finite_or_null(snapshot.started));
  out += ",\"procs\":{";
  if (snapshot.procs) {
    bool first = true;
    for (const NetProc& proc : *snapshot.procs) {
      if (!first) out += ',';
      first = false;
      out += '"';
      append_json_int(out, proc.pid);
      out += "\":[";
      out += dump_json(finite_or_null(proc.sent));
      out += ',';
      out += dump_json(finite_or_null(proc.received));
      out += ',';
      append_json_string(out, proc.program);
      out += ']';
    }
  }
  out += '}';
  if (snapshot.error) {
    out += ",\"error\":";
    append_json_string(out, *snapshot.error);
  }
  out += '}';
}

void stop_nethogs(NethogsState& state) {
  state.stop.store(true);
  const std::lock_guard lock(state.mutex);
  if (state.child) end_run(*state.child, state.child_list);
  state.stopped.notify_all();
}

void plug_nethogs(SideSteps& steps, std::uint64_t interval) {
  std::shared_ptr<NethogsState> state = start_nethogs(interval, &steps.work->children());
  steps.nethogs_watch_ifaces = [state] {
    std::optional<NethogsConfig> retry;
    {
      const std::lock_guard lock(state->mutex);
      retry = state->unstarted;
    }
    if (retry && !state->stop.load())
      ignore_result(start_supervisor(std::move(*retry), state), "a supervisor the system refuses is tried again each round");
    nethogs_watch_ifaces(*state);
  };
  steps.nethogs_snapshot = [state] { return nethogs_snapshot(*state); };
  steps.stop_nethogs = [state] { stop_nethogs(*state); };
}

}  // namespace lorquin
