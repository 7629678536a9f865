#include "cli/src/share.hpp"

#include <fmt/format.h>

#include "api/src/share.hpp"
#include "cli/src/terminal_safe.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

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
    request["port"] = port ? ordered_json(*port) : ordered_json(nullptr);
    const ordered_json reply = share_action(request);
    if (auto message = reply.find("message"); message != reply.end() && message->is_string())
      write_out(message->get_ref<const std::string&>() + "\n");
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return 1;
  }

  const ShareStatus status = share_status();
  const bool enabled = status.value("enabled", false) == true;
  std::string text = fmt::format("Sharing: {}\n", enabled ? "on" : "off");
  if (!enabled) {
    write_out(text);
    return 0;
  }
  if (auto links = status.find("links"); links != status.end() && links->is_array()) {
    for (const ordered_json& link : *links) {
      auto url = link.find("url");
      // The key in the link comes from the settings file as written there.
      text += fmt::format("  {}\n",
                          terminal_safe(url != link.end() && url->is_string() ? url->get<std::string>() : ""));
    }
  }
  if (auto fingerprint = status.find("fingerprint"); fingerprint != status.end() && fingerprint->is_string())
    text += fmt::format("Certificate fingerprint: {}\n",
                        fingerprint->get_ref<const std::string&>());
  write_out(text);
  return 0;
}

}  // namespace lorquin
