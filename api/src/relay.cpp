#include "api/src/relay.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/src/config.hpp"
#include "api/src/termhost.hpp"
#include "probes/src/util.hpp"
#include "relay/src/lib.hpp"
#include "relay/src/v2client.hpp"

namespace lorquin {
namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json make_reply(bool ok, std::string message) {
  ordered_json reply = ordered_json::object();
  reply["ok"] = ok;
  reply["message"] = std::move(message);
  return reply;
}

// Created or truncated in place with the default mode; a link at the name is
// not followed.
void write_marker(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t written;
  do {
    written = ::write(fd, "1", 1);
  } while (written < 0 && errno == EINTR);
  ::close(fd);
}

ordered_json end_session_action(const ordered_json& request) {
  auto it = request.find("sid");
  const std::string sid = it != request.end() && it->is_string() ? it->get<std::string>() : "";
  if (end_terminal_session(sid)) return reply_ok("Session ended.");
  return reply_error("That session is no longer open.");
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
  if (!saved) return reply_error("Could not save: " + saved.error());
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
  return reply_error("Unknown action.");
}

ordered_json reply_ok(std::string message) { return make_reply(true, std::move(message)); }

ordered_json reply_error(std::string message) { return make_reply(false, std::move(message)); }

std::string default_relay2_url() { return std::string(kDefaultRelayUrlV2); }

std::string relay2_identity_path() { return join_path(config_dir(), kIdentityFileV2); }

std::shared_ptr<const TenantClient> load_tenant_session() { return load_v2_state(relay2_identity_path()); }

void request_relay_restart() {
  const std::string dir = data_dir();
  write_marker(join_path(dir, kRelayRestartMarker));
  write_marker(join_path(dir, kRelay2RestartMarker));
}

std::string relay_identity_path() { return join_path(config_dir(), "relay-identity.json"); }

RelayView read_relay_view() {
  const AccountIdentity identity = load_relay_identity(relay_identity_path());
  return RelayView{identity_complete(identity), relay_url_or_default(identity), identity_field(identity, "device")};
}

}  // namespace lorquin
