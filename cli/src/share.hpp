#pragma once
// The share command: "share" shows the state of read-only sharing on the
// local network; "share on [--port P]", "share off" and "share new-key"
// change it first.
#include "cli/src/main.hpp"

namespace lorquin {

// 1 only when a change was asked for and refused; showing the state is 0.
int run_share_command(const Args& args);

}  // namespace lorquin
