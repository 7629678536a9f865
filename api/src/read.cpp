#include "api/src/read.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "api/src/config.hpp"
#include "api/src/util.hpp"
#include "probes/src/procs.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

// --- Agent and helper state ------------------------------------------------
namespace {

constexpr std::string_view kAgentLock = "agent.lock";
constexpr std::string_view kAgentUnit = "lorquin-agent.service";
constexpr std::string_view kHelperUnit = "lorquin-helper.service";
constexpr std::string_view kHelperStamp = "procs.json";
// The helper rewrites procs.json every few seconds; older means it stopped.
constexpr double kHelperMaxAgeSecs = 60;
constexpr std::chrono::seconds kSystemctlLimit{10};
constexpr std::string_view kZoneinfoMarker = "zoneinfo/";

bool is_state_word(std::string_view text) {
  return text == "active" || text == "failed" || text == "inactive" || text == "activating";
}

bool agent_process_runs() {
  return find_own_process("lorquin-agent").has_value() ||
         find_own_process("collector.py").has_value();
}

}  // namespace

bool agent_is_running() {
  const std::string path = join_path(data_dir(), kAgentLock);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Closing the descriptor drops the lock again if we got it.
  const bool locked_elsewhere = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked_elsewhere;
}

std::string agent_state() {
  // is-active exits non-zero for every state but active; only the word counts.
  const auto [code, text] = systemctl_user({"is-active", std::string(kAgentUnit)});
  (void)code;
  if (text == "active") return "active";
  if (agent_process_runs()) return "active";
  return is_state_word(text) ? text : "unknown";
}

std::string helper_state() {
  if (read_run_json(kHelperStamp, kHelperMaxAgeSecs)) return "active";
  const auto [code, text] =
      run_with_time_limit("systemctl", {"is-active", std::string(kHelperUnit)}, kSystemctlLimit);
  (void)code;
  return is_state_word(text) ? text : "unknown";
}

nlohmann::ordered_json live_state_value(std::string_view key) {
  auto db = open_db(true);
  if (!db) return nullptr;
  auto stmt = prepare_statement(*db, "SELECT value FROM live_state WHERE key=?");
  if (!stmt) return nullptr;
  if (sqlite3_bind_text(stmt->get(), 1, key.data(), static_cast<int>(key.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(stmt->get()) != SQLITE_ROW || sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT)
    return nullptr;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
  const int size = sqlite3_column_bytes(stmt->get(), 0);
  if (!bytes) return nullptr;
  // Not UTF-8, or not one JSON value: null.
  return parse_json_text(std::string_view(bytes, static_cast<std::size_t>(size))).value_or(nullptr);
}

std::optional<std::string> time_zone_name(std::string_view root) {
  if (const char* tz = env_or_null("TZ"); tz && is_valid_utf8(tz)) {
    std::string_view name(tz);
    while (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (!name.empty()) return std::string(name);
  }
  // Read as text with white space trimmed at both ends.
  if (auto name = read_text_file(join_path(root, "etc/timezone")); name && !name->empty())
    return name;
  char target[PATH_MAX];
  const std::string link = join_path(root, "etc/localtime");
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) return std::nullopt;
  const std::string text = lossy_utf8(std::string_view(target, static_cast<std::size_t>(n)));
  const auto at = text.find(kZoneinfoMarker);
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at + kZoneinfoMarker.size());
}

std::string export_dir() {
  const char* home = env_or_null("HOME");
  return migrate_legacy_dir(join_path(home ? home : "/", "Documents"), "lorquin", "dunor-metrics");
}

// --- end of agent and helper state ----------------------------------------

}  // namespace lorquin
