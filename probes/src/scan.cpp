/*
 * Creates the scan's shared state, its JSON value set under the mutex to {"running": false}.
 */
#include "probes/src/scan.hpp"

namespace lorquin {

std::shared_ptr<ScanState> new_scan_state() {
  auto state = std::make_shared<ScanState>();
  std::lock_guard lock(state->mutex);
  state->value = nlohmann::ordered_json::object();
  state->value["running"] = false;
  return state;
}

}  // namespace lorquin
