/*
 * Builds a membership log of `count` entries for the log benchmarks: a genesis entry, then entries
 * cycling through a fixed pattern of eight kinds of change. Each entry is made by new_log_entry
 * from the running MembershipLog, signed by the owner's signing key. Each entry is then passed to
 * check_log_entry against that state before it is appended. A refused entry ends the program, so a
 * returned log holds only entries that were accepted when made.
 */
#pragma once
// A membership log of the kinds a real account writes, every entry signed
// once by the owner and checked as it is made: the input of the log
// benchmarks.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay/src/crypto.hpp"
#include "relay/src/v2.hpp"
#include "relay/src/v2keys.hpp"

namespace lorquin::bench {

// Entry i is stamped kLogT0 + i, so stamps rise by one second per entry.
inline constexpr std::int64_t kLogT0 = 1700000000;

struct BenchLog {
  DeviceKeys owner = new_member_keys();
  DeviceKeys recovery = new_member_keys();
  std::vector<LogEntry> entries;
  MembershipLog state;  // after the last entry
};

inline BenchLog build_bench_log(std::size_t count) {
  using Json = nlohmann::ordered_json;
  BenchLog out;
  const DeviceKeys& owner = out.owner;
  const DeviceKeys& recovery = out.recovery;
  TenantKey key;
  fill_random(key.mut());
  MembershipLog& state = out.state;
  auto push = [&](LogEntry e) {
    if (auto r = check_log_entry(state, e, false, 0); !r) {
      std::fprintf(stderr, "setup refused entry %zu: %s\n", out.entries.size(), r.error().c_str());
      std::exit(1);
    }
    out.entries.push_back(std::move(e));
  };
  push(make_genesis("0123456789abcdef", owner, recovery, key, "Bench", kLogT0));
  std::vector<std::string> added;
  // (i - 1) % 8 picks the kind: i = 1 adds a device, 2 grants it, 3 issues ticket t3, 4 revokes
  // t3, 5 adds, 6 rotates, 7 removes, 8 renames.
  for (std::size_t i = 1; i < count; ++i) {
    const std::int64_t ts = kLogT0 + static_cast<std::int64_t>(i);
    Json body;
    std::string kind;
    switch ((i - 1) % 8) {
      case 0:
      case 4: {
        const DeviceKeys d = new_member_keys();
        kind = "add_device";
        // Operator when i is a multiple of 3, viewer otherwise.
        body = Json{{"device", d.device_id()}, {"ed", base64url_encode(d.ed_public())}, {"x", base64url_encode(d.x_public)}, {"role", i % 3 ? "viewer" : "operator"}};
        added.push_back(d.device_id());
        break;
      }
      case 1:
        kind = "grant";
        // Grants the device added most recently, which the entry just before added.
        body = Json{{"device", added.back()}, {"role", "operator"}, {"site", "home"}};
        break;
      case 2:
        kind = "ticket";
        body = Json{{"id", fmt::format("t{}", i)}, {"role", "viewer"}, {"expires", ts + 600}, {"tpub", base64url_encode(recovery.ed_public())}, {"uses", 3}};
        break;
      case 3:
        kind = "revoke_ticket";
        body = Json{{"id", fmt::format("t{}", i - 1)}};
        break;
      case 5:
        kind = "rotate";
        // The next epoch, committed with the same tenant key each time.
        body = Json{{"epoch", state.epoch + 1}, {"commit", epoch_commit_hash(state.tenant, state.epoch + 1, key.view())}};
        break;
      case 6:
        kind = "remove_device";
        body = Json{{"device", added.front()}, {"epoch", state.epoch + 1}, {"commit", std::string(64, 'c')}};
        // Each cycle adds two devices and removes one, so `added` is never empty at a grant or
        // removal.
        added.erase(added.begin());
        break;
      default:
        kind = i % 16 == 7 ? "settings" : "rename_tenant";
        body = kind == "settings" ? Json{{"hash", fmt::format("{:064}", i)}} : Json{{"name", fmt::format("Bench {}", i)}};
    }
    push(new_log_entry(state, kind, body, owner.device_id(), owner.signing, ts));
  }
  return out;
}

}  // namespace lorquin::bench
