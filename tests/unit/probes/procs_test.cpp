#include "probes/src/procs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace lorquin {
namespace {

namespace fs = std::filesystem;

// A throw-away directory tree that stands in for /proc.
class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "lorquin-procs-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string file(const std::string& rel, std::string_view bytes) const {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  void dir(const std::string& rel) const { fs::create_directories(fs::path(root_) / rel); }

 private:
  std::string root_;
};

TEST(ReadTextFile, TrimsAndRefusesWhatIsNotText) {
  Tree t;
  struct Case {
    std::string_view bytes;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" \t value with  inner space \n\n", "value with  inner space"},
      {"", ""},
      {" \n\t ", ""},
      {"\xC2\xA0wide\xE3\x80\x80", "wide"},  // no-break space and ideographic space
      {"caf\xC3\xA9\n", "caf\xC3\xA9"},
      {"bad \xFF byte", std::nullopt},
      {"cut \xE2\x82", std::nullopt},        // sequence ends early
      {"\xC0\xAF", std::nullopt},            // overlong "/"
      {"\xED\xA0\x80", std::nullopt},        // surrogate
  };
  for (const auto& c : cases) {
    std::string path = t.file("f", c.bytes);
    EXPECT_EQ(read_text_file(path), c.want) << c.bytes;
    EXPECT_EQ(read_trimmed(path), c.want) << c.bytes;
  }
  EXPECT_EQ(read_text_file(t.root() + "/missing"), std::nullopt);
  EXPECT_EQ(read_text_file(t.root()), std::nullopt);  // a directory
}

TEST(SplitWords, RunsOfWhiteSpace) {
  using W = std::vector<std::string>;
  EXPECT_EQ(split_words("  a\tb \n c "), (W{"a", "b", "c"}));
  EXPECT_EQ(split_words(""), W{});
  EXPECT_EQ(split_words(" \t\n"), W{});
  EXPECT_EQ(split_words("one"), W{"one"});
  EXPECT_EQ(split_words("x\xE2\x80\x83y"), (W{"x", "y"}));  // em space
  // Bytes that are not UTF-8 are part of words, never separators.
  EXPECT_EQ(split_words("\xFF\xC2 z"), (W{"\xFF\xC2", "z"}));
  EXPECT_EQ(split_words("  0: 0100007F:0035 00000000:0000 0A"),
            (W{"0:", "0100007F:0035", "00000000:0000", "0A"}));
}

TEST(ListPids, NumericNamesOnly) {
  Tree t;
  for (const char* name : {"1", "42", "self", "12a", "-", "2147483647", "2147483648", "007"})
    t.dir(name);
  t.file("99", "a plain file still names a pid");
  auto pids = list_pids(t.root());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::int32_t>{1, 7, 42, 99, 2147483647}));
  EXPECT_EQ(proc_pids(t.root()), list_pids(t.root()));
  EXPECT_TRUE(list_pids(t.root() + "/missing").empty());
}

TEST(ListPids, RealProcHoldsThisProcess) {
  auto pids = proc_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}

}  // namespace
}  // namespace lorquin
