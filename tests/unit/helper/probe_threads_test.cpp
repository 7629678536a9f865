// The hooks that start the drive-health and routing threads: one run of a
// side at a time, whatever the cycle asks.
#include "helper/src/probe_threads.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

// A probe body that counts its runs and works until the test lets it go;
// told to, a run fails instead.
class HeldProbe {
 public:
  ProbeBody body() {
    return [this](RunFiles&, ChildList*) {
      std::unique_lock lock(mutex_);
      ++starts_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ >= starts_; });
      if (fail_) throw std::runtime_error("probe failed");
      return true;
    };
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

}  // namespace
}  // namespace lorquin
