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

#include "bench/v2log_builder.hpp"
#include "relay/src/crypto.hpp"
#include "relay/src/v2.hpp"
#include "relay/src/v2keys.hpp"

namespace {

using namespace lorquin;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 10000;
constexpr int kRounds = 5;

struct Check {
  PublicKey key;
  Bytes sig;
  std::string message;
};

// The log, and for each entry its signer's key, signature and signing text.
std::vector<LogEntry> build_log(std::vector<Check>& checks) {
  bench::BenchLog built = bench::build_bench_log(kEntries);
  for (const auto& e : built.entries)
    checks.push_back({built.owner.ed_public(), *base64url_decode(e.sig), entry_signing_text(e, built.state.tenant)});
  return std::move(built.entries);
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
