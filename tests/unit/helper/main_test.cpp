#include "helper/src/main.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;
using ProcTree = testing_support::FixtureTree;

// Sets an environment variable for the test's lifetime (or unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReadIntervalEnv, Values) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      // clang-format off
      {nullptr, 5}, {"0", 5},  {"", 5},   {"abc", 5},  {"-5", 5}, {" 7", 5},  {"7 ", 5},
      {"+7", 7},    {"007", 7}, {"++7", 5}, {"+", 5},   {"7s", 5}, {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 5}, {"\xff", 5},
      // clang-format on
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("LORQUIN_HELPER_SEC", value);
    EXPECT_EQ(read_interval_env("LORQUIN_HELPER_SEC", 5), want) << (value ? value : "(unset)");
  }
}

TEST(StartLine, DefaultsAndPss) {
  ScopedEnv a("LORQUIN_HELPER_SEC", nullptr);
  ScopedEnv b("LORQUIN_PSS_SEC", nullptr);
  EXPECT_EQ(start_line(read_helper_settings()), "lorquin-helper 4.1.0: interval=5s pss=60s");
  ScopedEnv c("LORQUIN_PSS_SEC", "120");
  ScopedEnv d("LORQUIN_HELPER_SEC", "+2");
  EXPECT_EQ(start_line(read_helper_settings()), "lorquin-helper 4.1.0: interval=2s pss=120s");
  // Large values keep the plain decimal form, never an exponent.
  const std::pair<const char*, std::string_view> large[] = {
      {"10000000000000000", "pss=10000000000000000s"},
      {"123456789012345678", "pss=123456789012345680s"},
      {"18446744073709551615", "pss=18446744073709552000s"},
  };
  for (const auto& [value, want] : large) {
    ScopedEnv e("LORQUIN_PSS_SEC", value);
    EXPECT_TRUE(start_line(read_helper_settings()).ends_with(want)) << value;
  }
}

// Rounds of the cycle writing into a run directory of their own.
class CycleTest : public ::testing::Test {
 protected:
  ProcTree run;
  ScopedEnv env{"LORQUIN_RUN_DIR", run.root().c_str()};
};

// Counts the side steps the cycle starts; times come from the test.
struct Recorder {
  int smart = 0, routing = 0, watch = 0, stops = 0, listener_tries = 0;
  bool smart_starts = true, routing_starts = true;    // whether the system grants the threads
  bool smart_failed = false, routing_failed = false;  // whether the last thread's run failed
  std::optional<NetSnapshot> net;
  SideSteps steps() {
    SideSteps s;
    s.start_smart_thread = [this] { return ++smart, smart_starts; };
    s.start_routing_thread = [this] { return ++routing, routing_starts; };
    s.smart_failed = [this] { return std::exchange(smart_failed, false); };
    s.routing_failed = [this] { return std::exchange(routing_failed, false); };
    s.retry_listener = [this] { ++listener_tries; };
    s.nethogs_watch_ifaces = [this] { ++watch; };
    s.nethogs_snapshot = [this] { return net; };
    s.stop_nethogs = [this] { ++stops; };
    return s;
  }
};

double fake_now = 0;

std::shared_ptr<const NetProcs> net_table(NetProcs procs) { return std::make_shared<const NetProcs>(std::move(procs)); }

ordered_json read_json(const ProcTree& dir, std::string_view name) {
  return ordered_json::parse(slurp(dir.path(std::string(name))));
}

TEST_F(CycleTest, CycleSchedule) {
  ProcTree proc;
  proc.file("7/io", "read_bytes: 1\nwrite_bytes: 2\n");
  proc.file("7/smaps_rollup", "Pss: 1 kB\n");
  proc.link("7/fd/3", "socket:[55]");
  proc.link("7/fd/4", "/dev/dri/renderD128");
  proc.file("7/fdinfo/4", "drm-client-id:\t3\ndrm-memory-vram:\t2 KiB\n");
  proc.file("net/tcp", "heading\n 0: 0100007F:0016 00000000:0000 0A 0 0 0 0 0 55 1\n");

  CycleState state(proc.root());
  state.now = [] { return fake_now; };
  const HelperSettings settings{5, 60};
  Recorder rec;
  const SideSteps steps = rec.steps();

  // First round: every periodic step runs.
  constexpr double T = 1'700'000'000;
  fake_now = T + 0.25;
  run_round(state, settings, steps, T);
  // The files' own bytes: compact JSON, members in order.
  EXPECT_EQ(slurp(run.path("procs.json")),
            R"({"ts":1700000000.0,"io":{"7":[1,2]},"pss":{"7":1024},"pss_ts":1700000000.0,)"
            R"("gpu":{"7":{"pct":0.0,"mem":2048}}})");
  EXPECT_EQ(slurp(run.path("conns.json")),
            R"({"ts":1700000000.25,"conns":[[7,"tcp","127.0.0.1",22,null,null,"LISTEN"]]})");
  EXPECT_EQ(read_json(run, "lan.json").dump(), R"({"ts":1700000000.25,"error":null,"ifaces":{}})");
  EXPECT_FALSE(std::filesystem::exists(run.path("net.json")));
  EXPECT_EQ(rec.smart, 1);
  EXPECT_EQ(rec.routing, 1);

  // Rounds every 5 s for two minutes: PSS every 60 s, connections and LAN
  // every 10 s, routing every 30 s, drive health not again within the hour.
  proc.file("7/smaps_rollup", "Pss: 2 kB\n");
  proc.file("net/tcp", "heading\n");
  // 8 opens the GPU and a socket after the first round: its socket shows in
  // the next connection listing, its GPU use only after the descriptor
  // lists are rebuilt more than 30 s after the first round (at T + 30,
  // together with a connection listing).
  proc.file("8/io", "read_bytes: 0\n");
  proc.link("8/fd/5", "/dev/dri/card0");
  proc.link("8/fd/6", "socket:[66]");
  proc.file("8/fdinfo/5", "drm-client-id:\t4\ndrm-memory-vram:\t1 KiB\n");
  proc.file("net/udp", "heading\n 0: 00000000:14E9 00000000:0000 07 0 0 0 0 0 66 2\n");
  for (double t = T + 5; t <= T + 120; t += 5) {
    fake_now = t + 0.5;
    run_round(state, settings, steps, t);
    const auto procs = read_json(run, "procs.json");
    EXPECT_EQ(procs["ts"], t);
    EXPECT_EQ(procs["gpu"].contains("8"), t >= T + 30) << t;
    EXPECT_EQ(procs["gpu"]["7"]["mem"], 2048) << t;
    if (t >= T + 10) {
      EXPECT_EQ(read_json(run, "conns.json")["conns"],
                ordered_json::parse(R"([[8,"udp","0.0.0.0",5353,null,null,"NONE"]])"))
          << t;
    }
    const double pss_at = t >= T + 120 ? T + 120 : t >= T + 60 ? T + 60
                                                               : T;
    EXPECT_EQ(procs["pss_ts"], pss_at) << t;
    EXPECT_EQ(procs["pss"]["7"], pss_at == T ? 1024 : 2048) << t;
    const double conns_at = t - std::fmod(t, 10);
    const double conns_ts = conns_at == T ? T + 0.25 : conns_at + 0.5;
    EXPECT_EQ(read_json(run, "conns.json")["ts"], conns_ts) << t;
    EXPECT_EQ(read_json(run, "lan.json")["ts"], conns_ts) << t;
  }
  EXPECT_EQ(rec.routing, 1 + 4);  // 1030, 1060, 1090, 1120
  EXPECT_EQ(rec.smart, 1);
  EXPECT_EQ(rec.watch, 1 + 24);

  // Once nethogs has published a table, net.json follows every round.
  rec.net = NetSnapshot{net_table({{42, 1.5, 2, "curl"}}), 990.5, std::nullopt};
  fake_now = T + 125.5;
  run_round(state, settings, steps, T + 125);
  EXPECT_EQ(read_json(run, "procs.json")["gpu"]["8"], ordered_json::parse(R"({"pct":0.0,"mem":1024})"));
  EXPECT_EQ(slurp(run.path("net.json")), R"({"ts":1700000125.5,"started":990.5,"procs":{"42":[1.5,2.0,"curl"]}})");

  // The stop removes the six files but not leftover temporary files.
  run.file("smart.json", "{}");
  run.file("routing.json", "{}");
  run.file(".smart.json.tmp", "{");
  stop_helper(steps);
  EXPECT_EQ(rec.stops, 1);
  for (const auto name : kRunFiles) EXPECT_FALSE(std::filesystem::exists(run.path(std::string(name)))) << name;
  EXPECT_TRUE(std::filesystem::exists(run.path(".smart.json.tmp")));
}

// A side thread the system refuses is tried again in the following rounds,
// until one starts; then its step keeps its spacing again.
TEST_F(CycleTest, RefusedSideThreadsAreTriedAgainNextRound) {
  ProcTree proc;
  CycleState state(proc.root());
  state.now = [] { return fake_now; };
  Recorder rec;
  rec.smart_starts = rec.routing_starts = false;
  const SideSteps steps = rec.steps();
  constexpr double T = 1'700'000'000;
  for (double t = T; t <= T + 60; t += 5) {
    fake_now = t;
    if (t == T + 15) rec.smart_starts = true;
    if (t == T + 20) rec.routing_starts = true;
    run_round(state, HelperSettings{5, 60}, steps, t);
  }
  EXPECT_EQ(rec.smart, 4);        // T, +5, +10 refused; +15 started, then not within the hour
  EXPECT_EQ(rec.routing, 4 + 2);  // T to +15 refused; +20 started; again at +50
}

// A side thread whose run failed (an exception ended it) makes its step due
// again the next round; the listener is offered its retry every round.
TEST_F(CycleTest, FailedSideRunsAreTriedAgainNextRound) {
  ProcTree proc;
  CycleState state(proc.root());
  state.now = [] { return fake_now; };
  Recorder rec;
  const SideSteps steps = rec.steps();
  constexpr double T = 1'700'000'000;
  for (double t = T; t <= T + 60; t += 5) {
    fake_now = t;
    run_round(state, HelperSettings{5, 60}, steps, t);
    // Each run started at T and +5 fails before the next round.
    if (t <= T + 5) rec.smart_failed = rec.routing_failed = true;
  }
  EXPECT_EQ(rec.smart, 3);        // T, +5 and +10; then not within the hour
  EXPECT_EQ(rec.routing, 3 + 1);  // T, +5, +10; again at +40
  EXPECT_EQ(rec.listener_tries, 13);
}

// While the nethogs supervisor cannot be started, net.json says why; once it
// runs, the reason goes until its first table.
TEST_F(CycleTest, NetJsonCarriesTheSupervisorsStartError) {
  ProcTree proc;
  CycleState state(proc.root());
  state.now = [] { return fake_now; };
  Recorder rec;
  const SideSteps steps = rec.steps();
  fake_now = 1'700'000'000.5;
  rec.net = NetSnapshot{nullptr, 0, "nethogs supervisor thread: Resource temporarily unavailable"};
  run_round(state, HelperSettings{}, steps, 1'700'000'000);
  EXPECT_EQ(slurp(run.path("net.json")),
            R"({"ts":1700000000.5,"started":0.0,"procs":{},"error":"nethogs supervisor thread: )"
            R"(Resource temporarily unavailable"})");
  rec.net.reset();
  run_round(state, HelperSettings{}, steps, 1'700'000'005);
  EXPECT_FALSE(std::filesystem::exists(run.path("net.json")));
  rec.net = NetSnapshot{net_table({{1, 1, 2, "a"}, {9, INFINITY, NAN, "b\"\x01"}}), 7, std::nullopt};
  run_round(state, HelperSettings{}, steps, 1'700'000'010);
  EXPECT_EQ(slurp(run.path("net.json")),
            R"({"ts":1700000000.5,"started":7.0,"procs":{"1":[1.0,2.0,"a"],"9":[null,null,"b\"\u0001"]}})");
}

TEST_F(CycleTest, CycleWithoutSideStepsWritesLanEmptyState) {
  ProcTree proc;
  CycleState state(proc.root());
  run_round(state, HelperSettings{}, SideSteps{}, 1'700'000'000);
  EXPECT_EQ(read_json(run, "procs.json").dump(),
            R"({"ts":1700000000.0,"io":{},"pss":{},"pss_ts":1700000000.0,"gpu":{}})");
  const auto lan = read_json(run, "lan.json");
  EXPECT_EQ(lan["error"], nullptr);
  EXPECT_EQ(lan["ifaces"], ordered_json::object());
  EXPECT_EQ(read_json(run, "conns.json")["conns"], ordered_json::array());
}

// A /proc that cannot be listed is no machine without processes: procs.json
// and conns.json keep what they hold, round after round, and each says why
// once; their steps are due again, and once /proc can be read the files are
// written again and say so. The other steps go on meanwhile.
TEST_F(CycleTest, AProcThatCannotBeListedKeepsItsFilesAndSaysWhyOnce) {
  ProcTree machine;
  const std::string proc = machine.path("proc");
  machine.file("proc/7/io", "read_bytes: 1\nwrite_bytes: 2\n");
  machine.file("proc/net/tcp", "heading\n 0: 0100007F:0016 00000000:0000 0A 0 0 0 0 0 55 1\n");
  machine.link("proc/7/fd/3", "socket:[55]");
  CycleState state(proc);
  state.now = [] { return fake_now; };
  Recorder rec;
  const SideSteps steps = rec.steps();
  double t = 1'700'000'000;
  const auto rounds = [&] {
    for (int i = 0; i < 3; ++i, t += 10) {
      fake_now = t + 0.25;
      run_round(state, HelperSettings{5, 60}, steps, t);
      EXPECT_EQ(read_json(run, "lan.json")["ts"], fake_now);
    }
  };
  rounds();
  const std::string procs = slurp(run.path("procs.json")), conns = slurp(run.path("conns.json"));
  ASSERT_NE(procs.find(R"("io":{"7":[1,2]})"), std::string::npos);
  ASSERT_NE(conns.find(R"([7,"tcp")"), std::string::npos);

  std::optional<testing_support::WithoutReadOverride> as_its_mode_says;
  const auto both = [&](const std::string& why) {
    return fmt::format("procs.json: not written: {0}: {1}\nconns.json: not written: {0}: {1}\n", proc, why);
  };
  struct Phase {
    const char* what;
    std::function<void()> set;
    std::string said;
    bool kept;
  };
  const Phase phases[] = {
      {"/proc missing", [&] { std::filesystem::rename(proc, machine.path("away")); },
       both("No such file or directory (os error 2)"), true},
      {"/proc unreadable",
       [&] {
         std::filesystem::rename(machine.path("away"), proc);
         std::filesystem::permissions(proc, std::filesystem::perms::none);
         as_its_mode_says.emplace();
       },
       both("Permission denied (os error 13)"), true},
      {"/proc read again",
       [&] {
         as_its_mode_says.reset();
         std::filesystem::permissions(proc, std::filesystem::perms::owner_all);
       },
       "procs.json: written again\nconns.json: written again\n", false},
  };
  const testing_support::StderrToFile err;
  std::string said;
  for (const Phase& phase : phases) {
    phase.set();
    rounds();
    said += phase.said;
    EXPECT_EQ(err.text(), said) << phase.what;
    EXPECT_EQ(slurp(run.path("procs.json")) == procs, phase.kept) << phase.what;
    EXPECT_EQ(slurp(run.path("conns.json")) == conns, phase.kept) << phase.what;
  }
  EXPECT_EQ(read_json(run, "procs.json")["io"], ordered_json::parse(R"({"7":[1,2]})"));
  EXPECT_EQ(rec.watch, 9 + 3);
}

// Reads that run out of descriptors with /proc listed keep the files as
// well: the lines name /proc, where the reads failed (the writer, which
// needs descriptors too, says its own).
TEST_F(CycleTest, ReadsThatRunOutOfDescriptorsKeepTheFiles) {
  ProcTree proc;
  proc.file("7/io", "read_bytes: 1\nwrite_bytes: 2\n");
  proc.file("net/tcp", "heading\n 0: 0100007F:0016 00000000:0000 0A 0 0 0 0 0 55 1\n");
  proc.link("7/fd/3", "socket:[55]");
  const SideSteps steps;
  {
    // The sanitizers check a dynamic type the first time they meet it and
    // need a pipe to look: a round with descriptors to spare meets them.
    CycleState warm(proc.root());
    run_round(warm, HelperSettings{5, 60}, steps, 1'600'000'000);
    for (const char* name : {"procs.json", "conns.json", "lan.json"}) std::filesystem::remove(run.path(name));
  }
  CycleState state(proc.root());
  state.now = [] { return fake_now; };
  const testing_support::StderrToFile err;
  {
    const testing_support::DescriptorsLeft one(1);
    for (double t = 1'700'000'000; t < 1'700'000'030; t += 10) {
      fake_now = t;
      run_round(state, HelperSettings{5, 60}, steps, t);
    }
  }
  const std::string why = "Too many open files (os error 24)";
  EXPECT_EQ(err.text(), fmt::format("procs.json: not written: {0}: {2}\n"
                                    "conns.json: not written: {0}: {2}\n"
                                    "lan.json: not written: {1}/.lan.json.tmp: {2}\n",
                                    proc.root(), run.root(), why));
  EXPECT_FALSE(std::filesystem::exists(run.path("procs.json")));
}

// While set, an open of one kind of per-process file ("io", "fd", ...)
// relative to a proc root fails with `failing_error`, as when this process
// has run out of descriptors or memory; every other open, the run
// directory's writer's included, goes through.
std::atomic<const char*> failing_kind{nullptr};
std::atomic<int> failing_error{0};

bool failing_open(const char* path) {
  const char* kind = failing_kind.load();
  if (kind == nullptr || path == nullptr || path[0] < '0' || path[0] > '9') return false;
  const char* slash = std::strchr(path, '/');
  if (slash == nullptr) return false;
  const std::string_view rest(slash + 1), wanted(kind);
  return wanted.ends_with('/') ? rest.starts_with(wanted) : rest == wanted;
}

}  // namespace
}  // namespace lorquin

// Every openat of this test program passes here first.
extern "C" int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (lorquin::failing_open(path)) {
    errno = lorquin::failing_error.load();
    return -1;
  }
  using Openat = int (*)(int, const char*, int, ...);
  static const auto real = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, "openat"));
  return real(dir, path, flags, mode);
}

namespace lorquin {
namespace {

// A round in which only the reads of the processes' own files run out
// (descriptors or memory) while the writer can still write leaves procs.json
// as it was, byte for byte, and says why; whichever read of the round it is:
// the PSS pass, the descriptor scan, the GPU's fdinfo or the io counters.
// Each round starts from a fresh state, so that every file is opened.
TEST_F(CycleTest, ARoundWhosePerProcessReadsRunOutLeavesProcsJsonAsItWas) {
  ProcTree proc;
  proc.file("7/io", "read_bytes: 1\nwrite_bytes: 2\n");
  proc.file("7/smaps_rollup", "Pss: 1 kB\n");
  proc.link("7/fd/4", "/dev/dri/renderD128");
  proc.file("7/fdinfo/4", "drm-client-id:\t3\ndrm-memory-vram:\t2 KiB\n");
  proc.file("net/tcp", "heading\n");
  struct Case {
    const char* kind;
    int error;
  };
  std::vector<Case> cases;
  for (const int error : {EMFILE, ENOMEM})
    for (const char* kind : {"smaps_rollup", "fd", "fdinfo/", "io"}) cases.push_back({kind, error});
  double t = 1'700'000'000;
  for (const Case& c : cases) {
    const SideSteps steps;
    proc.file("7/io", fmt::format("read_bytes: {}\nwrite_bytes: 2\n", t));
    {
      CycleState state(proc.root());
      state.now = [] { return fake_now; };
      fake_now = t;
      run_round(state, HelperSettings{5, 60}, steps, t);
    }
    const std::string before = slurp(run.path("procs.json"));
    ASSERT_NE(before.find(R"("io":{"7":[)"), std::string::npos) << c.kind;
    ASSERT_NE(before.find(R"("gpu":{"7":)"), std::string::npos) << c.kind;

    t += 100;
    proc.file("7/io", fmt::format("read_bytes: {}\nwrite_bytes: 2\n", t));
    const testing_support::StderrToFile err;
    {
      CycleState state(proc.root());
      state.now = [] { return fake_now; };
      fake_now = t;
      failing_error = c.error;
      failing_kind = c.kind;
      run_round(state, HelperSettings{5, 60}, steps, t);
      failing_kind = nullptr;
    }
    EXPECT_EQ(slurp(run.path("procs.json")), before) << c.kind << " " << c.error;
    EXPECT_NE(err.text().find(fmt::format("procs.json: not written: {}: {}\n", proc.root(), os_error_text(c.error))),
              std::string::npos)
        << c.kind << " " << c.error << ": " << err.text();
    // The writer could write meanwhile.
    EXPECT_EQ(read_json(run, "lan.json")["ts"], t) << c.kind << " " << c.error;
    t += 100;
  }
}

TEST(OnSignal, ClearsKeepRunning) {
  keep_running = true;
  on_signal(SIGTERM);
  EXPECT_FALSE(keep_running.load());
  keep_running = true;
}

}  // namespace
}  // namespace lorquin

namespace lorquin {
namespace {

// What the listener merges into the shared state is what the next lan.json
// round carries, and the listener's stop reason goes out as "error".
TEST_F(CycleTest, CycleWritesTheListenersLanState) {
  ProcTree proc;
  CycleState state(proc.root());
  SideSteps steps;
  merge_lan_event_at(*steps.lan, 1'700'000'000, "eth0", "ARP", "aa:bb:cc:dd:ee:ff",
                     ordered_json::parse(R"({"mac":"aa:bb:cc:dd:ee:ff","ip":"10.0.0.7"})"));
  store_lan_error(*steps.lan, "listener stopped");
  run_round(state, HelperSettings{}, steps, 1'700'000'000);
  const auto lan = read_json(run, "lan.json");
  EXPECT_EQ(lan["error"], "listener stopped");
  ASSERT_TRUE(lan["ifaces"].contains("eth0"));
  EXPECT_NE(lan["ifaces"]["eth0"].dump().find("10.0.0.7"), std::string::npos);
}

}  // namespace
}  // namespace lorquin
