// The JSON reader with memory exhausted. Built without sanitizers as well
// (unit_helper_unsanitized): under them no address-space limit can be set
// and operator new ends the process instead of throwing.
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probes/src/json.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void limit_to_now_and(std::size_t room) {
  const rlimit limit{testing_support::vm_size_bytes() + room, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
}

// 200,000 members, each with one of its own: the tree's own destructor
// allocates a list of all of them (3 MB) to tear them down.
std::string wide_text() {
  std::string text = "[";
  for (int i = 0; i < 200'000; ++i) text += "[1],";
  text += "[1]]";
  return text;
}

// With every byte of the address space taken, the tree is emptied (or
// dropped, when `drop`) and the child exits 0.
[[noreturn]] void empty_with_no_room(bool drop) {
  std::vector<std::unique_ptr<char[]>> hog;
  hog.reserve(1u << 20);
  auto doc = parse_json_doc(wide_text());
  if (!doc) std::_Exit(4);
  ordered_json tree = std::move(const_cast<ordered_json&>(**doc));
  limit_to_now_and(16u << 20);
  try {
    for (;;) hog.emplace_back(new char[1u << 16]);
  } catch (const std::bad_alloc&) {
  }
  if (drop) {
    // The tree's own destructor, with no room: the fault dismantle_json is for.
    { const ordered_json gone = std::move(tree); }
  } else {
    dismantle_json(tree);
  }
  std::_Exit(0);
}

// A document whose tree is far larger than the room left: the reading fails
// part way, and its partial tree goes without ending the process.
[[noreturn]] void read_beyond_the_room() {
  const std::string text = wide_text();
  limit_to_now_and(4u << 20);
  try {
    (void)parse_json_doc(text);
  } catch (const std::bad_alloc&) {
    std::_Exit(0);
  }
  std::_Exit(5);
}

TEST(JsonExhausted, ATreeIsEmptiedAndAReadingFailsWithoutAllocating) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under the sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(empty_with_no_room(false), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(empty_with_no_room(true), testing::KilledBySignal(SIGABRT),
              "terminate called after throwing an instance of 'std::bad_alloc'");
  EXPECT_EXIT(read_beyond_the_room(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lorquin
