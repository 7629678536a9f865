#pragma once
// Relay actions: what the owner's devices and the command line may ask of this
// machine through an action request, answered with an action reply.
#include <nlohmann/json_fwd.hpp>

namespace lorquin {

// The two terminal actions: "end" hangs up one open session, "settings" stores
// who may open sessions. Opens no relay link and never fails: every failure is
// a reply with "ok" false and a "message".
nlohmann::ordered_json relay_terminal_action(const nlohmann::ordered_json& request);

}  // namespace lorquin
