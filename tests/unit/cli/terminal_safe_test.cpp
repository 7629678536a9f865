#include "cli/src/terminal_safe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probes/src/files.hpp"
#include "probes/src/json.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

TEST(TerminalSafe, ControlCharactersAreReplaced) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string in;
    std::string field;  // terminal_safe: one value on one line
    std::string lines;  // terminal_text: whole lines, breaks and tabs kept
  };
  const Case cases[] = {
      {"plain text, °C and ✓", "plain text, °C and ✓", "plain text, °C and ✓"},
      {"a\x1b[2Jb", "a" + r + "[2Jb", "a" + r + "[2Jb"},
      {"t\x1b]0;x\x07!", "t" + r + "]0;x" + r + "!", "t" + r + "]0;x" + r + "!"},
      {std::string("nul\0end", 7), "nul" + r + "end", "nul" + r + "end"},
      {"tab\there\nline\r", "tab" + r + "here" + r + "line" + r, "tab\there\nline" + r},
      {"\x1f \x20 \x7e \x7f", r + " \x20 \x7e " + r, r + " \x20 \x7e " + r},
      {"c1 \u0080 \u009b \u009f", "c1 " + r + " " + r + " " + r, "c1 " + r + " " + r + " " + r},
      {"after c1 \u00a0 \u00c2", "after c1 \u00a0 \u00c2", "after c1 \u00a0 \u00c2"},  // printable
      {"bad \xff\xc2 bytes \x9b", "bad " + r + r + " bytes " + r, "bad " + r + r + " bytes " + r},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_safe(c.in), c.field) << c.in;
    EXPECT_EQ(terminal_text(c.in), c.lines) << c.in;
  }
}

TEST(JsonTerminalSafe, LineSeparatorsAreEscaped) {
  const nlohmann::ordered_json value = {{"t", "a\u2028b\u2029c\u2027"}};
  const std::string text = json_terminal_safe(dump_json(value));
  EXPECT_EQ(text, "{\"t\":\"a\\u2028b\\u2029c\u2027\"}");
  EXPECT_EQ(nlohmann::ordered_json::parse(text), value);
}

// Points this process's standard output at a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& path) : saved_(::dup(1)) {
    std::fflush(stdout);
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(file.get(), 1);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_.get(), 1);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  UniqueFd saved_;
};

// Another program's output arrives in pieces: a character cut between two
// reads must not turn into replacement characters.
TEST(TerminalCopy, CutCharactersWaitForTheirRest) {
  const std::string r = "\uFFFD";
  struct Case {
    std::vector<std::string> pieces;
    std::string shown;
  };
  const Case cases[] = {
      {{"caf\xC3", "\xA9\n"}, "café\n"},
      {{"\xE2", "\x82", "\xAC"}, "€"},
      {{"\xF0\x9F", "\x98\x80!"}, "\U0001F600!"},
      {{"\xC2",
        "\x9B"
        "2J"},
       r + "2J"},                       // a C1 control, whole
      {{"\xE2\x82"}, r},                // cut for good at the end
      {{"a\xC3", "b"}, "a" + r + "b"},  // a lead byte without its continuation
      {{"\x1b[", "2J"}, r + "[2J"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir tmp;
    {
      const StdoutToFile redirect(tmp.path() / "out");
      TerminalCopy copy(TerminalCopy::Stream::out);
      for (const std::string& piece : c.pieces) copy.write(piece);
      copy.finish();
    }
    EXPECT_EQ(testing_support::slurp(tmp.path() / "out"), c.shown) << c.shown;
  }
}

}  // namespace
}  // namespace lorquin
