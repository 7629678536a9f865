#include "cli/src/main.hpp"

#include <gtest/gtest.h>

namespace lorquin {
namespace {

TEST(OptionRules, ValueOptionTakesNextWordOfFirstOccurrence) {
  Args args{"join", "--name", "-box", "--name", "second"};
  EXPECT_EQ(option_value(args, "--name"), "-box");
  EXPECT_EQ(option_value(Args{"join", "--name"}, "--name"), std::nullopt);
  EXPECT_EQ(option_value(args, "--url"), std::nullopt);
  EXPECT_TRUE(has_flag(Args{"status", "--json"}, "--json"));
  EXPECT_FALSE(has_flag(Args{"status", "--json=1"}, "--json"));
}

TEST(OptionRules, PositionalArgs) {
  struct Case {
    Args in, want;
  };
  const Case cases[] = {
      {{"join", "--name", "box", "ABCD"}, {"join", "ABCD"}},
      {{"role", "--url"}, {"role"}},
      {{"x", "", "-q", "y"}, {"x", "", "y"}},
      {{"logs", "-n", "5", "-f", "extra"}, {"logs", "extra"}},
      {{"join", "--port", "hidden", "code"}, {"join", "code"}},
  };
  for (const auto& c : cases) EXPECT_EQ(positional_args(c.in), c.want);
}

TEST(FormatAge, UnitBoundaries) {
  struct Case {
    double secs;
    const char* want;
  };
  const Case cases[] = {
      // clang-format off
      {89, "89 s"},      {90, "2 min"},     {5400, "1.5 h"}, {172800, "2.0 days"},
      {-5, "-5 s"},      {59.4, "59 s"},    {59.5, "60 s"},    {0, "0 s"},      {5399, "90 min"},
      {172799, "48.0 h"}, {1e7, "115.7 days"},
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(format_age(c.secs), c.want) << c.secs;
}

}  // namespace
}  // namespace lorquin
