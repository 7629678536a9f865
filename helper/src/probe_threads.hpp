#pragma once
// The short-lived threads that run the slow root-only probes beside the
// cycle: drive health (smart.json) and routing (routing.json). Each writes
// its own file and ends.
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/src/runfiles.hpp"
#include "helper/src/sidesteps.hpp"
#include "helper/src/sidework.hpp"

namespace lorquin {

// Runs the drive-health probe and writes {"ts", "disks"} to smart.json; "ts"
// is read before smartctl runs. smartctl is kept on `children` (when given).
// When the drives could not be listed, the file says why (smart_unstarted)
// and the result is false: the step is due again.
[[nodiscard]] bool smart_thread(RunFiles& files, ChildList* children = nullptr);

// Runs the routing probe and writes {"ts", "daemons", "peers"} to
// routing.json. The clients are kept on `children` (when given). When the
// daemons could not be looked for, the file says why (routing_unstarted) and
// the result is false.
[[nodiscard]] bool routing_thread(RunFiles& files, ChildList* children = nullptr);

// What a file holds when its thread could not be started or its probe could
// not look, the reason last:
//   {"ts", "disks": null, "error"}, {"ts", "daemons": {}, "peers": [], "error"}
nlohmann::ordered_json smart_unstarted(double ts, std::string_view reason);
nlohmann::ordered_json routing_unstarted(double ts, std::string_view reason);

// What a probe thread runs: smart_thread or routing_thread, or a test's own.
using ProbeBody = std::function<bool(RunFiles&, ChildList*)>;
struct ProbeBodies {
  ProbeBody smart = smart_thread;
  ProbeBody routing = routing_thread;
};

// Sets the cycle's hooks that start each of the two on a detached thread
// that holds a ticket of `work` and writes through `steps.files`. A hook
// starts nothing while the side's previous thread still works, and says so
// as not started; a thread that cannot be started leaves its file saying
// why, and the hook reports it as not started too.
void plug_probe_threads(SideSteps& steps, const std::shared_ptr<SideWork>& work, ProbeBodies bodies = {});

}  // namespace lorquin
