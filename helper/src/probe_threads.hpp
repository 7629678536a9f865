#pragma once
// The short-lived threads that run the slow root-only probes beside the
// cycle: drive health (smart.json) and routing (routing.json). Each writes
// its own file and ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/src/runfiles.hpp"
#include "helper/src/sidesteps.hpp"
#include "helper/src/sidework.hpp"
#include "probes/src/filebudget.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

// The most smart.json or routing.json may hold, in bytes. A tool's answer
// of many small members makes records ten times its size: without a bound
// one answer could fill a shared /run, and be rewritten at a cost that grows
// with it. Far beyond a real machine's: 8 MiB holds some 50,000 peers or
// thousands of drives. When the answers make more, the file takes its
// not-started form, with an "error" naming the bound. The answers are
// counted as their records are kept, and keeping stops past the bound, so
// an answer costs a small multiple of itself and of the bound.
inline constexpr std::size_t kMaxSideFileBytes = std::size_t{8} << 20;

// Runs the drive-health probe and writes {"ts", "disks"} to smart.json; "ts"
// is read before smartctl runs. smartctl is kept on `children` and shown on
// `watch` (when given). When the drives could not be listed, the file says
// why (smart_unstarted) and the result is false: the step is due again.
[[nodiscard]] bool smart_thread(RunFiles& files, ChildList* children = nullptr, RunWatch* watch = nullptr);

// Runs the routing probe and writes {"ts", "daemons", "peers"} to
// routing.json. The clients are kept on `children` and shown on `watch`
// (when given). When the daemons could not be looked for, the file says why
// (routing_unstarted) and the result is false.
[[nodiscard]] bool routing_thread(RunFiles& files, ChildList* children = nullptr, RunWatch* watch = nullptr);

// What a file holds when its thread could not be started or its probe could
// not look, the reason last:
//   {"ts", "disks": null, "error"}, {"ts", "daemons": {}, "peers": [], "error"}
nlohmann::ordered_json smart_unstarted(double ts, std::string_view reason);
nlohmann::ordered_json routing_unstarted(double ts, std::string_view reason);

// Writes a side's file from its text, which `budget` counted as its records
// were kept; when they passed kMaxSideFileBytes (collecting stopped there,
// and the text is none), or the text holds more, the file's not-started
// form (`unstarted`, at `ts`) with the bytes the answers made up to where
// collecting stopped (all they made, had it not):
//   "the answers make 8390000 bytes, more than the 8388608 bytes the file may hold"
// and on standard error, once until the file is written whole again:
//   routing.json: the answers make more than the 8388608 bytes the file may hold
void write_side_file(RunFiles& files, std::string_view name, std::string_view text, double ts,
                     nlohmann::ordered_json (*unstarted)(double, std::string_view), const FileBudget& budget);

// What a probe thread runs: smart_thread or routing_thread, or a test's own.
using ProbeBody = std::function<bool(RunFiles&, ChildList*, RunWatch*)>;
struct ProbeBodies {
  ProbeBody smart = smart_thread;
  ProbeBody routing = routing_thread;
};

// Sets the cycle's hooks that start each of the two on a detached thread
// that holds a ticket of `work` and writes through `steps.files`. A hook
// starts nothing while the side's previous thread still works, and says so
// as not started; a thread that cannot be started leaves its file saying
// why, and the hook reports it as not started too. A run that fails (memory
// exhausted, say) leaves its file as it was and says why through it, once
// per cause until the file is written whole again:
//   routing.json: not written: routing thread: std::bad_alloc
// The hook that watches the sides' runs writes the file of a side whose
// tool goes on past its deadline (by kRunEndGrace) in its not-started form,
// unless that run has ended by the time the file can be written, and says
// it on standard error, once for that run:
//   routing thread: vtysh runs on past its deadline of 5 s
// and once more when that run has ended:
//   routing thread: vtysh has ended
// `past_deadline_found` is called when that hook has found a run past its
// deadline, before it writes the file: where a test ends the run meanwhile;
// none in the helper.
void plug_probe_threads(SideSteps& steps, const std::shared_ptr<SideWork>& work, ProbeBodies bodies = {},
                        std::function<void()> past_deadline_found = {});

}  // namespace lorquin
