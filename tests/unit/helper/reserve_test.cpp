#include "helper/src/reserve.hpp"

#include "helper/src/nethogs.hpp"
#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorquin {
namespace {

// The sanitizer's operator new ends the process where the real one calls
// the new handler, and no address-space limit can be set under it: these
// cases run in the build without sanitizers (unit_helper_unsanitized).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRealOperatorNew = false;
#else
constexpr bool kRealOperatorNew = true;
#endif

// More than any machine can give, so malloc fails at once.
void* allocate_too_much() {
  volatile std::size_t size = std::numeric_limits<std::ptrdiff_t>::max() / 2;
  return ::operator new(size);
}

TEST(MemoryReserve, AFailedAllocationSpendsItAndThrowsAndRearmTakesItAgain) {
  struct Case {
    const char* name;
    bool real_allocation;  // else operator new's handler is called itself
  };
  for (const Case& c : {Case{"the handler", false}, Case{"operator new", true}}) {
    SCOPED_TRACE(c.name);
    if (c.real_allocation && !kRealOperatorNew) continue;
    const auto fail = [&] {
      if (c.real_allocation) ::operator delete(allocate_too_much());
      else spend_memory_reserve();
    };
    install_memory_reserve();
    EXPECT_TRUE(memory_reserve_held());
    EXPECT_THROW(fail(), std::bad_alloc);
    EXPECT_FALSE(memory_reserve_held());
    // Without the reserve it throws as before, and takes nothing.
    EXPECT_THROW(fail(), std::bad_alloc);
    EXPECT_FALSE(memory_reserve_held());
    rearm_memory_reserve();
    EXPECT_TRUE(memory_reserve_held());
    // Taken once, however often it is asked for.
    rearm_memory_reserve();
    EXPECT_THROW(fail(), std::bad_alloc);
    EXPECT_FALSE(memory_reserve_held());
    rearm_memory_reserve();
  }
  std::set_new_handler(nullptr);
}

// A tree whose destructor must allocate a list of its 200,000 members (3 MB)
// to tear them down.
nlohmann::ordered_json wide_tree() {
  nlohmann::ordered_json tree = nlohmann::ordered_json::array();
  for (int i = 0; i < 200'000; ++i) tree.push_back(nlohmann::ordered_json::array({i}));
  return tree;
}

// Under an address-space limit, allocates until memory runs out while a wide
// tree is alive, so that the tree is destroyed by the unwinding with no room
// left; exits 0 when the failure was caught.
[[noreturn]] void exhaust_with_a_tree_alive(bool reserve) {
  if (reserve) install_memory_reserve();
  // Held outside the failing scope: it stays full while the tree goes.
  std::vector<std::unique_ptr<char[]>> hog;
  hog.reserve(1u << 20);
  try {
    const nlohmann::ordered_json tree = wide_tree();
    const rlimit limit{testing_support::vm_size_bytes() + (16u << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    for (;;) hog.emplace_back(new char[1u << 16]);
  } catch (const std::bad_alloc&) {
    std::_Exit(0);
  }
}

TEST(MemoryReserve, ATreeDestroyedWhileTheFailureUnwindsHasTheReservesRoom) {
  if (!kRealOperatorNew) GTEST_SKIP() << "the sanitizer's operator new never calls the handler";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exhaust_with_a_tree_alive(true), testing::ExitedWithCode(0), "");
  // The same without the reserve ends the process: the case does reach the
  // fault the reserve is for.
  EXPECT_EXIT(exhaust_with_a_tree_alive(false), testing::KilledBySignal(SIGABRT),
              "terminate called after throwing an instance of 'std::bad_alloc'");
}

// Threads failing at once share the one reserve: each failure throws, the
// reserve is given back once, and threads taking it again at once map it
// once (the others give their room back). A fault in the handover shows as
// room held twice (a reserve leaked) or a reserve said held that is no
// longer mapped, so the address space is compared with one reserve's,
// after many rounds of failing and re-arming on every thread at once. The
// failures are operator new's handler itself: what malloc maps when it
// fails (another arena) is not the reserve's.
TEST(MemoryReserve, ThreadsFailingAtOnceSpendItOnceAndTakeItOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  install_memory_reserve();
  std::barrier<> together(kThreads + 1);
  std::atomic<int> thrown{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      const auto one = [&] {
        try {
          spend_memory_reserve();
        } catch (const std::bad_alloc&) {
          thrown.fetch_add(1);
        }
        rearm_memory_reserve();
      };
      one();  // the first throw sets up what every later one uses
      together.arrive_and_wait();
      together.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) one();
      together.arrive_and_wait();
      together.arrive_and_wait();
    });
  }
  together.arrive_and_wait();
  rearm_memory_reserve();
  const std::size_t with_one = testing_support::vm_size_bytes();
  together.arrive_and_wait();
  together.arrive_and_wait();
  // Every thread has failed and re-armed for the last time.
  rearm_memory_reserve();
  // Within a fraction of one reserve: the allocator (a sanitizer's above
  // all) may map a page of its own meanwhile, for the exception thrown.
  const auto near = [](std::size_t got, std::size_t want) {
    return (got > want ? got - want : want - got) < kMemoryReserveBytes / 4;
  };
  EXPECT_TRUE(memory_reserve_held());
  EXPECT_PRED2(near, testing_support::vm_size_bytes(), with_one);
  EXPECT_THROW(spend_memory_reserve(), std::bad_alloc);
  EXPECT_FALSE(memory_reserve_held());
  EXPECT_PRED2(near, testing_support::vm_size_bytes(), with_one - kMemoryReserveBytes);
  rearm_memory_reserve();
  together.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(thrown.load(), kThreads * (kRounds + 1));
  std::set_new_handler(nullptr);
}

// In one round the first failure spends the reserve; a second failure in
// the same round, before the round's re-arm, finds none: it must still
// throw (not try again for ever, not end the process) and give back nothing
// more, on whichever thread it comes. The next round takes the reserve
// again.
[[noreturn]] void second_failure_in_one_round() {
  install_memory_reserve();
  std::vector<std::unique_ptr<char[]>> hog;
  hog.reserve(1u << 20);
  const auto one_more = [&] {
    try {
      hog.emplace_back(new char[1u << 16]);
    } catch (const std::bad_alloc&) {
      return true;
    }
    return false;
  };
  // The other thread is started while there is room; it fails when told.
  std::promise<void> told;
  auto other = std::async(std::launch::async, [&, go = told.get_future()]() mutable {
    go.wait();
    return one_more();
  });
  const rlimit limit{testing_support::vm_size_bytes() + (16u << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  // A handler that tries again for ever is ended here instead of hanging.
  alarm(60);
  while (!one_more()) {
  }
  if (memory_reserve_held()) std::_Exit(4);
  // The room the reserve gave back is used up as well: the second failure.
  while (!one_more()) {
  }
  const std::size_t spent = testing_support::vm_size_bytes();
  if (memory_reserve_held()) std::_Exit(5);
  if (!one_more() || memory_reserve_held() || testing_support::vm_size_bytes() != spent) std::_Exit(6);
  told.set_value();
  if (!other.get() || memory_reserve_held() || testing_support::vm_size_bytes() != spent) std::_Exit(7);
  hog.clear();
  rearm_memory_reserve();
  if (!memory_reserve_held()) std::_Exit(8);
  std::_Exit(0);
}

TEST(MemoryReserve, ASecondFailureInOneRoundStillThrowsAndTheNextRoundTakesItAgain) {
  if (!kRealOperatorNew) GTEST_SKIP() << "the sanitizer's operator new never calls the handler";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(second_failure_in_one_round(), testing::ExitedWithCode(0), "");
}

// The nethogs supervisor, alone (no round of the cycle takes the reserve
// again): a run that fails with memory exhausted spends the reserve, and
// the supervisor's next pass takes it again before it starts nethogs anew.
// The first `failing` nethogs print, once memory is limited, a block whose
// rows need more than the room left; the next one a table of its own, which
// is published.
[[noreturn]] void supervisor_passes_after_failed_runs(int failing) {
  // One malloc arena: the address space then grows with what is held.
  mallopt(M_ARENA_MAX, 1);
  install_memory_reserve();
  testing_support::FixtureTree dir;
  testing_support::FixtureTree sys;
  sys.dir("class/net");
  const std::string calls = dir.path("calls"), go = dir.path("go");
  const std::string tool = testing_support::write_script(
      dir.path("nethogs"),
      "echo run >> " + calls + "\nif [ $(wc -l < " + calls + ") -le " + std::to_string(failing) +
          " ]; then\n  while [ ! -e " + go +
          " ]; do sleep 0.01; done\n"
          "  awk 'BEGIN { for (i = 1; i <= 65536; i++) printf \"%060d/%d/0\\t1\\t2\\n\", i, i }'\n"
          "else\n  printf 'Refreshing:\\nb/2/0\\t1\\t2\\nRefreshing:\\n'\nfi\nexec sleep 600");
  auto state = std::make_shared<NethogsState>();
  std::thread supervisor(nethogs_supervisor, NethogsConfig{tool, 3, sys.root()}, state);
  const auto runs = [&] {
    const std::string text = testing_support::slurp(calls);
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto status = [&] {
    if (!testing_support::eventually([&] { return runs() == 1; })) return 3;
    const rlimit limit{testing_support::vm_size_bytes() + (4u << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    testing_support::spit(go, "");
    if (!testing_support::eventually([] { return !memory_reserve_held(); })) return 5;
    // The runs failed and the pass after them has started nethogs again,
    // which publishes.
    if (!testing_support::eventually([&] { return runs() == failing + 1; })) return 6;
    if (!memory_reserve_held()) return 7;
    const bool published = testing_support::eventually([&] {
      const std::lock_guard lock(state->mutex);
      return state->ready && state->procs && !state->procs->empty();
    });
    return published ? 0 : 8;
  }();
  stop_nethogs(*state);
  supervisor.join();
  std::_Exit(status);
}

TEST(MemoryReserve, TheNethogsSupervisorTakesItAgainAtItsNextPass) {
  if (!kRealOperatorNew) GTEST_SKIP() << "the sanitizer's operator new never calls the handler";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(supervisor_passes_after_failed_runs(1), testing::ExitedWithCode(0),
              "nethogs supervisor thread: std::bad_alloc");
}

// Runs that fail again and again for one cause say it once, and once more
// when a run publishes again (with nothing else on standard error).
TEST(MemoryReserve, TheNethogsSupervisorSaysARunsFailureOncePerCause) {
  if (!kRealOperatorNew) GTEST_SKIP() << "the sanitizer's operator new never calls the handler";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(supervisor_passes_after_failed_runs(3), testing::ExitedWithCode(0),
              "^nethogs supervisor thread: std::bad_alloc\n"
              "nethogs supervisor thread: publishes again\n$");
}

}  // namespace
}  // namespace lorquin
