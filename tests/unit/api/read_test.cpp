// Agent and helper state: the lock probe, the state words, the live state,
// the time-zone name and the export directory.
#include "api/src/read.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class AgentLock : public ::testing::Test {
 protected:
  TempDir tmp;
  // The lock file therefore lives at tmp/lorquin/agent.lock, away from the machine's real data
  // directory.
  ScopedEnv data{"XDG_DATA_HOME", tmp.path()};
  fs::path lock_path() const { return tmp.path() / "lorquin" / "agent.lock"; }
};

TEST_F(AgentLock, FreeLockMeansNoAgentAndLeavesAnEmptyFile) {
  // The probe creates the directory and an empty lock file, takes the lock and releases it at
  // once.
  EXPECT_FALSE(agent_is_running());
  ASSERT_TRUE(fs::exists(lock_path()));
  EXPECT_EQ(fs::file_size(lock_path()), 0u);
  // Taken and dropped at once: a second look finds it free again.
  EXPECT_FALSE(agent_is_running());
}

TEST_F(AgentLock, HeldLockMeansTheAgentRuns) {
  fs::create_directories(lock_path().parent_path());
  // Content is written first, to show that the probe never truncates a lock file held by someone
  // else.
  spit(lock_path(), "agent 42\n");
  // Another process holds it, as the agent does.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open(lock_path().c_str(), O_RDWR);
    // The child exits with _exit so it never returns into the test runner. It holds the lock until
    // it is killed.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  // The child may not have taken the lock yet, so the probe is polled.
  const bool seen = eventually([] { return agent_is_running(); });
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Checked only after the child is killed and reaped, so a failure leaves no process behind.
  EXPECT_TRUE(seen);
  EXPECT_EQ(slurp(lock_path()), "agent 42\n");  // never truncated
  // The holder's death closed its descriptor, which released the flock.
  EXPECT_FALSE(agent_is_running());
}

TEST_F(AgentLock, UnopenableLockFileMeansNoAgent) {
  // A regular file where the directory should be means the lock cannot be opened. The answer is
  // "not running", not an error.
  spit(tmp.path() / "lorquin", "a file where the data directory should be");
  EXPECT_FALSE(agent_is_running());
}

// A systemctl on PATH that records its arguments and prints a fixed answer.
// The agent probes run under user ids of their own (when the tests run as
// root), so that a process of another test or of other work on this machine
// cannot be taken for the agent.
class StateProbe : public ::testing::Test {
 protected:
  TempDir tmp;
  // The fake systemctl in tmp shadows the real one. /usr/bin and /bin stay on PATH for sh, env and
  // printf.
  ScopedEnv path{"PATH", tmp.path().string() + ":/usr/bin:/bin"};
  ScopedEnv run{"LORQUIN_RUN_DIR", tmp.path() / "run"};
  fs::path calls = tmp.path() / "systemctl.calls";

  void SetUp() override {
    fs::create_directories(tmp.path() / "run");
    // The directory is opened to all users so children running under other user ids can run the
    // script and the sleep copies.
    fs::permissions(tmp.path(), fs::perms::all);
  }
  void TearDown() override {
    // Every started child is killed and reaped, including one left by a failed test.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void systemctl_says(const std::string& text, int code = 0) {
    // The script appends its arguments to the calls file, prints the given text and exits with the
    // given code.
    write_script(tmp.path() / "systemctl",
                 fmt::format("echo \"$*\" >> '{}'\nprintf '%s\\n' '{}'\nexit {}", calls.string(),
                             text, code),
                 fs::perms::all);
  }
  void procs_json_aged(double age) {
    spit(tmp.path() / "run" / "procs.json",
         fmt::format(R"({{"ts": {:.3f}, "procs": []}})",
                     static_cast<double>(std::time(nullptr)) - age));
  }
  static void become(uid_t uid) {
    if (::geteuid() != 0) return;
    // The group is set before the user, because an unprivileged process can no longer change its
    // group. Exit code 126 marks a failed switch.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
  }
  // agent_state() as seen by `uid`.
  static std::string agent_state_as(uid_t uid) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // The probe runs in a fork so that dropping privileges never touches the test process. The
    // answer comes back through the pipe.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      become(uid);
      const std::string word = agent_state();
      (void)!::write(fds[1], word.data(), word.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
  }
  // A process of `uid` whose name is `name`, until the test ends.
  void start_named(const std::string& name, uid_t uid) {
    const fs::path copy = tmp.path() / name;
    // A copy of sleep under the given name makes /proc/<pid>/comm show that name, which is short
    // enough not to be truncated.
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::all);
    pid_t pid = ::fork();
    if (pid == 0) {
      become(uid);
      // Killed at the end of the test, however long a loaded machine takes over it.
      ::execl(copy.c_str(), name.c_str(), "3600", nullptr);
      ::_exit(127);
    }
    children_.push_back(pid);
    // Waits until the exec has happened, so the name is visible before the probe runs.
    eventually([&] { return slurp(fmt::format("/proc/{}/comm", pid)) == name + "\n"; });
  }

 private:
  std::vector<pid_t> children_;
};

TEST_F(StateProbe, FreshHelperFileAnswersWithoutSystemd) {
  systemctl_says("failed");
  procs_json_aged(30);
  EXPECT_EQ(helper_state(), "active");
  // A helper file 30 s old answers alone: the calls file never appears because systemctl was not
  // run.
  EXPECT_FALSE(fs::exists(calls));
}

TEST_F(StateProbe, StaleHelperFileAsksTheSystemUnit) {
  struct Case {
    std::string text;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"active", 0, "active"},
      {"failed", 3, "failed"},
      {"inactive", 3, "inactive"},
      {"activating", 3, "activating"},
      {"deactivating", 3, "unknown"},
      {"", 1, "unknown"},
      {"Failed to connect to bus", 1, "unknown"},
  };
  // At 90 s old the file is stale, so every case asks the system unit.
  procs_json_aged(90);
  for (const auto& c : cases) {
    fs::remove(calls);
    // Only active, failed, inactive and activating pass through. Any other word, an empty reply or
    // an error line gives "unknown", whatever the exit code.
    systemctl_says(c.text, c.code);
    EXPECT_EQ(helper_state(), c.want) << c.text;
    EXPECT_EQ(slurp(calls), "is-active lorquin-helper.service\n");
  }
}

// A systemctl that a signal ended stood by nothing it printed: the state
// is unknown, never the word it had time to print.
TEST_F(StateProbe, ASystemctlEndedByASignalTellsNoState) {
  procs_json_aged(90);
  for (const std::string signal : {"KILL", "SEGV"}) {
    // SEGV at its default action, whatever this test was started with: a
    // signal ignored by a parent stays ignored in all it starts.
    const std::string defaults = signal == "KILL" ? "" : fmt::format("env --default-signal={} ", signal);
    // exec replaces the script's shell with one that kills its own pid. The systemctl process
    // itself ends by the signal after it has printed "active".
    write_script(tmp.path() / "systemctl",
                 fmt::format("printf 'active\\n'\nexec {}/bin/sh -c 'kill -{} $$'", defaults, signal), fs::perms::all);
    EXPECT_EQ(helper_state(), "unknown") << signal;
    // The agent probe, run as a separate user, must also ignore what a killed systemctl printed.
    EXPECT_EQ(agent_state_as(61001), "unknown") << signal;
  }
}

TEST_F(StateProbe, HelperWithoutFileOrSystemctl) {
  // PATH holds only tmp, where no systemctl script was written in this test.
  ScopedEnv empty_path("PATH", tmp.path().string());
  EXPECT_EQ(helper_state(), "unknown");
  // A procs.json holding an array instead of an object still gives "unknown".
  spit(tmp.path() / "run" / "procs.json", R"([{"ts": 1}])");
  EXPECT_EQ(helper_state(), "unknown");
}

TEST_F(StateProbe, AgentUserUnitWords) {
  struct Case {
    std::string text;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {{"active", "active"},     {"inactive", "inactive"},
                        {"failed", "failed"},     {"activating", "activating"},
                        {"reloading", "unknown"}, {"Failed to connect to bus", "unknown"}};
  // clang-format on
  for (const auto& c : cases) {
    fs::remove(calls);
    // The agent is asked about through the user manager with --user. "reloading" is not among the
    // accepted words.
    systemctl_says(c.text, c.text == "active" ? 0 : 3);
    EXPECT_EQ(agent_state_as(61001), c.want) << c.text;
    EXPECT_EQ(slurp(calls), "--user is-active lorquin-agent.service\n");
  }
}

TEST_F(StateProbe, AgentProcessCountsAsActive) {
  // Without root, become() does nothing, so separate users cannot be tested.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to probe as other users";
  systemctl_says("inactive", 3);
  // A process named collector.py owned by the probing user makes the agent active even though
  // systemctl says inactive.
  start_named("collector.py", 61002);
  EXPECT_EQ(agent_state_as(61002), "active");
  EXPECT_EQ(agent_state_as(61003), "inactive");  // another user's agent is not ours
  // A failing systemctl does not hide a running agent process.
  systemctl_says("No medium found", 1);
  EXPECT_EQ(agent_state_as(61002), "active");
}

TEST_F(StateProbe, AgentBinaryCountsAsActiveWithoutUserManager) {
  ScopedEnv empty_path("PATH", tmp.path().string());
  // With no systemctl and no process the answer is "unknown". A process named lorquin-agent for
  // the same user turns it into "active".
  EXPECT_EQ(agent_state_as(61004), "unknown");
  start_named("lorquin-agent", 61004);
  EXPECT_EQ(agent_state_as(61004), "active");
}

class LiveState : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv db{"LORQUIN_DB", tmp.path() / "metrics.db"};

  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((tmp.path() / "metrics.db").c_str(), &raw), SQLITE_OK);
    // The value column has no type, so 5 stays an integer and x'7b7d' stays a blob.
    const char* sql =
        "CREATE TABLE live_state(key TEXT PRIMARY KEY, ts REAL, value);"
        "INSERT INTO live_state VALUES('relay', 1.0, '{\"connected\": true, \"b\": 1}');"
        "INSERT INTO live_state VALUES('spaced', 1.0, '  [1, 2]\n');"
        "INSERT INTO live_state VALUES('word', 1.0, 'hello');"
        "INSERT INTO live_state VALUES('trailing', 1.0, '1 2');"
        "INSERT INTO live_state VALUES('null', 1.0, NULL);"
        "INSERT INTO live_state VALUES('number', 1.0, 5);"
        "INSERT INTO live_state VALUES('blob', 1.0, x'7b7d');"
        "INSERT INTO live_state VALUES('badutf8', 1.0, CAST(x'22ff22' AS TEXT));";
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
};

TEST_F(LiveState, ParsedValueOrNull) {
  EXPECT_EQ(live_state_value("relay").dump(), R"({"connected":true,"b":1})");
  EXPECT_EQ(live_state_value("spaced").dump(), "[1,2]");
  // Only text that is a complete JSON value, once surrounding whitespace is dropped, is parsed.
  // Words, trailing tokens, NULL, non-text values, invalid bytes, absent keys and the empty key
  // all give null.
  for (const char* key : {"word", "trailing", "null", "number", "blob", "badutf8", "absent", ""})
    EXPECT_TRUE(live_state_value(key).is_null()) << key;
}

TEST(LiveStateMissing, NoTableGivesNull) {
  TempDir tmp;
  ScopedEnv db("LORQUIN_DB", tmp.path() / "metrics.db");
  // A database without the table gives null.
  EXPECT_TRUE(live_state_value("relay").is_null());
  // So does a path inside a directory that does not exist; no error is raised.
  ScopedEnv bad("LORQUIN_DB", tmp.path() / "no-such-dir" / "metrics.db");
  EXPECT_TRUE(live_state_value("relay").is_null());
}

class TimeZone : public ::testing::Test {
 protected:
  TempDir root;
  void SetUp() override { fs::create_directories(root.path() / "etc"); }
  // The root argument makes the lookups read root/etc instead of the machine's /etc.
  std::optional<std::string> zone() { return time_zone_name(root.path().string()); }
};

TEST_F(TimeZone, FromTheEnvironment) {
  ScopedEnv tz("TZ", ":Europe/Paris");
  EXPECT_EQ(zone(), "Europe/Paris");
  // Every leading colon is stripped: "::UTC" gives "UTC".
  ScopedEnv tz2("TZ", "::UTC");
  EXPECT_EQ(zone(), "UTC");
}

TEST_F(TimeZone, LoneColonFallsThroughToTheFile) {
  ScopedEnv tz("TZ", ":");
  // A TZ of ":" or an empty TZ falls through to etc/timezone, whose surrounding whitespace is
  // trimmed.
  spit(root.path() / "etc" / "timezone", "  Asia/Tokyo\n");
  EXPECT_EQ(zone(), "Asia/Tokyo");
  ScopedEnv tz2("TZ", "");
  EXPECT_EQ(zone(), "Asia/Tokyo");
}

TEST_F(TimeZone, FromTheLocaltimeLink) {
  ScopedEnv tz("TZ", nullptr);
  // A whitespace-only timezone file is ignored, so the localtime link decides.
  spit(root.path() / "etc" / "timezone", " \n");
  // The link text is read without being followed; its target need not exist. The part after
  // "zoneinfo/" is the name.
  fs::create_symlink("/usr/share/zoneinfo/America/New_York", root.path() / "etc" / "localtime");
  EXPECT_EQ(zone(), "America/New_York");
  fs::remove(root.path() / "etc" / "localtime");
  fs::create_symlink("../zoneinfo/", root.path() / "etc" / "localtime");
  // A link that ends right after "zoneinfo/" gives an empty name, not none.
  EXPECT_EQ(zone(), "");
  fs::remove(root.path() / "etc" / "localtime");
  fs::create_symlink("/etc/UTC", root.path() / "etc" / "localtime");
  // A target with no "zoneinfo/" part gives no name at all.
  EXPECT_EQ(zone(), std::nullopt);
}

TEST_F(TimeZone, RegularLocaltimeFileGivesNone) {
  ScopedEnv tz("TZ", nullptr);
  // A regular localtime file gives no name, and so does no file at all.
  spit(root.path() / "etc" / "localtime", "TZif2");
  EXPECT_EQ(zone(), std::nullopt);
  fs::remove(root.path() / "etc" / "localtime");
  EXPECT_EQ(zone(), std::nullopt);
}

TEST(ExportDir, UnderDocuments) {
  TempDir tmp;
  {
    ScopedEnv home("HOME", nullptr);
    // With HOME unset the path starts at "/Documents".
    EXPECT_EQ(export_dir(), "/Documents/lorquin");
  }
  ScopedEnv home("HOME", tmp.path());
  EXPECT_EQ(export_dir(), (tmp.path() / "Documents" / "lorquin").string());
  // Asking for the path does not create it.
  EXPECT_FALSE(fs::exists(tmp.path() / "Documents"));
  // An old dunor-metrics directory is moved to lorquin, with its files. A relative symlink is left
  // under the old name.
  fs::create_directories(tmp.path() / "Documents" / "dunor-metrics");
  spit(tmp.path() / "Documents" / "dunor-metrics" / "old.csv", "x");
  EXPECT_EQ(export_dir(), (tmp.path() / "Documents" / "lorquin").string());
  EXPECT_EQ(slurp(tmp.path() / "Documents" / "lorquin" / "old.csv"), "x");
  EXPECT_EQ(fs::read_symlink(tmp.path() / "Documents" / "dunor-metrics"), "lorquin");
}

}  // namespace
}  // namespace lorquin
