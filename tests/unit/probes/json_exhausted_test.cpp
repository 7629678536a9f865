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
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"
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
  auto read = parse_json_text(wide_text());
  if (!read) std::_Exit(4);
  ordered_json tree = std::move(*read);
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

// Takes every byte of the address space that is left.
void take_all_room(std::vector<std::unique_ptr<char[]>>& hog) {
  limit_to_now_and(16u << 20);
  try {
    for (;;) hog.emplace_back(new char[1u << 16]);
  } catch (const std::bad_alloc&) {
  }
}

// `count` copies of `item`, "{n}" in it replaced by the copy's number.
std::string repeated(std::string_view item, int count, std::string_view separator = ",") {
  std::string out;
  for (int n = 0; n < count; ++n) {
    if (n != 0) out += separator;
    std::string one(item);
    if (const auto at = one.find("{n}"); at != std::string::npos) one.replace(at, 3, std::to_string(n));
    out += one;
  }
  return out;
}

// What every reader of a tool's answer holds, made with room and dropped with
// none: a document, a drive's record with the values it copies, and the
// records of each routing client, with arrays and objects of 100,000 members
// where a tool could put them.
struct HeldCase {
  const char* name;
  std::string text;
  void (*read_and_drop)(std::string_view text, std::vector<std::unique_ptr<char[]>>& hog);
};

[[noreturn]] void drop_with_no_room(const HeldCase& c) {
  std::vector<std::unique_ptr<char[]>> hog;
  hog.reserve(1u << 20);
  c.read_and_drop(c.text, hog);
  std::_Exit(0);
}

std::vector<HeldCase> held_cases() {
  const std::string zeros = "[" + repeated("0", 100'000) + "]";
  return {
      {"document", "{\"a\":" + zeros + ",\"b\":{" + repeated("\"{n}\":[1]", 100'000) + "}}",
       [](std::string_view text, auto& hog) {
         const auto doc = parse_json_doc(text);
         if (!doc) std::_Exit(4);
         take_all_room(hog);
       }},
      {"smartctl", R"({"device":{"name":)" + zeros + R"(},"smartctl":{"messages":[)" + repeated(R"({"severity":"error","string":[1]})", 100'000) + R"(]},"x":1})",
       [](std::string_view text, auto& hog) {
         const auto record = parse_smart_json(text);
         if (!record) std::_Exit(4);
         take_all_room(hog);
       }},
      {"vtysh bgp", R"({"ipv4Unicast":{"peers":{)" + repeated(R"("{n}":{"remoteAs":[1]})", 100'000) + R"(,"x":{"remoteAs":)" + zeros + "}}}}",
       [](std::string_view text, auto& hog) {
         const auto records = parse_bgp_summary(text);
         take_all_room(hog);
       }},
      {"vtysh ospf", R"({"neighbors":{)" + repeated(R"("{n}":[{"ifaceName":[1]}])", 100'000) + "}}",
       [](std::string_view text, auto& hog) {
         const auto records = parse_ospf_neighbors(text);
         take_all_room(hog);
       }},
      {"birdc", repeated("p{n} BGP t up", 100'000, "\n"),
       [](std::string_view text, auto& hog) {
         const auto records = parse_bird_protocols(text);
         take_all_room(hog);
       }},
  };
}

TEST(JsonExhausted, WhatAToolsAnswerLeavesIsDroppedWithoutAllocating) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under the sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const HeldCase& c : held_cases()) EXPECT_EXIT(drop_with_no_room(c), testing::ExitedWithCode(0), "") << c.name;
}

TEST(JsonExhausted, ATreeIsEmptiedAndAReadingFailsWithoutAllocating) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under the sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(empty_with_no_room(false), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(empty_with_no_room(true), testing::KilledBySignal(SIGABRT),
              "terminate called after throwing an instance of 'std::bad_alloc'");
  EXPECT_EXIT(read_beyond_the_room(), testing::ExitedWithCode(0), "");
}

// Answers of 10 MB whose bulk no record takes (an array of five million
// zeros, an object of half a million members), read with 4 MB of room: what
// is skipped costs its reading and nothing more, and the records are whole.
struct SkippedCase {
  const char* name;
  std::string text;
  std::string (*read)(std::string_view text);
  std::string want;
};

std::vector<SkippedCase> skipped_cases() {
  const std::string zeros = "[" + repeated("0", 5'000'000) + "]";
  const std::string members = "{" + repeated(R"("m{n}":[1])", 500'000) + "}";
  const auto smart = [](std::string_view text) {
    const auto answer = parse_smart_json(text);
    if (!answer) return std::string("not read");
    std::string out;
    append_drive_health(out, answer->record);
    return out;
  };
  const std::string sda =
      R"({"device":"/dev/sda","model":null,"serial":null,"passed":true,"hours":null,"temp":41,"wear_pct":null,)"
      R"("spare_pct":null,"media_errors":null,"reallocated":null,"pending":null,"unsafe_shutdowns":null,)"
      R"("written_bytes":null,"messages":[],"warnings":[],"health":"good"})";
  return {
      {"smartctl array", R"({"device":{"name":"/dev/sda","filler":)" + zeros + R"(},"smart_status":{"passed":true},"temperature":{"current":41}})",
       smart, sda},
      {"smartctl object", R"({"device":{"name":"/dev/sda"},"x":)" + members + R"(,"smart_status":{"passed":true},"temperature":{"current":41}})",
       smart, sda},
      {"vtysh bgp", R"({"ipv4Unicast":{"ribCount":)" + zeros + R"(,"peers":{"p":{"remoteAs":1,"x":)" + members + "}}}}",
       [](std::string_view text) { return parse_bgp_summary(text); },
       R"({"proto":"BGP","peer":"p","family":"ipv4Unicast","asn":1,"state":null,"up":null,"prefixes":null})"},
      {"vtysh ospf", R"({"x":)" + zeros + R"(,"neighbors":{"n":[{"ifaceName":"eth0","y":)" + members + "}]}}",
       [](std::string_view text) { return parse_ospf_neighbors(text); },
       R"({"proto":"OSPF","peer":"n","state":null,"addr":null,"iface":"eth0"})"},
  };
}

[[noreturn]] void read_with_little_room(const SkippedCase& c) {
  limit_to_now_and(4u << 20);
  std::_Exit(c.read(c.text) == c.want ? 0 : 6);
}

TEST(JsonExhausted, WhatNoRecordTakesCostsOnlyItsReading) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under the sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const SkippedCase& c : skipped_cases())
    EXPECT_EXIT(read_with_little_room(c), testing::ExitedWithCode(0), "") << c.name;
}

}  // namespace
}  // namespace lorquin
