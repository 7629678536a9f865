#include "cli/src/main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/support/test_support.hpp"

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

// What ends the process through std::terminate while a command runs (an
// exception leaving another thread; no command of a sound build has one)
// is said in one line and gives status 1 through the program's own entry,
// which installs the handler itself: here the entry shows two journal
// readers that wait (logs -f), and a thread throws meanwhile. The readers
// are ended first, as the programs shown always are.
TEST(Entry, ATerminateWhileACommandRunsIsSaidAndGivesStatusOne) {
  namespace fs = std::filesystem;
  testing_support::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directory(bin);
  const std::string pids = (tmp.path() / "pids").string();
  const std::string err = (tmp.path() / "err").string();
  {
    std::ofstream reader(bin / "journalctl");
    reader << "#!/bin/sh\necho $$ >> '" << pids << "'\nexec /bin/sleep 600\n";
  }
  fs::permissions(bin / "journalctl", fs::perms::owner_all);
  const auto started = [&] {
    std::vector<pid_t> found;
    std::istringstream text(testing_support::slurp(pids));
    for (pid_t pid = 0; text >> pid;) found.push_back(pid);
    return found;
  };
  // As the program's main runs it, in the child the death test makes.
  const auto run_entry = [&] {
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    ::dup2(::open("/dev/null", O_WRONLY), 1);
    ::setenv("PATH", bin.c_str(), 1);
    std::thread([started] {
      while (started().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      throw std::runtime_error("from a thread");
    }).detach();
    std::string words[] = {"lorquin", "logs", "-f"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    std::_Exit(10 + run_cli_main(3, argv));
  };
  EXPECT_EXIT(run_entry(),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(testing_support::slurp(err), "lorquin: stopped by an internal error: from a thread\n");
  const std::vector<pid_t> readers = started();
  EXPECT_EQ(readers.size(), 2u);
  for (const pid_t pid : readers) {
    // Killed before the process ended; gone, or a zombie that init reaps.
    const auto ended = [&] {
      const auto stat = testing_support::slurp("/proc/" + std::to_string(pid) + "/stat");
      return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
    };
    const bool gone = testing_support::eventually(ended);
    EXPECT_TRUE(gone) << pid;
    if (!gone) ::kill(pid, SIGKILL);  // still the reader: a running process keeps its id
  }
}

}  // namespace
}  // namespace lorquin
