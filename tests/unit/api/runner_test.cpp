// The command line's runners: run_with_time_limit, systemctl_user, spawn_detached.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/src/util.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class TimeLimit : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string script(const std::string& name, const std::string& body,
                     fs::perms perms = fs::perms::owner_all) {
    return write_script(tmp.path() / name, body, perms);
  }
};

TEST_F(TimeLimit, CodeAndTrimmedText) {
  struct Case {
    std::string body;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"printf '  active\\n\\n'; echo noise >&2", 0, "active"},
      {"echo '  Failed to connect to bus  ' >&2; exit 1", 1, "Failed to connect to bus"},
      {"printf ' \\n'; echo fallback >&2; exit 3", 3, "fallback"},
      {"printf 'bad\\377'; echo from-stderr >&2", 0, "from-stderr"},  // unusable stdout
      {"kill -9 $$", -1, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto [code, text] = run_with_time_limit(script("case" + std::to_string(n++), c.body), {}, 5s);
    EXPECT_EQ(code, c.code) << c.body;
    EXPECT_EQ(text, c.text) << c.body;
  }
}

TEST_F(TimeLimit, StartFailuresCarryTheOsError) {
  ScopedEnv path("PATH", (tmp.path().string() + ":/usr/bin:/bin"));
  EXPECT_EQ(run_with_time_limit("no-such-program-anywhere", {}, 1s),
            std::pair(1, std::string("No such file or directory (os error 2)")));
  const auto noexec = script("noexec", "echo ran", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run_with_time_limit(noexec, {}, 1s),
            std::pair(1, std::string("Permission denied (os error 13)")));
}

TEST_F(TimeLimit, DeadlineGivesTimedOutAndKillsTheGroup) {
  const auto pidfile = tmp.path() / "grandchild.pid";
  const auto prog = script("hang", "sleep 30 & echo $! > " + pidfile.string() + "; wait");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_with_time_limit(prog, {}, 300ms), std::pair(1, prog + ": timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const pid_t grandchild = std::stoi(slurp(pidfile));
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i, std::this_thread::sleep_for(10ms)) {
    const std::string stat = slurp("/proc/" + std::to_string(grandchild) + "/stat");
    ended = ::kill(grandchild, 0) != 0 || stat.find(") Z") != std::string::npos;
  }
  EXPECT_TRUE(ended);
}

TEST_F(TimeLimit, SystemctlUserPassesUserFlagFirst) {
  write_script(tmp.path() / "systemctl", "echo \"$@\"");
  ScopedEnv path("PATH", (tmp.path().string() + ":/usr/bin:/bin"));
  EXPECT_EQ(systemctl_user({"is-active", "lorquin-agent.service"}),
            std::pair(0, std::string("--user is-active lorquin-agent.service")));
}

TEST_F(TimeLimit, SpawnDetachedRunsWithoutWaitingAndReapsTheChild) {
  ScopedEnv path("PATH", (tmp.path().string() + ":/usr/bin:/bin"));
  spawn_detached("no-such-program-anywhere", {"x"});  // nothing to see, nothing thrown

  const auto pidfile = tmp.path() / "child.pid";
  write_script(tmp.path() / "opener", "echo $$ > " + pidfile.string() + ".part; mv " + pidfile.string() +
                                          ".part " + pidfile.string() + "; sleep 0.3");
  const auto start = std::chrono::steady_clock::now();
  spawn_detached("opener", {"https://example.invalid/"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  for (int i = 0; i < 300 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pidfile));
  const std::string proc = "/proc/" + std::to_string(std::stoi(slurp(pidfile)));
  // Once it has ended the reaper thread collects it: no zombie stays behind.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i, std::this_thread::sleep_for(10ms)) gone = !fs::exists(proc);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace lorquin
