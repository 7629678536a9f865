#include "cli/src/terminal_safe.hpp"

#include <gtest/gtest.h>

namespace lorquin {
namespace {

TEST(TerminalSafe, ControlCharactersAreReplaced) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text, °C and ✓", "plain text, °C and ✓"},
      {"a\x1b[2Jb", "a" + r + "[2Jb"},
      {std::string("nul\0end", 7), "nul" + r + "end"},
      {"tab\there\nline\r", "tab" + r + "here" + r + "line" + r},
      {"\x1f \x20 \x7e \x7f", r + " \x20 \x7e " + r},
      {"c1 \u0080 \u009b \u009f", "c1 " + r + " " + r + " " + r},
      {"after c1 \u00a0 \u00c2", "after c1 \u00a0 \u00c2"},  // no-break space and Â are printable
      {"bad \xff\xc2 bytes", "bad " + r + r + " bytes"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lorquin
