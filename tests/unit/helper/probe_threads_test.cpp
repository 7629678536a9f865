// The hooks that start the drive-health and routing threads: one run of a
// side at a time, whatever the cycle asks.
#include "helper/src/probe_threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "probes/src/util.hpp"
#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

// A probe body that counts its runs and works until the test lets it go;
// told to, a run fails instead.
class HeldProbe {
 public:
  ProbeBody body() {
    return [this](RunFiles&, ChildList*, RunWatch* watch) {
      std::unique_lock lock(mutex_);
      if (!tool_.empty()) watch->begin(tool_, tool_limit_);
      ++starts_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ >= starts_; });
      if (!tool_.empty()) watch->end();
      if (fail_) throw std::runtime_error("probe failed");
      return true;
    };
  }
  // Each run is a run of `tool` under `limit` until it is let go, as a
  // tool's run that the kill at its deadline cannot end.
  void run_tool(std::string tool, std::chrono::nanoseconds limit) {
    tool_ = std::move(tool);
    tool_limit_ = limit;
  }
  int starts() {
    const std::lock_guard lock(mutex_);
    return starts_;
  }
  bool wait_starts(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing_support::kPatience, [&] { return starts_ >= count; });
  }
  void release(bool fail = false) {
    const std::lock_guard lock(mutex_);
    ++released_;
    fail_ = fail;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0, released_ = 0;
  bool fail_ = false;
  std::string tool_;
  std::chrono::nanoseconds tool_limit_{};
};

struct Side {
  const char* name;
  std::function<bool()> SideSteps::*start;
  std::function<bool()> SideSteps::*failed;
};

// Each side: while its run still works, the hook starts nothing and says so
// (the cycle keeps the step due); once the run has ended, whether it ended
// well or failed, the next call starts the next run.
TEST(ProbeThreads, ASideStartsNoRunWhileItsPreviousRunStillWorks) {
  const Side sides[] = {
      {"drive health", &SideSteps::start_smart_thread, &SideSteps::smart_failed},
      {"routing", &SideSteps::start_routing_thread, &SideSteps::routing_failed},
  };
  for (const Side& side : sides) {
    HeldProbe held, other;
    SideSteps steps;
    const bool smart = side.start == &SideSteps::start_smart_thread;
    plug_probe_threads(steps, steps.work, {smart ? held.body() : other.body(), smart ? other.body() : held.body()});
    const auto start = [&] { return (steps.*side.start)(); };

    ASSERT_TRUE(start()) << side.name;
    ASSERT_TRUE(held.wait_starts(1)) << side.name;
    EXPECT_FALSE(start()) << side.name;
    EXPECT_FALSE(start()) << side.name;
    EXPECT_EQ(held.starts(), 1) << side.name;

    // Its run fails: the failure is marked, and the next run may start.
    held.release(/*fail=*/true);
    EXPECT_TRUE(testing_support::eventually(start)) << side.name;
    EXPECT_TRUE((steps.*side.failed)()) << side.name;
    ASSERT_TRUE(held.wait_starts(2)) << side.name;
    EXPECT_FALSE(start()) << side.name;
    EXPECT_EQ(held.starts(), 2) << side.name;
    EXPECT_EQ(other.starts(), 0) << side.name;

    held.release();
    EXPECT_TRUE(steps.work->stop(testing_support::kPatience)) << side.name;
    EXPECT_FALSE((steps.*side.failed)()) << side.name;
  }
}

// A side whose tool goes on past its deadline (a tool stuck in the kernel,
// which the kill at its deadline cannot end) starts no second run, and says
// so: its file takes its not-started form with the reason, and standard
// error has it once, however many rounds watch it; once the run is over,
// that is said once too. Both sides at once, each in its own file.
TEST(ProbeThreads, ASideWhoseToolRunsOnPastItsDeadlineSaysSoOnce) {
  testing_support::FixtureTree run;
  const testing_support::ScopedEnv env{"LORQUIN_RUN_DIR", run.root().c_str()};
  HeldProbe smart, routing;
  smart.run_tool("/usr/sbin/smartctl", std::chrono::seconds(1));
  routing.run_tool("vtysh", std::chrono::seconds(1));
  SideSteps steps;
  plug_probe_threads(steps, steps.work, {smart.body(), routing.body()});
  const testing_support::StderrToFile err;
  ASSERT_TRUE(steps.start_smart_thread());
  ASSERT_TRUE(steps.start_routing_thread());
  ASSERT_TRUE(smart.wait_starts(1));
  ASSERT_TRUE(routing.wait_starts(1));

  struct Side {
    const char* file;
    const char* error;
    nlohmann::ordered_json (*unstarted)(double, std::string_view);
  };
  const Side sides[] = {
      {"smart.json", "drive-health thread: smartctl runs on past its deadline of 1 s", smart_unstarted},
      {"routing.json", "routing thread: vtysh runs on past its deadline of 1 s", routing_unstarted},
  };
  const std::string said =
      "drive-health thread: smartctl runs on past its deadline of 1 s\n"
      "routing thread: vtysh runs on past its deadline of 1 s\n";
  // Within its deadline and the grace after it, nothing is said.
  steps.watch_side_runs();
  EXPECT_FALSE(std::filesystem::exists(run.path("smart.json")));
  EXPECT_FALSE(std::filesystem::exists(run.path("routing.json")));
  // (No ASSERT from here on: the held runs must be let go.)
  EXPECT_TRUE(testing_support::eventually([&] {
    steps.watch_side_runs();
    return err.text() == said;
  })) << err.text();
  for (const Side& side : sides) {
    const auto file = nlohmann::ordered_json::parse(testing_support::slurp(run.path(side.file)));
    auto want = side.unstarted(0, side.error);
    want["ts"] = file["ts"];
    EXPECT_EQ(file, want) << side.file;
  }
  // Later rounds: no second run, and nothing said again.
  for (int round = 0; round < 3; ++round) {
    steps.watch_side_runs();
    EXPECT_FALSE(steps.start_smart_thread());
    EXPECT_FALSE(steps.start_routing_thread());
  }
  EXPECT_EQ(err.text(), said);
  EXPECT_EQ(smart.starts(), 1);
  EXPECT_EQ(routing.starts(), 1);

  // The stuck runs end at last: said once each, and the sides run again.
  smart.release();
  routing.release();
  EXPECT_TRUE(testing_support::eventually([&] { return steps.start_smart_thread(); }));
  EXPECT_TRUE(testing_support::eventually([&] { return steps.start_routing_thread(); }));
  steps.watch_side_runs();
  steps.watch_side_runs();
  EXPECT_EQ(err.text(), said + "drive-health thread: smartctl has ended\nrouting thread: vtysh has ended\n");
  smart.release();
  routing.release();
  EXPECT_TRUE(steps.work->stop(testing_support::kPatience));
}

}  // namespace
}  // namespace lorquin
