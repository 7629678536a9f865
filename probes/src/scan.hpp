#pragma once
// Shared state of the local-network scan: one JSON object behind a mutex,
// kept by the relay actions' context and read or written by several threads.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace lorquin {

struct ScanState {
  std::mutex mutex;  // taken for every read or write of `value`
  nlohmann::ordered_json value;
};

// A fresh state holding {"running": false}.
[[nodiscard]] std::shared_ptr<ScanState> new_scan_state();

}  // namespace lorquin
