#pragma once
// The relay commands: "join", "create", "pair", "role", "upgrade", "rotate"
// and "leave" turn their words into an action request for the relay actions
// and print the reply; "devices" and "fingerprint" print from the relay
// status.
#include "cli/src/main.hpp"

namespace lorquin {

int run_relay_command(const Args& args);
int print_devices();
int run_fingerprint_command();

}  // namespace lorquin
