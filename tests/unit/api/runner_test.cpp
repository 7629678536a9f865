// The command line's own starts of outside programs: systemctl_user and
// spawn_detached (the runner under them is tested in the probes).
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/src/util.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class Runners : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string script(const std::string& name, const std::string& body,
                     fs::perms perms = fs::perms::owner_all) {
    return write_script(tmp.path() / name, body, perms);
  }
};

TEST_F(Runners, SystemctlUserPassesUserFlagFirst) {
  write_script(tmp.path() / "systemctl", "echo \"$@\"");
  ScopedEnv path("PATH", (tmp.path().string() + ":/usr/bin:/bin"));
  const CommandOutput run = systemctl_user({"is-active", "lorquin-agent.service"});
  EXPECT_EQ(run.end, CommandEnd::exited);
  EXPECT_EQ(run_message(run), "--user is-active lorquin-agent.service");
}

TEST_F(Runners, SpawnDetachedRunsWithoutWaitingAndReapsTheChild) {
  ScopedEnv path("PATH", (tmp.path().string() + ":/usr/bin:/bin"));
  spawn_detached("no-such-program-anywhere", {"x"});  // nothing to see, nothing thrown

  // The opener runs until the test lets it go: the call can only have
  // returned without waiting for it.
  const auto pidfile = tmp.path() / "child.pid";
  const auto release = tmp.path() / "release";
  write_script(tmp.path() / "opener", "echo $$ > " + pidfile.string() + ".part; mv " + pidfile.string() +
                                          ".part " + pidfile.string() + "; while [ ! -e " + release.string() +
                                          " ]; do sleep 0.05; done");
  auto spawned = std::async(std::launch::async, [] { spawn_detached("opener", {"https://example.invalid/"}); });
  const bool returned = spawned.wait_for(kPatience) == std::future_status::ready;
  spit(release, "");
  ASSERT_TRUE(returned);
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile); }));
  const std::string proc = "/proc/" + std::to_string(std::stoi(slurp(pidfile)));
  // Once it has ended the reaper thread collects it: no zombie stays behind.
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); }));
}

}  // namespace
}  // namespace lorquin
