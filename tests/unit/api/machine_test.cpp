// The host name and the operating system's name as reports carry them.
#include "api/src/machine.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;

// Simulates a failing host-name call. The expected result is the "localhost" fallback.
int failing_source(char*, std::size_t) {
  errno = EPERM;
  return -1;
}
int full_source(char* buf, std::size_t size) {
  // The expectation shows the result is cut at 256 characters even though the buffer has no
  // terminator.
  std::memset(buf, 'h', size);  // no NUL at all
  return 0;
}
int bad_utf8_source(char* buf, std::size_t size) {
  // The byte that is not valid UTF-8 comes back as a replacement character, as the expected string
  // shows.
  std::snprintf(buf, size, "box\xff-1");
  return 0;
}

TEST(Machine, HostName) {
  EXPECT_EQ(host_name_from(&failing_source), "localhost");
  EXPECT_EQ(host_name_from(&full_source), std::string(256, 'h'));
  EXPECT_EQ(host_name_from(&bad_utf8_source), "box\xEF\xBF\xBD-1");
  EXPECT_FALSE(host_name().empty());
}

TEST(Machine, OsPrettyName) {
  TempDir tmp;
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  // Whenever the file gives no usable name, the expected result is "Linux " followed by the kernel
  // release.
  const std::string fallback = std::string("Linux ") + names.release;
  struct Case {
    std::string text, want;
  };
  // The first PRETTY_NAME wins. An indented key is not recognised. Spaces, CR and doubled quotes
  // are stripped. An empty value stays empty instead of falling back. A value that is not UTF-8
  // falls back.
  const Case cases[] = {
      {"NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nPRETTY_NAME=second\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {" PRETTY_NAME=\"indented\"\nNAME=x\n", fallback},
      {"NAME=only\nID=x\n", fallback},
      {"PRETTY_NAME=  \"\"quoted twice\"\"  \r\n", "quoted twice"},
      {"PRETTY_NAME=\n", ""},
      {"PRETTY_NAME=\"\xff\"\n", fallback},  // not UTF-8
  };
  const fs::path file = tmp.path() / "os-release";
  for (const auto& c : cases) {
    spit(file, c.text);
    EXPECT_EQ(os_pretty_name_from(file.string()), c.want) << c.text;
  }
  // A missing file also gives the fallback.
  EXPECT_EQ(os_pretty_name_from((tmp.path() / "missing").string()), fallback);
}

}  // namespace
}  // namespace lorquin
