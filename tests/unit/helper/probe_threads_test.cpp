// The hooks that start the drive-health and routing threads: one run of a
// side at a time, whatever the cycle asks.
#include "helper/src/probe_threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "probes/src/result.hpp"
#include "probes/src/util.hpp"
#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

// A probe body that counts its runs and works until the test lets it go;
// told to, a run fails instead. A run that does not fail writes the file it
// was given (as a side's thread writes its file once its tool's run is
// over).
class HeldProbe {
 public:
  ProbeBody body() {
    return [this](RunFiles& files, ChildList*, RunWatch* watch) {
      std::unique_lock lock(mutex_);
      if (!tool_.empty()) watch->begin(tool_, tool_limit_);
      ++starts_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ >= starts_; });
      if (!tool_.empty()) watch->end();
      if (fail_) throw std::runtime_error("probe failed");
      if (!file_.empty()) files.write_json_text(file_, text_);
      return true;
    };
  }
  // Each run is a run of `tool` under `limit` until it is let go, as a
  // tool's run that the kill at its deadline cannot end.
  void run_tool(std::string tool, std::chrono::nanoseconds limit) {
    tool_ = std::move(tool);
    tool_limit_ = limit;
  }
  // Each run that does not fail writes `text` as `file`.
  void writes(std::string file, std::string text) {
    file_ = std::move(file);
    text_ = std::move(text);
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
  // Every run, now and later, goes on at once.
  void release_all() {
    const std::lock_guard lock(mutex_);
    released_ = std::numeric_limits<int>::max();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0, released_ = 0;
  bool fail_ = false;
  std::string tool_;
  std::chrono::nanoseconds tool_limit_{};
  std::string file_, text_;
};

// However a test ends (a failed ASSERT included), its held runs are let go
// and their threads waited for before the probes they run are dropped.
class LetGoAtEnd {
 public:
  LetGoAtEnd(SideSteps& steps, std::initializer_list<HeldProbe*> held) : steps_(steps), held_(held) {}
  LetGoAtEnd(const LetGoAtEnd&) = delete;
  LetGoAtEnd& operator=(const LetGoAtEnd&) = delete;
  ~LetGoAtEnd() {
    for (HeldProbe* one : held_) one->release_all();
    ignore_result(steps_.work->stop(testing_support::kPatience), "a test that got this far has failed already");
  }

 private:
  SideSteps& steps_;
  std::vector<HeldProbe*> held_;
};

// The lines of a text, in order of their bytes: what was said, whatever
// the order of two sides that nothing orders.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::ranges::sort(lines);
  return lines;
}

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
    plug_probe_threads(steps, steps.work,
                       {smart ? held.body() : other.body(), smart ? other.body() : held.body()});
    const LetGoAtEnd let_go(steps, {&held, &other});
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
// that is said once too. Both sides at once, each in its own file, in
// whichever order their runs began.
TEST(ProbeThreads, ASideWhoseToolRunsOnPastItsDeadlineSaysSoOnce) {
  testing_support::FixtureTree run;
  const testing_support::ScopedEnv env{"LORQUIN_RUN_DIR", run.root().c_str()};
  HeldProbe smart, routing;
  smart.run_tool("/usr/sbin/smartctl", std::chrono::seconds(1));
  routing.run_tool("vtysh", std::chrono::seconds(1));
  SideSteps steps;
  plug_probe_threads(steps, steps.work, {smart.body(), routing.body()});
  const LetGoAtEnd let_go(steps, {&smart, &routing});
  const testing_support::StderrToFile err;
  // Each deadline is set after this, a second on.
  const auto began = std::chrono::steady_clock::now();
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
  const std::vector<std::string> said = {"drive-health thread: smartctl runs on past its deadline of 1 s",
                                         "routing thread: vtysh runs on past its deadline of 1 s"};
  // Within its deadline and the grace after it, nothing is said (known only
  // when this round came soon enough).
  steps.watch_side_runs();
  if (std::chrono::steady_clock::now() < began + std::chrono::seconds(1) + kRunEndGrace) {
    EXPECT_FALSE(std::filesystem::exists(run.path("smart.json")));
    EXPECT_FALSE(std::filesystem::exists(run.path("routing.json")));
  }
  ASSERT_TRUE(testing_support::eventually([&] {
    steps.watch_side_runs();
    return sorted_lines(err.text()) == said;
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
  EXPECT_EQ(sorted_lines(err.text()), said);
  EXPECT_EQ(smart.starts(), 1);
  EXPECT_EQ(routing.starts(), 1);

  // The stuck runs end at last: said once each, and the sides run again.
  smart.release();
  routing.release();
  EXPECT_TRUE(testing_support::eventually([&] { return steps.start_smart_thread(); }));
  EXPECT_TRUE(testing_support::eventually([&] { return steps.start_routing_thread(); }));
  steps.watch_side_runs();
  steps.watch_side_runs();
  std::vector<std::string> all = said;
  all.insert(all.end(), {"drive-health thread: smartctl has ended", "routing thread: vtysh has ended"});
  std::ranges::sort(all);
  EXPECT_EQ(sorted_lines(err.text()), all);
}

struct WatchedSide {
  const char* name;  // as the thread is named
  const char* file;
  const char* tool;
  bool smart;
};
constexpr WatchedSide kWatchedSides[] = {
    {"drive-health", "smart.json", "smartctl", true},
    {"routing", "routing.json", "vtysh", false},
};

// A run found past its deadline ends, and its thread writes its file,
// before the hook that found it writes the not-started form: the file the
// run wrote stands, and nothing is said, since the run was over before
// anything could be. Each side.
TEST(ProbeThreads, ARunThatEndsAsItIsFoundPastItsDeadlineKeepsTheFileItWrote) {
  for (const WatchedSide& side : kWatchedSides) {
    testing_support::FixtureTree run;
    const testing_support::ScopedEnv env{"LORQUIN_RUN_DIR", run.root().c_str()};
    const std::string written = R"({"ts":1,"written":"by the run"})";
    HeldProbe held, other;
    held.run_tool(side.tool, std::chrono::milliseconds(1));
    held.writes(side.file, written);
    bool file_seen = false;
    int found = 0;
    ProbeBodies bodies{side.smart ? held.body() : other.body(), side.smart ? other.body() : held.body()};
    // The run ends, and its file is written, just after it was found running.
    const auto found_then_end = [&] {
      if (found++ != 0) return;
      held.release();
      file_seen = testing_support::eventually([&] { return testing_support::slurp(run.path(side.file)) == written; });
    };
    SideSteps steps;
    plug_probe_threads(steps, steps.work, std::move(bodies), found_then_end);
    const LetGoAtEnd let_go(steps, {&held, &other});
    const testing_support::StderrToFile err;
    ASSERT_TRUE(side.smart ? steps.start_smart_thread() : steps.start_routing_thread()) << side.name;
    ASSERT_TRUE(held.wait_starts(1)) << side.name;
    ASSERT_TRUE(testing_support::eventually([&] {
      steps.watch_side_runs();
      return found != 0;
    })) << side.name;
    EXPECT_TRUE(file_seen) << side.name;
    steps.watch_side_runs();
    steps.watch_side_runs();
    EXPECT_EQ(testing_support::slurp(run.path(side.file)), written) << side.name;
    EXPECT_EQ(err.text(), "") << side.name;
    EXPECT_EQ(found, 1) << side.name;
  }
}

// A side whose runs fail again and again (memory exhausted, say) says so
// once per cause, through its file, which keeps what it held; once a run
// writes the file again, that is said too, and a later failure is said
// anew. Each side.
TEST(ProbeThreads, ASideThatFailsEveryRunSaysSoOncePerCause) {
  for (const WatchedSide& side : kWatchedSides) {
    testing_support::FixtureTree run;
    const testing_support::ScopedEnv env{"LORQUIN_RUN_DIR", run.root().c_str()};
    HeldProbe held, other;
    held.writes(side.file, R"({"ts":1})");
    SideSteps steps;
    plug_probe_threads(steps, steps.work,
                       {side.smart ? held.body() : other.body(), side.smart ? other.body() : held.body()});
    const LetGoAtEnd let_go(steps, {&held, &other});
    const auto start = [&] { return side.smart ? steps.start_smart_thread() : steps.start_routing_thread(); };
    const auto failed = [&] { return side.smart ? steps.smart_failed() : steps.routing_failed(); };
    const testing_support::StderrToFile err;
    const std::string cause = fmt::format("{}: not written: {} thread: probe failed\n", side.file, side.name);
    // Three failed runs: said once.
    for (int round = 1; round <= 3; ++round) {
      ASSERT_TRUE(testing_support::eventually(start)) << side.name;
      ASSERT_TRUE(held.wait_starts(round)) << side.name;
      held.release(/*fail=*/true);
      ASSERT_TRUE(testing_support::eventually([&] { return failed(); })) << side.name;
    }
    EXPECT_EQ(err.text(), cause) << side.name;
    EXPECT_FALSE(std::filesystem::exists(run.path(side.file))) << side.name;
    // A run that writes the file: said too.
    ASSERT_TRUE(testing_support::eventually(start)) << side.name;
    ASSERT_TRUE(held.wait_starts(4)) << side.name;
    held.release();
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(run.path(side.file)); }))
        << side.name;
    // A failure after it: said anew.
    ASSERT_TRUE(testing_support::eventually(start)) << side.name;
    ASSERT_TRUE(held.wait_starts(5)) << side.name;
    held.release(/*fail=*/true);
    ASSERT_TRUE(testing_support::eventually([&] { return failed(); })) << side.name;
    EXPECT_EQ(err.text(), cause + fmt::format("{}: written again\n", side.file) + cause) << side.name;
    EXPECT_EQ(other.starts(), 0) << side.name;
  }
}

}  // namespace
}  // namespace lorquin
