#include "probes/src/ending.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace std::chrono_literals;

sigset_t mask_now() {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return now;
}

bool holds_all_ending(const sigset_t& mask) {
  for (const int signal : kEndingSignals)
    if (sigismember(&mask, signal) != 1) return false;
  return true;
}

// A step holds the ending signals on its thread while it lives and gives
// back only those it took: one the thread held before stays held.
TEST(UnbrokenStep, HoldsTheEndingSignalsWhileItLivesAndGivesBackOnlyItsOwn) {
  std::thread([] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const sigset_t ending = ending_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    {
      const UnbrokenStep step("test");
      EXPECT_TRUE(holds_all_ending(mask_now()));
    }
    const sigset_t after = mask_now();
    EXPECT_EQ(sigismember(&after, SIGTERM), 1);
    for (const int signal : {SIGINT, SIGHUP, SIGQUIT}) EXPECT_EQ(sigismember(&after, signal), 0) << signal;
  }).join();
}

// The end of the process waits for the steps under way, on whatever thread,
// and only a bounded while: a step that does not end keeps no wait for ever;
// once the last step ends (a moved one counts once), the wait ends.
TEST(UnbrokenStep, TheEndWaitsForStepsUnderWayABoundedWhile) {
  EXPECT_TRUE(wait_for_unbroken_steps(0ms));
  std::atomic<bool> made = false;
  std::atomic<bool> done = false;
  std::thread saver([&] {
    std::optional<UnbrokenStep> step(std::in_place, "test");
    // Moved on, as a flow hands its step to the job that saves.
    UnbrokenStep moved(std::move(*step));
    step.reset();
    made = true;
    while (!done) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(testing_support::eventually([&] { return made.load(); }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_unbroken_steps(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  done = true;
  EXPECT_TRUE(wait_for_unbroken_steps(testing_support::kPatience));
  saver.join();
  EXPECT_TRUE(wait_for_unbroken_steps(0ms));
}

// The seam sees each step begin, on its own thread, once it is counted.
std::atomic<int> seen_steps{0};
void count_step(std::string_view what) {
  if (what == "seen" && !wait_for_unbroken_steps(0ms) && holds_all_ending(mask_now())) ++seen_steps;
}

TEST(UnbrokenStep, TheSeamSeesEachStepBegin) {
  set_unbroken_step_hook(count_step);
  { const UnbrokenStep step("seen"); }
  { const UnbrokenStep step("other"); }
  set_unbroken_step_hook(nullptr);
  { const UnbrokenStep step("seen"); }
  EXPECT_EQ(seen_steps.load(), 1);
}

}  // namespace
}  // namespace lorquin
