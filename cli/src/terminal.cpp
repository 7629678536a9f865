/*
 * Runs the "terminal" command by its first word. No word, "on", "off" or a leading flag shows the
 * settings and changes them if asked; "sessions" lists the open sessions; "log" prints the latest
 * log entries; "end" asks the relay to end a session; any other word prints usage and returns 2.
 * Changes are gathered first as TerminalEdits and applied inside update_terminal_settings, on the
 * settings as they stand at save time. All text from settings, sessions, log or devices passes
 * through terminal_safe before it is written.
 */
#include "cli/src/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/src/localtime.hpp"
#include "api/src/relay.hpp"
#include "api/src/termhost.hpp"
#include "cli/src/terminal_safe.hpp"
#include "probes/src/json.hpp"
#include "probes/src/text.hpp"
#include "probes/src/util.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;

// How many of the latest log entries show_log asks for; the widths pad the event and device
// columns so the reasons line up.
constexpr std::size_t kLogLines = 30;
constexpr std::size_t kEventWidth = 8;
constexpr std::size_t kDeviceWidth = 20;

// A missing or non-numeric member reads as 0.
double number_field(const ordered_json& value, const char* key) {
  return json_number(member_or_null(value, key)).value_or(0);
}

int usage() {
  write_err("usage: lorquin terminal [on|off] [--ask|--no-ask] [--allow DEV] [--deny DEV]\n");
  return 2;
}

// What the words ask to change, applied later to the settings as they stand
// when saved, so that another command's change made meanwhile stays.
struct TerminalEdits {
  std::optional<bool> enabled;
  std::optional<bool> ask;
  // Later words win for the same id: "--allow X --deny X" leaves X out, because each pair first
  // erases the id and only an allow adds it back, once, at the end.
  std::vector<std::pair<bool, std::string>> devices;  // (allow, id) in word order
  bool any() const { return enabled || ask || !devices.empty(); }
  void apply(TerminalSettings& settings) const {
    if (enabled) settings.enabled = *enabled;
    if (ask) settings.ask = *ask;
    for (const auto& [allow, id] : devices) {
      std::erase(settings.allowed, id);
      if (allow) settings.allowed.push_back(id);
    }
  }
};

int show_and_change(const Args& args, std::string_view sub) {
  TerminalEdits edits;
  if (sub == "on" || sub == "off") edits.enabled = sub == "on";
  if (has_flag(args, "--ask")) edits.ask = true;
  // Checked after --ask, so giving both leaves ask off.
  if (has_flag(args, "--no-ask")) edits.ask = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool allow = args[i] == "--allow";
    // An --allow or --deny with no word after it is skipped; otherwise the next word is consumed
    // as the id, so it is never read as a flag itself.
    if ((!allow && args[i] != "--deny") || i + 1 >= args.size()) continue;
    std::string id = args[++i];
    // ASCII-only lowercasing, done before the check, so "ABC..." and "abc..." name the same
    // device.
    std::transform(id.begin(), id.end(), id.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (!is_device_id(id)) {
      line_err("{}: a device id has 16 characters (see lorquin devices)", id);
      return 2;
    }
    edits.devices.emplace_back(allow, std::move(id));
  }
  TerminalSettings settings;
  if (edits.any()) {
    auto saved = update_terminal_settings([&](TerminalSettings& current) { edits.apply(current); });
    if (!saved) {
      line_err("Could not save: {}", saved.error());
      return 1;
    }
    settings = std::move(*saved);
  } else {
    settings = load_terminal_settings();
  }
  // The desktop test only looks at whether DISPLAY or WAYLAND_DISPLAY is set.
  const bool desktop = env_or_null("DISPLAY") || env_or_null("WAYLAND_DISPLAY");
  std::string ask = settings.ask ? "yes" : "no";
  if (settings.ask && !desktop)
    ask +=
        " (no desktop here: nobody can answer, so requests are refused; use --no-ask with an "
        "allowed list)";
  std::string allowed =
      settings.allowed.empty() ? "none" : terminal_safe(fmt::format("{}", fmt::join(settings.allowed, ", ")));
  write_out(fmt::format(
      "Terminal sessions from your other devices: {}\nAsk on this machine each time: {}\n"
      "Allowed devices: {}\n",
      settings.enabled ? "on" : "off", ask, allowed));
  return 0;
}

int show_sessions() {
  auto sessions = list_terminal_sessions();
  if (sessions.empty()) {
    write_out("No terminal sessions open.\n");
    return 0;
  }
  std::string text;
  for (const auto& session : sessions)
    text += fmt::format("{}  {}  since {}\n", terminal_safe(json_member_string_or(session, "sid")),
                        terminal_safe(json_member_string_or(session, "name")),
                        format_local_time("%Y-%m-%d %H:%M", number_field(session, "started")));
  write_out(text);
  return 0;
}

int show_log() {
  std::string text;
  for (const auto& entry : read_terminal_log(kLogLines)) {
    // The device column shows "name", falls back to "from", and is empty when neither is a string.
    std::string device = json_get_str(entry, "name")
                             .or_else([&] { return json_get_str(entry, "from"); })
                             .value_or("");
    text += fmt::format("{}  {} {} {}\n",
                        format_local_time("%Y-%m-%d %H:%M:%S", number_field(entry, "ts")),
                        pad_right(terminal_safe(json_member_string_or(entry, "event")), kEventWidth),
                        pad_right(terminal_safe(device), kDeviceWidth),
                        terminal_safe(json_member_string_or(entry, "reason")));
  }
  write_out(text);
  return 0;
}

int end_session(const Args& args) {
  ordered_json request = ordered_json::object();
  request["action"] = "end";
  // With no id given, an empty sid is sent and the relay's reply decides. Its message is printed
  // if present, and the exit status is 0 only when "ok" is true.
  request["sid"] = args.size() > 2 ? args[2] : "";
  ordered_json reply = relay_terminal_action(request);
  if (const std::string* message = json_member_string(reply, "message")) line_out("{}", *message);
  return json_is_true(member_or_null(reply, "ok")) ? 0 : 1;
}

}  // namespace

int run_terminal_command(const Args& args) {
  const std::string sub = args.size() > 1 ? args[1] : "";
  if (sub.empty() || sub == "on" || sub == "off" || sub.starts_with("--"))
    return show_and_change(args, sub);
  if (sub == "sessions") return show_sessions();
  if (sub == "log") return show_log();
  if (sub == "end") return end_session(args);
  return usage();
}

}  // namespace lorquin
