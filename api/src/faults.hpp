#pragma once
// The agent's faults table, read for the faults command and the status
// summary.
#include <expected>

#include <nlohmann/json.hpp>

#include "api/src/util.hpp"

namespace lorquin {

// {"faults": [row, ...], "counts": {severity: n, ...}, "now": seconds}
using FaultsReport = nlohmann::ordered_json;

// More rows than this are not read when cleared faults are asked for too.
inline constexpr int kMaxFaultRows = 500;

// The open faults ("active" or "acked"), newest first, or with the query
// "all=1" the 500 most recent faults with cleared ones last; each row keyed by
// column name, its "evidence" parsed when it holds JSON text. "counts" holds
// the active faults per severity, leaving out those muted until after now. A
// database without a faults table gives the empty report; a database that
// cannot be read (locked, damaged, not a database) is an error.
[[nodiscard]] std::expected<FaultsReport, DbError> read_faults(const MetricsDb& db,
                                                               const QueryMap& query);

}  // namespace lorquin
