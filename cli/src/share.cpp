#include "cli/src/share.hpp"

#include <iostream>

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
      std::cout << message->get_ref<const std::string&>() << "\n" << std::flush;
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return 1;
  }

  const ShareStatus status = share_status();
  const bool enabled = status.value("enabled", false) == true;
  std::cout << "Sharing: " << (enabled ? "on" : "off") << "\n";
  if (!enabled) {
    std::cout << std::flush;
    return 0;
  }
  if (auto links = status.find("links"); links != status.end() && links->is_array()) {
    for (const ordered_json& link : *links) {
      auto url = link.find("url");
      // The key in the link comes from the settings file as written there.
      std::cout << "  " << terminal_safe(url != link.end() && url->is_string() ? url->get<std::string>() : "")
                << "\n";
    }
  }
  if (auto fingerprint = status.find("fingerprint"); fingerprint != status.end() && fingerprint->is_string())
    std::cout << "Certificate fingerprint: " << fingerprint->get_ref<const std::string&>() << "\n";
  std::cout << std::flush;
  return 0;
}

}  // namespace lorquin
