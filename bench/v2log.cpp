// Replays a 10,000-entry membership log and, in the same run, makes the same
// number of bare Ed25519 verifications (OpenSSL, one key object per check, the
// same keys, messages and signatures). Each entry carries one signature, so
// the ratio shows what the replay costs beyond the signatures themselves.
// Goal: 1.25 or less.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay/src/crypto.hpp"
#include "relay/src/v2.hpp"
#include "relay/src/v2keys.hpp"

namespace {

using namespace lorquin;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 10000;
constexpr int kRounds = 5;
constexpr std::int64_t kT0 = 1700000000;

struct Check {
  PublicKey key;
  Bytes sig;
  std::string message;
};

TenantKey random_key() {
  SecretKey k;
  fill_random(k.mut());
  return k;
}

// A log of the kinds a real account writes, each entry signed once.
std::vector<LogEntry> build_log(std::vector<Check>& checks) {
  const DeviceKeys owner = new_member_keys();
  const DeviceKeys recovery = new_member_keys();
  const TenantKey key = random_key();
  std::vector<LogEntry> log;
  MembershipLog state;
  auto push = [&](LogEntry e) {
    if (auto r = check_log_entry(state, e, false, 0); !r) {
      std::fprintf(stderr, "setup refused entry %zu: %s\n", log.size(), r.error().c_str());
      std::exit(1);
    }
    checks.push_back({owner.ed_public(), *base64url_decode(e.sig), ""});
    log.push_back(std::move(e));
  };
  push(make_genesis("0123456789abcdef", owner, recovery, key, "Bench", kT0));
  std::vector<std::string> added;
  for (std::size_t i = 1; i < kEntries; ++i) {
    const std::int64_t ts = kT0 + static_cast<std::int64_t>(i);
    Json body;
    std::string kind;
    switch ((i - 1) % 8) {
      case 0:
      case 4: {
        const DeviceKeys d = new_member_keys();
        kind = "add_device";
        body = Json{{"device", d.device_id()}, {"ed", base64url_encode(d.ed_public())}, {"x", base64url_encode(d.x_public)}, {"role", i % 3 ? "viewer" : "operator"}};
        added.push_back(d.device_id());
        break;
      }
      case 1:
        kind = "grant";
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
        body = Json{{"epoch", state.epoch + 1}, {"commit", epoch_commit_hash(state.tenant, state.epoch + 1, key.view())}};
        break;
      case 6:
        kind = "remove_device";
        body = Json{{"device", added.front()}, {"epoch", state.epoch + 1}, {"commit", std::string(64, 'c')}};
        added.erase(added.begin());
        break;
      default:
        kind = i % 16 == 7 ? "settings" : "rename_tenant";
        body = kind == "settings" ? Json{{"hash", fmt::format("{:064}", i)}} : Json{{"name", fmt::format("Bench {}", i)}};
    }
    push(new_log_entry(state, kind, body, owner.device_id(), owner.signing, ts));
  }
  for (std::size_t i = 0; i < log.size(); ++i) checks[i].message = entry_signing_text(log[i], state.tenant);
  return log;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_replay(const std::vector<LogEntry>& log) {
  const auto start = Clock::now();
  auto verified = verify_membership_log(log);
  const double s = seconds_since(start);
  if (!verified || verified->count != kEntries) {
    std::fprintf(stderr, "replay failed\n");
    std::exit(1);
  }
  return s;
}

double time_bare(const std::vector<Check>& checks) {
  const auto start = Clock::now();
  std::size_t good = 0;
  for (const auto& c : checks) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, c.key.data(), c.key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    good += pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), c.sig.data(), c.sig.size(),
                             reinterpret_cast<const unsigned char*>(c.message.data()), c.message.size()) == 1;
  }
  const double s = seconds_since(start);
  if (good != checks.size()) {
    std::fprintf(stderr, "bare verification failed\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main() {
  std::vector<Check> checks;
  const std::vector<LogEntry> log = build_log(checks);
  double replay = 1e9, bare = 1e9;
  // Interleaved rounds, best of each, so that both see the same machine state.
  for (int r = 0; r < kRounds; ++r) {
    replay = std::min(replay, time_replay(log));
    bare = std::min(bare, time_bare(checks));
  }
  std::printf("membership log replay, %zu entries: %.1f ms (%.1f us per entry)\n", kEntries, replay * 1e3,
              replay * 1e6 / kEntries);
  std::printf("bare Ed25519 verifications, %zu:     %.1f ms (%.1f us each)\n", checks.size(), bare * 1e3,
              bare * 1e6 / static_cast<double>(checks.size()));
  std::printf("ratio replay / bare: %.3f (goal 1.25 or less)\n", replay / bare);
  return 0;
}
