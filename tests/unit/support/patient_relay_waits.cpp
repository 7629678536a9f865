// The relay actions' waits made patient, for the test build of lorquin
// with the failing allocator: a loaded machine never changes the path a
// command takes there, so an allocation number falls on the same step at
// every run. With the shipped waits, a fake relay that answers the 4-second
// health probe late sends a join or a create to relay 1.1 (whose pairing
// codes and allocations are others), and a join stretched past its minute
// ends as "timed out". Never linked into a shipped program.
#include <chrono>

#include "api/src/relay.hpp"

namespace {

// Far beyond what any of these commands takes on a loaded machine, and
// within the test's own bound on a run.
constexpr std::chrono::milliseconds kPatient = std::chrono::minutes(4);

// Set before main (the waits are constant-initialised), so every wait of
// the program has it.
[[maybe_unused]] const bool patient = [] {
  lorquin::RelayWaits waits;
  for (auto* wait : {&waits.create, &waits.upgrade, &waits.join, &waits.recover, &waits.upgrade_devices, &waits.pair,
                     &waits.grant, &waits.rename, &waits.remove, &waits.revoke_v1, &waits.rotate, &waits.health,
                     &waits.status_list})
    *wait = kPatient;
  lorquin::set_relay_waits(waits);
  return true;
}();
static_assert(sizeof(lorquin::RelayWaits) == 13 * sizeof(std::chrono::milliseconds), "a new wait: make it patient above");

}  // namespace
