#pragma once
// The short-lived threads that run the slow root-only probes beside the
// cycle: drive health (smart.json) and routing (routing.json). Each writes
// its own file and ends.
#include "helper/src/main.hpp"

namespace lorquin {

// Runs the drive-health probe and writes {"ts", "disks"} to smart.json; "ts"
// is read before smartctl runs.
void smart_thread();

// Runs the routing probe and writes {"ts", "daemons", "peers"} to routing.json.
void routing_thread();

// Sets the cycle's hooks that start each of the two on a detached thread.
void plug_probe_threads(SideSteps& steps);

}  // namespace lorquin
