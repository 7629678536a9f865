#include "api/src/relay.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/src/config.hpp"
#include "api/src/termhost.hpp"
#include "probes/src/files.hpp"
#include "relay/src/lib.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json terminal_reply(bool ok, std::string message) {
  ordered_json reply = ordered_json::object();
  reply["ok"] = ok;
  reply["message"] = std::move(message);
  return reply;
}

ordered_json end_session_action(const ordered_json& request) {
  auto it = request.find("sid");
  const std::string sid = it != request.end() && it->is_string() ? it->get<std::string>() : "";
  if (end_terminal_session(sid)) return terminal_reply(true, "Session ended.");
  return terminal_reply(false, "That session is no longer open.");
}

ordered_json settings_action(const ordered_json& request) {
  auto enabled_it = request.find("enabled");
  const bool enabled =
      enabled_it != request.end() && enabled_it->is_boolean() && enabled_it->get<bool>();
  auto ask_it = request.find("ask");
  const bool ask = !(ask_it != request.end() && ask_it->is_boolean() && !ask_it->get<bool>());
  std::vector<std::string> allowed;
  if (auto it = request.find("allowed"); it != request.end() && it->is_array()) {
    for (const auto& id : *it)
      if (id.is_string() && is_device_id(id.get_ref<const std::string&>()))
        allowed.push_back(id.get<std::string>());
  }
  auto saved = save_terminal_settings(enabled, ask, std::move(allowed));
  if (!saved) return terminal_reply(false, "Could not save: " + saved.error());
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["settings"] = terminal_settings_json(*saved);
  reply["message"] = "Saved.";
  return reply;
}

}  // namespace

nlohmann::ordered_json relay_terminal_action(const nlohmann::ordered_json& request) {
  // find() on anything but an object answers end().
  auto action = request.find("action");
  if (action != request.end() && action->is_string()) {
    const auto& word = action->get_ref<const std::string&>();
    if (word == "end") return end_session_action(request);
    if (word == "settings") return settings_action(request);
  }
  return terminal_reply(false, "Unknown action.");
}

std::string relay_identity_path() { return join_path(config_dir(), "relay-identity.json"); }

RelayView read_relay_view() {
  const AccountIdentity identity = load_relay_identity(relay_identity_path());
  return RelayView{identity_complete(identity), relay_url_or_default(identity), identity_field(identity, "device")};
}

}  // namespace lorquin
