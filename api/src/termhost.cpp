#include "api/src/termhost.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/src/config.hpp"
#include "api/src/util.hpp"
#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "probes/src/procs.hpp"
#include "probes/src/text.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kSettingsFile = "terminal.json";
constexpr std::string_view kSessionsFile = "terminal-sessions.json";
constexpr std::string_view kLogFile = "terminal-log.jsonl";
constexpr std::size_t kDeviceIdLength = 16;
// Larger files are not ours to trust: terminal.json holds at most 64 ids and
// the agent lists a handful of sessions.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::size_t kMaxSessionsBytes = 4 * 1024 * 1024;
// Only the end of the log is shown; older lines beyond this are not read.
constexpr std::size_t kMaxLogTailBytes = 8 * 1024 * 1024;

// A recorded pid as a process id: a whole number that fits pid_t, else 0. A
// larger number would be truncated by kill() into some other process's id.
pid_t recorded_pid(const ordered_json& session) {
  auto it = session.find("pid");
  if (it == session.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT_MAX) ? static_cast<pid_t>(v) : 0;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v >= 0 && v <= INT_MAX ? static_cast<pid_t>(v) : 0;
  }
  return 0;
}

// Real user id of a process: the first number of the "Uid:" line of
// <proc_root>/<pid>/status; none when it cannot be read.
std::optional<uid_t> process_uid(std::string_view proc_root, pid_t pid) {
  auto text = read_text_file(join_path(join_path(proc_root, std::to_string(pid)), "status"));
  if (!text) return std::nullopt;
  std::optional<uid_t> found;
  for_each_line(*text, [&](std::string_view line) {
    if (!line.starts_with("Uid:")) return false;
    auto words = split_words(line.substr(4));
    std::uint32_t uid = 0;
    if (words.empty()) return true;
    auto [end, ec] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), uid);
    if (ec == std::errc() && end == words[0].data() + words[0].size()) found = static_cast<uid_t>(uid);
    return true;
  });
  return found;
}

// Sends SIGHUP to the session that `pid` leads. The pid comes from a file the
// user can write and may have been reused, so it must lead its own session and
// belong to the caller (root may end any). A process descriptor taken before
// the checks tells afterwards whether the checked process still lives.
bool hang_up_session(pid_t pid) {
  // killpg(1) is kill(-1): every process the caller may signal.
  if (pid <= 1) return false;
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (raw < 0 && errno != ENOSYS) return false;
  UniqueFd pidfd(raw);
  if (::getsid(pid) != pid) return false;
  if (::geteuid() != 0) {
    auto owner = process_uid(kProcRoot, pid);
    if (!owner || *owner != ::getuid()) return false;
  }
  // Still the same process: a leader that lives on keeps its group id, which
  // is its pid, so the group below is the one that was checked.
  if (pidfd.get() >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0)
    return false;
  return ::killpg(pid, SIGHUP) == 0;
}

std::string settings_path() { return join_path(config_dir(), kSettingsFile); }

}  // namespace

bool is_device_id(std::string_view id) {
  if (id.size() != kDeviceIdLength) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

TerminalSettings settings_from(std::string_view text) {
  TerminalSettings settings;
  auto value = parse_json_text(text);
  if (!value || !value->is_object()) return settings;
  if (auto it = value->find("enabled"); it != value->end()) {
    if (it->is_boolean())
      settings.enabled = it->get<bool>();
    else if (it->is_number_unsigned())
      settings.enabled = it->get<std::uint64_t>() != 0;
    else if (it->is_number_integer())
      settings.enabled = it->get<std::int64_t>() != 0;
  }
  if (auto it = value->find("ask"); it != value->end())
    settings.ask = !(it->is_boolean() && !it->get<bool>());
  if (auto it = value->find("allowed"); it != value->end() && it->is_array()) {
    for (const auto& id : *it)
      if (id.is_string()) settings.allowed.push_back(id.get<std::string>());
  }
  return settings;
}

void normalize(TerminalSettings& settings) {
  auto& allowed = settings.allowed;
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  if (allowed.size() > kMaxAllowedDevices) allowed.resize(kMaxAllowedDevices);
}

}  // namespace

TerminalSettings load_terminal_settings() {
  auto text = read_file_bytes(settings_path(), kMaxSettingsBytes);
  if (!text) return TerminalSettings{};
  return settings_from(*text);
}

std::expected<TerminalSettings, std::string> update_terminal_settings(const TerminalChange& change) {
  TerminalSettings saved;
  auto written = update_private_file(private_file(settings_path(), Durability::cached), kMaxSettingsBytes,
                                     [&](const FoundFile& found) -> std::expected<FileEdit, std::string> {
                                       // Unreadable settings read as the defaults, as everywhere.
                                       saved = found ? settings_from(*found) : TerminalSettings{};
                                       change(saved);
                                       normalize(saved);
                                       return FileEdit::replace(dump_json(terminal_settings_json(saved)));
                                     });
  if (!written) return std::unexpected(std::move(written.error()));
  return saved;
}

std::expected<TerminalSettings, std::string> save_terminal_settings(
    bool enabled, bool ask, std::vector<std::string> allowed) {
  return update_terminal_settings([&](TerminalSettings& settings) {
    settings = TerminalSettings{enabled, ask, std::move(allowed)};
  });
}

nlohmann::ordered_json terminal_settings_json(const TerminalSettings& settings) {
  ordered_json out = ordered_json::object();
  out["enabled"] = settings.enabled;
  out["ask"] = settings.ask;
  out["allowed"] = settings.allowed;
  return out;
}

std::vector<nlohmann::ordered_json> list_terminal_sessions() {
  std::vector<ordered_json> live;
  auto text = read_file_bytes(join_path(data_dir(), kSessionsFile), kMaxSessionsBytes);
  if (!text) return live;
  auto value = parse_json_text(*text);
  if (!value || !value->is_object()) return live;
  auto sessions = value->find("sessions");
  if (sessions == value->end() || !sessions->is_array()) return live;
  for (auto& session : *sessions) {
    if (!session.is_object()) continue;
    pid_t pid = recorded_pid(session);
    if (pid >= 1 && ::kill(pid, 0) == 0) live.push_back(std::move(session));
  }
  return live;
}

bool end_terminal_session(std::string_view sid) {
  for (const auto& session : list_terminal_sessions()) {
    auto it = session.find("sid");
    if (it == session.end() || !it->is_string() || it->get_ref<const std::string&>() != sid)
      continue;
    return hang_up_session(recorded_pid(session));
  }
  return false;
}

std::vector<nlohmann::ordered_json> read_terminal_log(std::size_t n) {
  std::vector<ordered_json> entries;
  auto text = read_regular_file(join_path(data_dir(), kLogFile), kMaxLogTailBytes, Overrun::keep_tail);
  if (!text) return entries;
  std::string_view view(text->bytes);
  if (text->cut) {
    // The first piece of a tail may be part of an older line.
    auto eol = view.find('\n');
    view = eol == std::string_view::npos ? std::string_view{} : view.substr(eol + 1);
  }
  if (!is_valid_utf8(view)) return entries;
  std::vector<std::string_view> lines;
  for_each_line(view, [&](std::string_view line) { lines.push_back(line); });
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = lines.size(); i > first; --i) {
    if (auto value = parse_json_text(lines[i - 1])) entries.push_back(std::move(*value));
  }
  return entries;
}

}  // namespace lorquin
