#include "probes/src/scan.hpp"

#include <gtest/gtest.h>

namespace lorquin {
namespace {

TEST(ScanState, FreshStateIsNotRunning) {
  auto state = new_scan_state();
  ASSERT_TRUE(state);
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->value.dump(), R"({"running":false})");
  EXPECT_NE(new_scan_state(), state);  // each call makes its own
}

}  // namespace
}  // namespace lorquin
