// The helper's files in the run directory, read only while fresh.
#include "api/src/rundir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "probes/src/clock.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;

// A file counts only when its numeric ts is no older than the allowed age in seconds. A file 30
// seconds old passes at 60 and fails at 20, and a ts in the future passes even at age 0.
TEST(RunFiles, FreshnessByTs) {
  TempDir tmp;
  ScopedEnv run("LORQUIN_RUN_DIR", tmp.path());
  const double now = unix_now();
  spit(tmp.path() / "procs.json", fmt::format(R"({{"ts": {}, "procs": []}})", now - 30));
  ASSERT_TRUE(read_run_json("procs.json", 60).has_value());
  EXPECT_EQ((*read_run_json("procs.json", 60))["procs"], nlohmann::ordered_json::array());
  EXPECT_FALSE(read_run_json("procs.json", 20).has_value());
  spit(tmp.path() / "future.json", fmt::format(R"({{"ts": {}}})", now + 1000));
  EXPECT_TRUE(read_run_json("future.json", 0).has_value());
  // Each of these is refused however large the allowed age: a non-object, a missing or non-numeric
  // ts, text that is not JSON, and JSON followed by trailing text.
  for (const char* text : {"[1, 2]", R"({"procs": []})", R"({"ts": "recent"})", "not json", "{\"ts\": 1} x"}) {
    spit(tmp.path() / "odd.json", text);
    EXPECT_FALSE(read_run_json("odd.json", 1e9).has_value()) << text;
  }
  EXPECT_FALSE(read_run_json("missing.json", 1e12).has_value());
}

}  // namespace
}  // namespace lorquin
