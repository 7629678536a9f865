#include "helper/src/reserve.hpp"
#include "tests/unit/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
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

}  // namespace
}  // namespace lorquin
