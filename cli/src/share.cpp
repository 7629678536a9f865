/*
 * Turns the share command's words into an optional change, then prints the sharing state. An "on",
 * "off" or "new-key" word sends a request to share_action first, carrying the --port text or null;
 * a refused change returns 1 before any state is shown. The state then comes from share_report:
 * off prints a single line, on adds each link's url and the certificate fingerprint, and links
 * that could not be listed return 1 after the text is written.
 */
#include "cli/src/share.hpp"

#include <fmt/format.h>

#include "api/src/share.hpp"
#include "cli/src/terminal_safe.hpp"
#include "probes/src/json.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

// Any other second word, or none at all, gives no action, so the command only shows the state.
const char* action_for(const Args& args) {
  if (args.size() < 2) return nullptr;
  if (args[1] == "on") return "enable";
  if (args[1] == "off") return "disable";
  if (args[1] == "new-key") return "new_key";
  return nullptr;
}

}  // namespace

int run_share_command(const Args& args) {
  if (const char* action = action_for(args)) {
    ordered_json request = ordered_json::object();
    request["action"] = action;
    const auto port = option_value(args, "--port");
    // The port goes on as the text typed, unparsed; it is null when the option is missing or is
    // the last word.
    request["port"] = port ? ordered_json(*port) : ordered_json(nullptr);
    const ordered_json reply = share_action(request);
    // The reply's message is printed before "ok" is judged, so a refusal still shows its reason.
    if (const std::string* message = json_member_string(reply, "message")) line_out("{}", *message);
    if (!json_is_true(member_or_null(reply, "ok"))) return 1;
  }

  const ShareReport report = share_report();
  const ShareStatus& status = report.status;
  const bool enabled = json_is_true(member_or_null(status, "enabled"));
  std::string text = fmt::format("Sharing: {}\n", enabled ? "on" : "off");
  if (!enabled) {
    write_out(text);
    return 0;
  }
  if (const ordered_json& links = member_or_null(status, "links"); links.is_array()) {
    // The key in the link comes from the settings file as written there.
    for (const ordered_json& link : links)
      text += fmt::format("  {}\n", terminal_safe(json_member_string_or(link, "url")));
  }
  if (const std::string* fingerprint = json_member_string(status, "fingerprint"))
    text += fmt::format("Certificate fingerprint: {}\n", terminal_safe(*fingerprint));
  write_out(text);
  // No link shown because none could be made, not because there is none.
  if (report.addresses_unknown) {
    line_err("The links could not be listed: {}", *report.addresses_unknown);
    return 1;
  }
  return 0;
}

}  // namespace lorquin
