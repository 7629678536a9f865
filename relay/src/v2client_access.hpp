#pragma once
// The two seams of a TenantClient that only tests and benchmarks use: a
// driver of the state files stores keys under epochs the log never opened,
// and a benchmark puts a record back to a verified log it held before. The
// program itself changes a record only through the record's own operations.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "relay/src/v2client.hpp"

namespace lorquin {

struct TenantClientAccess {
  static void put_epoch_key(const TenantClient& c, std::uint64_t epoch, const TenantKey& key) {
    std::lock_guard lock(c.mutex_);
    c.epochs_.insert_or_assign(epoch, key);
  }
  // `state` must be what `entries` verify to.
  static void restore_log(const TenantClient& c, std::vector<LogEntry> entries, MembershipLog state) {
    std::lock_guard lock(c.mutex_);
    c.take_log_locked(std::move(entries), std::move(state));
  }
};

}  // namespace lorquin
