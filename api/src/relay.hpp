#pragma once
// Relay actions: what the owner's devices and the command line may ask of this
// machine through an action request, answered with an action reply; and what
// the command line shows of this machine's relay identity.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lorquin {

class TenantClient;

// Used when neither the request nor the machine's state names a relay 2.0
// address.
inline constexpr std::string_view kDefaultRelayUrlV2 = "https://relay2.lorquin.net";
// The markers that ask the agent to restart its relay 1.1 and relay 2.0 links.
inline constexpr std::string_view kRelayRestartMarker = "relay-restart";
inline constexpr std::string_view kRelay2RestartMarker = "relay2-restart";

std::string default_relay2_url();

// {"ok": true|false, "message": text}, keys in this order.
nlohmann::ordered_json reply_ok(std::string message);
nlohmann::ordered_json reply_error(std::string message);

// relay2-identity.json in the configuration directory.
std::string relay2_identity_path();
// The relay 2.0 state of this machine, or null when it has none (a missing or
// unusable identity file); nothing is reported.
std::shared_ptr<const TenantClient> load_tenant_session();

// Writes "1" into both markers in the data directory, each created or
// truncated in place; a failure of either is ignored.
void request_relay_restart();

// The two terminal actions: "end" hangs up one open session, "settings" stores
// who may open sessions. Opens no relay link and never fails: every failure is
// a reply with "ok" false and a "message".
nlohmann::ordered_json relay_terminal_action(const nlohmann::ordered_json& request);

// What the human view needs of the relay 1.1 identity.
struct RelayView {
  bool complete = false;
  std::string url;
  std::string device;
};

// The relay 1.1 identity file in the configuration directory.
std::string relay_identity_path();
// The identity file read for the status view (a missing or unreadable file
// gives an identity that is not set up).
RelayView read_relay_view();

}  // namespace lorquin
