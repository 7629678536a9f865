#pragma once
// Relay actions: what the owner's devices and the command line may ask of this
// machine through an action request, answered with an action reply; and what
// the command line shows of this machine's relay identity.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace lorquin {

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
