#include "helper/src/nethogs.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "probes/src/result.hpp"
#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using testing_support::FixtureTree;

TEST(ParseNethogsLine, Rows) {
  struct Case {
    std::string line;
    std::optional<NethogsRow> want;
  };
  const Case cases[] = {
      {"firefox/4242/1000\t12.5\t3", NethogsRow{4242, 12.5, 3, "firefox"}},
      {"/usr/lib/x/y/17/0\t0\t0", NethogsRow{17, 0, 0, "/usr/lib/x/y"}},
      {"/17/0\t1\t2", NethogsRow{17, 1, 2, ""}},
      {"a/+17/0\t +1e3 \t-2.5", NethogsRow{17, 1000, -2.5, "a"}},
      {"a/-3/x\t.5\t5.", NethogsRow{-3, 0.5, 5, "a"}},
      {"sp ace/9/0\tINF\tInfinity", NethogsRow{9, INFINITY, INFINITY, "sp ace"}},
      // Beyond the range of a double: still figures, rounded to infinity or 0.
      {"a/1/0\t1e400\t1e-400", NethogsRow{1, INFINITY, 0, "a"}},
      {"a/1/0\t-1e400\t-1e-400", NethogsRow{1, -INFINITY, 0, "a"}},
      {"a/1/0\t1.8e308\t2.4e-324", NethogsRow{1, INFINITY, 0, "a"}},
      {"a/1/0\t1e-310\t4.9e-324", NethogsRow{1, 1e-310, 4.9e-324, "a"}},
      {"a/1/0\t1", std::nullopt},        // two fields
      {"a/1/0\t1\t2\t3", std::nullopt},  // four fields
      {"a/1\t1\t2", std::nullopt},       // one "/"
      {"a1\t1\t2", std::nullopt},        // no "/"
      {"a//0\t1\t2", std::nullopt},      // empty pid
      {"a/x/0\t1\t2", std::nullopt},
      {"a/+-1/0\t1\t2", std::nullopt},
      {"a/9223372036854775808/0\t1\t2", std::nullopt},
      {"a/1/0\tfast\t2", std::nullopt},
      {"a/1/0\t1\t+-2", std::nullopt},
      {"a/1/0\t0x10\t2", std::nullopt},
      {"a/1/0\tnan(1)\t2", std::nullopt},
      {"a/1/0\t\t2", std::nullopt},
      {"", std::nullopt},
      {"Refreshing:", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_nethogs_line(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid) << c.line;
    EXPECT_EQ(got->sent, c.want->sent) << c.line;
    EXPECT_EQ(got->received, c.want->received) << c.line;
    EXPECT_EQ(got->program, c.want->program) << c.line;
  }
  const auto nan = parse_nethogs_line("a/1/0\tNaN\tnan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->sent) && std::isnan(nan->received));
}

TEST(ListNetIfaces, UpInterfacesButLoopback) {
  FixtureTree sys;
  struct Iface {
    const char* name;
    const char* operstate;
    const char* flags;
  };
  const Iface ifaces[] = {
      {"lo", "unknown\n", "0x9\n"},
      {"eth0", "up\n", "0x1003\n"},
      {"tun0", "unknown\n", "0x1091\n"},
      {"wlan0", "dormant\n", "0x1003\n"},
      {"eth1", "down\n", "0x1003\n"},
      {"eth2", "up\n", "0x1002\n"},  // IFF_UP clear
      {"eth3", "up\n", "0x0x+1\n"},  // every leading 0x goes, then an optional +
      {"eth4", "up\n", "1zz\n"},
      {"eth5", "up\n", "0x100000001\n"},  // beyond 32 bits
      {"br-\xC3\xA9", "up\n", "0x1\n"},
  };
  for (const auto& i : ifaces) {
    sys.file(std::string("class/net/") + i.name + "/operstate", i.operstate);
    sys.file(std::string("class/net/") + i.name + "/flags", i.flags);
  }
  sys.file("class/net/eth6/operstate", "up\n");  // no flags file
  EXPECT_EQ(list_net_ifaces(sys.root()), (IfaceSet{"br-\xC3\xA9", "eth0", "eth3", "tun0"}));
  // Interfaces that could not be listed are no machine without interfaces.
  EXPECT_EQ(list_net_ifaces(sys.path("missing")),
            std::unexpected(sys.path("missing/class/net") + ": No such file or directory (os error 2)"));
}

TEST(IfaceSetText, QuotesAndEscapes) {
  const std::pair<IfaceSet, std::string_view> cases[] = {
      {{}, "{}"},
      {{"wlan0", "eth0"}, R"({"eth0", "wlan0"})"},
      {{"a\"b", "c\\d"}, R"({"a\"b", "c\\d"})"},
      {{std::string("t\tn\nr\r\x01", 8)}, R"({"t\tn\nr\r\u{1}\0"})"},
  };
  for (const auto& [set, want] : cases) EXPECT_EQ(iface_set_text(set), want);
}

void up_iface(const FixtureTree& sys, const std::string& name) {
  sys.file("class/net/" + name + "/operstate", "up\n");
  sys.file("class/net/" + name + "/flags", "0x1003\n");
}

// net.json's text for a snapshot, written at 5.
std::string net_text(const NetSnapshot& snapshot) {
  std::string out;
  append_net_file(out, 5, snapshot);
  return out;
}

std::string started_text(NethogsState& state) {
  const std::lock_guard lock(state.mutex);
  return nlohmann::ordered_json(state.started).dump();
}

// The published table's process `pid`, or none.
std::optional<NetProc> published(const std::shared_ptr<const NetProcs>& procs, std::int64_t pid) {
  if (!procs) return std::nullopt;
  for (const NetProc& proc : *procs)
    if (proc.pid == pid) return proc;
  return std::nullopt;
}

template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Stops the supervisor of a test however the test ends: dropped before the
// future of its thread, whose end waits for it.
void stop_nethogs_at(NethogsState* state) { stop_nethogs(*state); }

// The supervisor on a thread of the test, with a nethogs that records its
// pid and arguments, publishes one block and then keeps running.
TEST(NethogsSupervisor, RestartsOnNewInterfacesAndEndsAtStop) {
  FixtureTree dir;
  FixtureTree sys;
  up_iface(sys, "eth0");
  const std::string calls = dir.path("calls");
  const std::string tool = testing_support::write_script(
      dir.path("nethogs"), "echo \"$$ $*\" >> " + calls +
                               "\nprintf 'Refreshing:\\na/1/0\\t1\\t2\\nRefreshing:\\n'\nexec sleep 60");
  auto state = std::make_shared<NethogsState>();
  auto done = std::async(std::launch::async, nethogs_supervisor, NethogsConfig{tool, 3, sys.root()}, state);
  const std::unique_ptr<NethogsState, void (*)(NethogsState*)> stop_at_end(state.get(), stop_nethogs_at);

  std::optional<NetSnapshot> snap;
  // The first "Refreshing:" publishes the empty block before it; wait for the
  // block with the process.
  ASSERT_TRUE(eventually([&] {
    snap = nethogs_snapshot(*state);
    return snap && snap->procs && !snap->procs->empty();
  }));
  EXPECT_EQ(net_text(*snap), R"({"ts":5.0,"started":)" + started_text(*state) + R"(,"procs":{"1":[1.0,2.0,"a"]}})");
  // The snapshot is the published table itself, not a copy of it.
  {
    const std::lock_guard lock(state->mutex);
    EXPECT_EQ(snap->procs, state->procs);
  }

  // Unchanged interfaces: nothing happens.
  nethogs_watch_ifaces(*state, sys.root());
  up_iface(sys, "eth1");
  testing::internal::CaptureStdout();
  nethogs_watch_ifaces(*state, sys.root());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "interfaces changed ({\"eth0\", \"eth1\"}): restarting nethogs\n");
  ASSERT_TRUE(eventually([&] { return testing_support::slurp(calls).find("eth1") != std::string::npos; }));

  ASSERT_TRUE(eventually([&] { return nethogs_snapshot(*state).has_value(); }));
  stop_nethogs(*state);
  ASSERT_EQ(done.wait_for(testing_support::kPatience), std::future_status::ready);

  // Two runs, each on its interface set; the last one is gone and reaped.
  const std::string text = testing_support::slurp(calls);
  const std::size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(text.substr(text.find(' ') + 1, nl - text.find(' ')), "-t -v 2 -d 3 eth0\n");
  const std::string second = text.substr(nl + 1);
  EXPECT_EQ(second.substr(second.find(' ') + 1), "-t -v 2 -d 3 eth0 eth1\n");
  const pid_t last = std::stoi(second);
  EXPECT_EQ(::kill(last, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  const std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->child);
  EXPECT_FALSE(state->ready);
}

// nethogs on no interface is no run on the machine's interfaces: while they
// cannot be listed, nethogs is not started and the supervisor says why,
// once; after its pause it starts on them and says so. A watcher whose
// listing fails sees no change, and the running nethogs stays.
TEST(NethogsSupervisor, InterfacesThatCannotBeListedStartNoNethogs) {
  FixtureTree dir;
  FixtureTree sys;
  const std::string calls = dir.path("calls");
  const std::string tool = testing_support::write_script(dir.path("nethogs"), "echo \"$*\" >> " + calls + "\nexec sleep 60");
  auto state = std::make_shared<NethogsState>();
  const testing_support::StderrToFile err;
  auto done = std::async(std::launch::async, nethogs_supervisor, NethogsConfig{tool, 3, sys.root()}, state);
  const std::unique_ptr<NethogsState, void (*)(NethogsState*)> stop_at_end(state.get(), stop_nethogs_at);
  const std::string said = "nethogs supervisor: nethogs not started: " + sys.path("class/net") +
                           ": No such file or directory (os error 2)\n";
  ASSERT_TRUE(eventually([&] { return err.text() == said; }));
  up_iface(sys, "eth0");
  ASSERT_TRUE(eventually([&] { return testing_support::slurp(calls) == "-t -v 2 -d 3 eth0\n"; }));
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(state->mutex);
    return state->child.has_value();
  }));

  std::filesystem::rename(sys.path("class"), sys.path("gone"));
  testing::internal::CaptureStdout();
  nethogs_watch_ifaces(*state, sys.root());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  {
    const std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->child && !state->restart_requested);
  }
  stop_nethogs(*state);
  ASSERT_EQ(done.wait_for(testing_support::kPatience), std::future_status::ready);
  EXPECT_EQ(err.text(), said + "nethogs supervisor: interfaces listed again\n");
  EXPECT_EQ(testing_support::slurp(calls), "-t -v 2 -d 3 eth0\n");
}

// One run of a nethogs whose output ends without a final newline: its last
// line still counts, so the block it closes is published. The block keeps
// at most 65,536 processes: the 65,537th is dropped, a process already in
// it still adds up.
TEST(NethogsSupervisor, LastLineWithoutNewlineAndTheBlockLimit) {
  FixtureTree dir;
  FixtureTree sys;
  sys.dir("class/net");  // a machine without interfaces
  const std::string tool = testing_support::write_script(
      dir.path("nethogs"),
      "seq 1 65537 | awk '{ printf \"p/%d/0\\t1\\t2\\n\", $1 }'\n"
      "printf 'q/1/0\\t1\\t1\\nRefreshing:'");
  auto state = std::make_shared<NethogsState>();
  auto done = std::async(std::launch::async, nethogs_supervisor, NethogsConfig{tool, 3, sys.root()}, state);
  // Dropped before `done`, whose end waits for the supervisor: a failed
  // assertion must not leave it running.
  const std::unique_ptr<NethogsState, void (*)(NethogsState*)> stop_at_end(state.get(), stop_nethogs_at);
  // nethogs has ended by then, so the snapshot hides the block; the state
  // keeps it.
  std::shared_ptr<const NetProcs> procs;
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(state->mutex);
    procs = state->procs;
    return procs && !procs->empty();
  }));
  stop_nethogs(*state);
  EXPECT_EQ(procs->size(), kMaxNethogsBlockRows);
  EXPECT_EQ(kMaxNethogsBlockRows, 65536u);
  const auto first = published(procs, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::tuple(first->sent, first->received, first->program), std::tuple(2.0, 3.0, "q"));
  const auto last = published(procs, 65536);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::tuple(last->sent, last->received, last->program), std::tuple(1.0, 2.0, "p"));
  EXPECT_FALSE(published(procs, 65537));
  EXPECT_EQ(procs->front().pid, 1);
  ASSERT_EQ(done.wait_for(testing_support::kPatience), std::future_status::ready);
}

// The block keeps at most 4 MiB of program text: a row of a new process
// that would take it further is dropped, and so is a row of a kept process
// whose longer program would; a row that just fits still adds up.
TEST(NethogsSupervisor, TheBlockKeepsAtMostItsBytesOfProgramText) {
  FixtureTree dir;
  FixtureTree sys;
  sys.dir("class/net");
  static_assert(kMaxNethogsBlockBytes == 64 * 65000 + 34000 + 304);
  // Pids 1 to 64 with names of 65,000 bytes and pid 100 with 34,000 leave
  // 304 bytes: pid 101 with 305 is dropped, pid 100 growing by 305 is
  // dropped, by 304 it fits, and then pid 102 with no name still does.
  dir.file("flood.py", R"(import sys
out = sys.stdout
for i in range(1, 65):
    out.write("x" * 65000 + f"/{i}/0\t1\t2\n")
out.write("a" * 34000 + "/100/0\t1\t2\n")
out.write("b" * 305 + "/101/0\t1\t2\n")
out.write("c" * 34305 + "/100/0\t100\t100\n")
out.write("d" * 34304 + "/100/0\t4\t8\n")
out.write("/102/0\t1\t1\nRefreshing:\n")
out.flush()
)");
  const std::string tool = testing_support::write_script(
      dir.path("nethogs"), "/usr/bin/python3 " + dir.path("flood.py") + "\nexec sleep 60");
  auto state = std::make_shared<NethogsState>();
  auto done = std::async(std::launch::async, nethogs_supervisor, NethogsConfig{tool, 3, sys.root()}, state);
  const std::unique_ptr<NethogsState, void (*)(NethogsState*)> stop_at_end(state.get(), stop_nethogs_at);
  std::optional<NetSnapshot> snap;
  ASSERT_TRUE(eventually([&] {
    snap = nethogs_snapshot(*state);
    return snap && snap->procs && !snap->procs->empty();
  }));
  stop_nethogs(*state);
  EXPECT_EQ(snap->procs->size(), 64u + 2);
  EXPECT_FALSE(published(snap->procs, 101));
  const auto grown = published(snap->procs, 100);
  ASSERT_TRUE(grown);
  EXPECT_EQ(std::tuple(grown->sent, grown->received, grown->program), std::tuple(5.0, 10.0, std::string(34304, 'd')));
  const auto empty = published(snap->procs, 102);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->program, "");
  ASSERT_EQ(done.wait_for(testing_support::kPatience), std::future_status::ready);
}

// A run ends when nethogs exits, whatever holds its output open: here a
// descendant in a session of its own that sleeps on. nethogs is reaped, the
// run's block is no longer shown, and the stop does not wait on the pipe.
TEST(NethogsSupervisor, ARunEndsWhenNethogsExitsWhateverHoldsItsPipe) {
  FixtureTree dir;
  FixtureTree sys;
  sys.dir("class/net");
  const std::string pids = dir.path("pids");
  const std::string tool = testing_support::write_script(
      dir.path("nethogs"), "echo $$ >> " + pids + "\nsetsid sh -c 'echo $$ >> " + pids +
                               "; exec sleep 600' &\n"
                               "while [ $(wc -l < " +
                               pids +
                               ") -lt 2 ]; do sleep 0.01; done\n"
                               "printf 'Refreshing:\\na/1/0\\t1\\t2\\nRefreshing:\\n'");
  auto state = std::make_shared<NethogsState>();
  auto done = std::async(std::launch::async, nethogs_supervisor, NethogsConfig{tool, 3, sys.root()}, state);
  const std::unique_ptr<NethogsState, void (*)(NethogsState*)> stop_at_end(state.get(), stop_nethogs_at);
  std::vector<pid_t> started;
  ASSERT_TRUE(eventually([&] {
    std::istringstream in(testing_support::slurp(pids));
    started.clear();
    for (pid_t pid; in >> pid;) started.push_back(pid);
    return started.size() == 2;
  }));
  // Gone and reaped: the id names no one (an unreaped nethogs would be a
  // zombie of this process).
  const bool reaped = eventually([&] { return ::kill(started[0], 0) == -1 && errno == ESRCH; });
  const bool ended = eventually([&] {
    const std::lock_guard lock(state->mutex);
    return !state->child && !state->ready;
  });
  const bool held = ::kill(started[1], 0) == 0;
  ::kill(started[1], SIGKILL);
  EXPECT_TRUE(reaped);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(held);  // this test is no reaper of descendants: the holder lived on
  EXPECT_FALSE(nethogs_snapshot(*state));
  stop_nethogs(*state);
  ASSERT_EQ(done.wait_for(testing_support::kPatience), std::future_status::ready);
}

// A nethogs killed for changed interfaces that runs on past the grace after
// its kill (stuck in the kernel: no kill ends it) leaves no table standing
// as if it were current: net.json has an empty table and the reason, said
// on standard error once; once it has ended, the table is shown again and
// that is said once too. The watch stands in for the kill here.
TEST(NethogsSupervisor, ANethogsThatItsKillCannotEndIsSaidOnce) {
  NethogsState state;
  const auto table = std::make_shared<const NetProcs>(NetProcs{{1, 1, 2, "a"}});
  state.procs = table;
  state.started = 3;
  state.ready = true;
  const testing_support::StderrToFile err;
  const std::string table_text = R"({"ts":5.0,"started":3.0,"procs":{"1":[1.0,2.0,"a"]}})";
  const std::string said = "nethogs supervisor: nethogs runs on after it was killed";

  // Killed a moment ago: within the grace, the table stands.
  state.ending.begin("nethogs", std::chrono::nanoseconds::zero());
  EXPECT_EQ(net_text(*nethogs_snapshot(state)), table_text);
  // Killed longer ago than the grace.
  state.ending.begin("nethogs", -kRunEndGrace - std::chrono::seconds(1));
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(net_text(*nethogs_snapshot(state)), R"({"ts":5.0,"started":3.0,"procs":{},"error":")" + said + "\"}");
  EXPECT_EQ(err.text(), said + "\n");
  state.ending.end();
  EXPECT_EQ(net_text(*nethogs_snapshot(state)), table_text);
  EXPECT_EQ(net_text(*nethogs_snapshot(state)), table_text);
  EXPECT_EQ(err.text(), said + "\nnethogs supervisor: nethogs has ended\n");
}

// A process of the test's own, in a group of its own, that stands for a
// nethogs run: the state keeps it listed after the kill has ended it, as it
// keeps a nethogs that no kill reaches. Killed and reaped at the end of the
// scope, however the test ends.
class StandInRun {
 public:
  StandInRun() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char sleep[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    if (posix_spawn(&pid_, sleep, nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~StandInRun() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StandInRun(const StandInRun&) = delete;
  StandInRun& operator=(const StandInRun&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The interfaces go on differing from those of a nethogs that its kill does
// not end, round after round: the restart is said once and its ending begun
// once, from the first kill, so that the run is said to run on once the
// grace after that kill has passed. (An ending begun again each round would
// never reach its grace.)
TEST(NethogsSupervisor, ANethogsThatCannotEndIsSaidWhileTheInterfacesDifferEveryRound) {
  FixtureTree sys;
  up_iface(sys, "eth0");
  up_iface(sys, "eth1");
  const StandInRun run;
  ASSERT_GT(run.pid(), 0);
  NethogsState state;
  state.child = run.pid();
  state.ifaces = {"eth0"};
  state.procs = std::make_shared<const NetProcs>(NetProcs{{1, 1, 2, "a"}});
  state.started = 3;
  state.ready = true;
  const std::string said = "nethogs supervisor: nethogs runs on after it was killed";
  const testing_support::StderrToFile err;
  testing::internal::CaptureStdout();
  const auto first = std::chrono::steady_clock::now();
  std::optional<NetSnapshot> snap;
  // One round after another, as the cycle makes them.
  const bool told = eventually([&] {
    nethogs_watch_ifaces(state, sys.root());
    snap = nethogs_snapshot(state);
    return snap && snap->error;
  });
  const auto waited = std::chrono::steady_clock::now() - first;
  const std::string notices = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(told);
  EXPECT_GE(waited, kRunEndGrace);
  EXPECT_EQ(std::ranges::count(notices, '\n'), 1);
  EXPECT_EQ(notices.substr(0, notices.find('\n') + 1), "interfaces changed ({\"eth0\", \"eth1\"}): restarting nethogs\n");
  if (told) {
    EXPECT_EQ(net_text(*snap), R"({"ts":5.0,"started":3.0,"procs":{},"error":")" + said + "\"}");
  }
  EXPECT_EQ(err.text(), said + "\n");
}

// The same with a real nethogs that freezes itself in the kernel (a freezer
// cgroup of the first version, where SIGKILL cannot end a frozen process)
// once it has published: the kill for changed interfaces does not end it,
// so the snapshot says so; thawed, it ends, is reaped, and its successor
// publishes.
TEST(NethogsSupervisor, ANethogsFrozenInTheKernelIsSaidUntilItEnds) {
  const std::filesystem::path freezer = "/sys/fs/cgroup/freezer";
  if (!std::filesystem::exists(freezer / "cgroup.procs") || ::access(freezer.c_str(), W_OK) != 0)
    GTEST_SKIP() << "no freezer cgroup (first version) to stop a process in the kernel";
  const std::filesystem::path cgroup = freezer / fmt::format("lorquin-unit-{}", ::getpid());
  std::filesystem::create_directory(cgroup);
  FixtureTree dir;
  FixtureTree sys;
  up_iface(sys, "eth0");
  const std::string runs = dir.path("runs");
  // The first run freezes itself once it has published; the next one runs on.
  const std::string tool = testing_support::write_script(
      dir.path("nethogs"), fmt::format("echo $$ >> {0}\n"
                                       "printf 'Refreshing:\\na/1/0\\t1\\t2\\nRefreshing:\\n'\n"
                                       "if [ $(wc -l < {0}) -eq 1 ]; then\n"
                                       "  echo 0 > {1}/cgroup.procs\n"
                                       "  echo FROZEN > {1}/freezer.state\n"
                                       "fi\n"
                                       "exec sleep 600",
                                       runs, cgroup.string()));
  auto state = std::make_shared<NethogsState>();
  const testing_support::StderrToFile err;
  auto done = std::async(std::launch::async, nethogs_supervisor, NethogsConfig{tool, 3, sys.root()}, state);
  // However the test ends: thawed first, so that the stop can end the run
  // and the supervisor, whose end the future waits for.
  const std::unique_ptr<NethogsState, std::function<void(NethogsState*)>> thaw_and_stop_at_end(
      state.get(), [&](NethogsState* supervised) {
        std::ofstream(cgroup / "freezer.state") << "THAWED";
        stop_nethogs(*supervised);
      });
  const auto frozen = [&] { return testing_support::slurp(cgroup / "freezer.state") == "FROZEN\n"; };
  const bool froze = eventually([&] { return frozen() && nethogs_snapshot(*state).has_value(); });
  up_iface(sys, "eth1");
  const std::string said = "nethogs supervisor: nethogs runs on after it was killed";
  // Every round watches the interfaces, which differ from the frozen run's
  // until it has ended: its restart is said once.
  testing::internal::CaptureStdout();
  const bool told = eventually([&] {
    nethogs_watch_ifaces(*state, sys.root());
    const auto snap = nethogs_snapshot(*state);
    return snap && snap->error == said && !snap->procs;
  });
  const std::string notices = testing::internal::GetCapturedStdout();
  const std::string told_text = err.text();
  std::ofstream(cgroup / "freezer.state") << "THAWED";
  const auto two_runs = [&] {
    const std::string text = testing_support::slurp(runs);
    return text.find('\n') != text.rfind('\n');
  };
  const bool again = eventually([&] {
    const auto snap = nethogs_snapshot(*state);
    return two_runs() && snap && !snap->error && snap->procs && !snap->procs->empty();
  });
  stop_nethogs(*state);
  const bool stopped = done.wait_for(testing_support::kPatience) == std::future_status::ready;
  const bool emptied = eventually([&] { return testing_support::slurp(cgroup / "cgroup.procs").empty(); });
  std::filesystem::remove(cgroup);
  ASSERT_TRUE(froze);
  EXPECT_TRUE(told);
  EXPECT_EQ(std::ranges::count(notices, '\n'), 1);
  EXPECT_EQ(notices.substr(0, notices.find('\n') + 1), "interfaces changed ({\"eth0\", \"eth1\"}): restarting nethogs\n");
  EXPECT_EQ(told_text, said + "\n");
  EXPECT_TRUE(again);
  EXPECT_EQ(err.text(), said + "\nnethogs supervisor: nethogs has ended\n");
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(emptied);
}

}  // namespace
}  // namespace lorquin
