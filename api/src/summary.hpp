#pragma once
// The status summary: the newest sample, four live-state sections, the three
// busiest applications and the open fault counts, condensed into one flat
// object for the status report and its human view.
#include <expected>

#include <nlohmann/json.hpp>

#include "api/src/util.hpp"

namespace lorquin {

// StatusSummary: "host", "os", "version", "ts", "age", "cpu", "load",
// "mem_used", "mem_total", "temp", "disk_pct", "net_rx_bps", "net_tx_bps",
// "battery", "plugged", "psi_mem", "drive_warnings", "top_apps", "uptime",
// "faults", in that order. Fails with the database error of the samples,
// live-state, live_procs or fault-count read.
[[nodiscard]] std::expected<nlohmann::ordered_json, DbError> read_summary(const MetricsDb& db);

}  // namespace lorquin
