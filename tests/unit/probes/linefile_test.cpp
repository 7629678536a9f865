/*
 * Checks for_each_file_line, which passes each line of a file to a callback and returns whether
 * the file could be read. Line ends are dropped, along with a carriage return before them. Lines
 * over the limit are skipped whole, and a last line without a newline still counts.
 */
#include "probes/src/linefile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/probes/fixture_tree.hpp"

namespace lorquin {
namespace {

using Tree = testing_support::FixtureTree;

// Copies each line into a string, and fails the calling test when the file cannot be read.
std::vector<std::string> lines_of(const std::string& path, std::size_t max_line) {
  std::vector<std::string> got;
  EXPECT_TRUE(for_each_file_line(path, max_line, [&](std::string_view line) { got.emplace_back(line); }));
  return got;
}

TEST(ForEachFileLine, SmallFiles) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  // With a limit of 10, "exactly 10" (10 bytes) is kept and "12345678901" (11 bytes) is skipped,
  // so the limit is inclusive; an empty file gives no lines at all.
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\n\n", {"one", "two", ""}},
      {"\n\nlast", {"", "", "last"}},
      {"short\nthis one is too long\nok\n", {"short", "ok"}},
      {"this one is too long", {}},
      {"exactly 10\n12345678901\n", {"exactly 10"}},
  };
  Tree tree;
  for (const auto& c : cases) {
    const std::string path = tree.file("t", c.text);
    EXPECT_EQ(lines_of(path, 10), c.want) << c.text;
  }
  EXPECT_FALSE(for_each_file_line(tree.path("missing"), 10, [](std::string_view) {}));
}

// Lines of every length around the limit, spread over many reads, so that
// lines and over-long lines cross the boundaries of the reads.
TEST(ForEachFileLine, LinesAcrossManyReads) {
  constexpr std::size_t kMax = 300;
  std::string text;
  std::vector<std::string> want;
  for (std::size_t i = 0; text.size() < 5 * kLineFileChunk; ++i) {
    // Lengths run from 0 to 639 in a scattered order: i = 1 gives 239, which is kept, and i = 2
    // gives 478, which is skipped; the digit at the end tells neighbouring lines apart.
    const std::size_t len = (i * 7919) % (2 * kMax + 40);
    std::string line(len, static_cast<char>('a' + i % 26));
    if (len > 0) line.back() = static_cast<char>('0' + i % 10);
    text += line + "\n";
    if (len <= kMax) want.push_back(line);
  }
  text += std::string(kLineFileChunk + 5, 'x');  // a too-long last line without "\n"
  Tree tree;
  EXPECT_EQ(lines_of(tree.file("big", text), kMax), want);
}

}  // namespace
}  // namespace lorquin
