#pragma once
// The "terminal" command: shows and changes who may open terminal sessions on
// this machine, lists the open sessions and their log, and ends a session.
#include "cli/src/main.hpp"

namespace lorquin {

int run_terminal_command(const Args& args);

}  // namespace lorquin
