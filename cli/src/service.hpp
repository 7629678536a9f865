#pragma once
// The "service" and "logs" commands: the agent's system unit for a named user,
// and the journals of the agent and the root helper. Both only start systemctl,
// runuser and journalctl with the terminal's own streams.
#include <string_view>

#include "cli/src/main.hpp"

namespace lorquin {

int run_service_command(const Args& args);
int run_logs_command(const Args& args);

// True when `systemctl a b c` could be started and exited with status 0; one
// that could not be started says so on standard error.
bool systemctl_ok(std::string_view a, std::string_view b, std::string_view c);

}  // namespace lorquin
