#pragma once
// The guarded fields of a TenantClient, for the code of the relay library
// that must change them together (the state files, the flows) and for
// benchmarks that rewind a record. Everything reached here is guarded by the
// record's mutex: hold it while touching the fields.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/src/v2client.hpp"

namespace lorquin {

struct TenantClientAccess {
  static std::mutex& mutex(const TenantClient& c) { return c.mutex_; }
  static std::vector<LogEntry>& log(const TenantClient& c) { return c.log_; }
  static std::vector<std::string>& log_json(const TenantClient& c) { return c.log_json_; }
  static MembershipLog& state(const TenantClient& c) { return c.state_; }
  static std::optional<std::string>& fork(const TenantClient& c) { return c.fork_; }
  static std::map<std::uint64_t, TenantKey>& epochs(const TenantClient& c) { return c.epochs_; }
  static bool& behind(const TenantClient& c) { return c.behind_; }
  static std::optional<std::string>& genesis(const TenantClient& c) { return c.genesis_; }
  static bool& stored_log_kept(const TenantClient& c) { return c.stored_log_kept_; }
  static bool& loaded(const TenantClient& c) { return c.loaded_; }
};

}  // namespace lorquin
