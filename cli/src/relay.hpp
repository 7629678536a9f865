#pragma once
// The relay commands: "join", "create", "pair", "role", "upgrade", "rotate"
// and "leave" turn their words into an action request for the relay actions
// and print the reply; "devices" and "fingerprint" print from the relay
// status.
#include <nlohmann/json.hpp>

#include "cli/src/main.hpp"

namespace lorquin {

// The action request of a relay command word, or none after a usage error
// (already written to standard error).
std::optional<nlohmann::ordered_json> relay_request_of(const Args& args);

int run_relay_command(const Args& args);
int print_devices();
int run_fingerprint_command();

// One line of the devices list, "\n" included; `now` in Unix seconds.
std::string device_line(const nlohmann::ordered_json& device, double now);

}  // namespace lorquin
