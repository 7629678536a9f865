// A refresh that brings a device 10 entries forward on a 10,000-entry log
// (`apply_log_page`: reading the page, checking it against the verified log,
// saving both state files, synced, into a temporary directory), beside
// checking those 10 entries alone on a copy of the verified state. The
// refresh must cost the new entries, not the log: its check part stays near
// the bare checks, and what remains is the save, which writes the whole log
// file from the texts kept beside the entries. A full replay of the log is
// measured too, as what a refresh that re-verified everything would cost,
// and the copy of the verified state that the check works on (all or none).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/v2log_builder.hpp"
#include "probes/src/json.hpp"
#include "relay/src/v2client.hpp"
#include "relay/src/v2client_access.hpp"

namespace {

using namespace lorquin;
using Json = nlohmann::ordered_json;

constexpr std::size_t kHeld = 10000;
constexpr std::size_t kNew = 10;

struct Fixture {
  bench::BenchLog log = bench::build_bench_log(kHeld + kNew);
  std::vector<LogEntry> held{log.entries.begin(), log.entries.begin() + kHeld};
  std::vector<LogEntry> fresh{log.entries.begin() + kHeld, log.entries.end()};
  MembershipLog held_state = *verify_membership_log(held);
  std::filesystem::path dir;
  SharedTenantClient client;
  Json page;

  Fixture() {
    std::string templ = (std::filesystem::temp_directory_path() / "v2refresh-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::exit(1);
    dir = templ;
    auto built = build_tenant_client((dir / "relay2-identity.json").string(), "https://relay.test", log.state.tenant,
                                     log.owner, held, {});
    if (!built) std::exit(1);
    client = *built;
    page = Json::object();
    page["type"] = "log";
    page["entries"] = Json::array();
    for (const auto& e : fresh) page["entries"].push_back(entry_to_json(e));
    page["len"] = kHeld + kNew;
    page["head"] = log.state.head;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // Back to the 10,000 verified entries.
  void rewind() const {
    TenantClientAccess::restore_log(*client, held, held_state);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ApplyLogPage(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    f.rewind();
    st.ResumeTiming();
    auto applied = f.client->apply_log_page(f.page);
    if (!applied || f.client->log_len() != kHeld + kNew) st.SkipWithError("refresh failed");
  }
}

void BM_CheckRelayLogOnly(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    f.rewind();
    st.ResumeTiming();
    if (!check_relay_log(*f.client, f.fresh)) st.SkipWithError("check failed");
  }
}

void BM_SaveOnly(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st)
    if (!save_v2_state(*f.client)) st.SkipWithError("save failed");
}

void BM_VerifyNewEntriesOnly(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    MembershipLog copy = f.held_state;
    st.ResumeTiming();
    for (const auto& e : f.fresh)
      if (!check_log_entry(copy, e, false, 0)) st.SkipWithError("verify failed");
    st.PauseTiming();
    benchmark::DoNotOptimize(copy);
    {
      MembershipLog dropped = std::move(copy);
    }
    st.ResumeTiming();
  }
}

void BM_StateCopy(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st) {
    MembershipLog copy = f.held_state;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_FullReplay(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st)
    if (!verify_membership_log(f.log.entries)) st.SkipWithError("replay failed");
}

BENCHMARK(BM_ApplyLogPage)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_CheckRelayLogOnly)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SaveOnly)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_VerifyNewEntriesOnly)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_StateCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullReplay)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.iterations > 0) {
        const std::string name = run.benchmark_name();
        seconds[name.substr(0, name.find('/'))] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  const double bare = s["BM_VerifyNewEntriesOnly"];
  if (bare > 0) {
    std::printf("refresh of %zu new entries on a %zu-entry log / checking them alone: %.2f\n", kNew, kHeld,
                s["BM_ApplyLogPage"] / bare);
    std::printf("  its check part (check_relay_log) / checking them alone:          %.2f\n",
                s["BM_CheckRelayLogOnly"] / bare);
    std::printf("  of which the copy of the verified state it works on:             %.0f us\n", s["BM_StateCopy"] * 1e6);
    std::printf("  its save (both state files, synced):                             %.0f us\n", s["BM_SaveOnly"] * 1e6);
    std::printf("  a full replay of the log / the refresh:                          %.1f\n",
                s["BM_FullReplay"] / s["BM_ApplyLogPage"]);
  }
  benchmark::Shutdown();
  return 0;
}
