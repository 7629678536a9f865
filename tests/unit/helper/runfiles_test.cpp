#include "helper/src/runfiles.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::StderrToFile;
using ProcTree = testing_support::FixtureTree;

mode_t file_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file of 20 kB whose content shows which writer wrote it.
ordered_json padded(char fill) {
  ordered_json v = ordered_json::object();
  v["ts"] = 1;
  v["pad"] = std::string(20000, fill);
  return v;
}

class RunDirTest : public ::testing::Test {
 protected:
  ProcTree run;
  ScopedEnv env{"LORQUIN_RUN_DIR", run.root().c_str()};
  RunFiles files;  // one writer for every thread of a test, as in the helper
};

TEST_F(RunDirTest, WriteIsCompactWithMode0644EvenUnderOpenUmask) {
  const mode_t old = umask(0);
  ordered_json value = ordered_json::object();
  value["ts"] = 1.5;
  value["name"] = "a b\xff";
  value["list"] = ordered_json::array({1, 2});
  files.write_json_file("procs.json", value);
  umask(old);
  EXPECT_EQ(slurp(run.path("procs.json")), "{\"ts\":1.5,\"name\":\"a b\xEF\xBF\xBD\",\"list\":[1,2]}");
  EXPECT_EQ(file_mode(run.path("procs.json")), 0644u);
  EXPECT_FALSE(std::filesystem::exists(run.path(".procs.json.tmp")));
}

// A write that fails keeps the file as it was and takes its temporary file
// away at once: on a shared /run a full file system gets its room back, and
// the other files are written meanwhile. The next write goes through.
TEST_F(RunDirTest, AFailedWriteKeepsTheOldFileAndRemovesItsTemporaryFile) {
  struct Case {
    const char* what;
    std::function<void()> before, after;
  };
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  const Case cases[] = {
      // A write that fails half-way: the file-size limit stops it.
      {"write cut short",
       [&] {
         std::signal(SIGXFSZ, SIG_IGN);
         struct rlimit small = old_limit;
         small.rlim_cur = 16;
         setrlimit(RLIMIT_FSIZE, &small);
       },
       [&] {
         setrlimit(RLIMIT_FSIZE, &old_limit);
         std::signal(SIGXFSZ, SIG_DFL);
       }},
      // A rename refused: a directory stands at the file's name.
      {"rename refused",
       [&] {
         std::filesystem::remove(run.path("conns.json"));
         run.file("conns.json/keep", "keep me");
       },
       [&] { std::filesystem::remove_all(run.path("conns.json")); }},
  };
  const mode_t old_mask = umask(0);
  for (const Case& c : cases) {
    files.write_json_file("conns.json", ordered_json::parse(R"({"ts":1})"));
    const std::string before = std::filesystem::is_directory(run.path("conns.json")) ? "" : slurp(run.path("conns.json"));
    c.before();
    files.write_json_file("conns.json", ordered_json::parse(R"({"ts":2,"conns":["long enough to pass the limit"]})"));
    files.write_json_file("procs.json", ordered_json::parse(R"({"ts":2})"));
    const bool kept = std::filesystem::is_directory(run.path("conns.json"))
                          ? slurp(run.path("conns.json/keep")) == "keep me"
                          : slurp(run.path("conns.json")) == before;
    c.after();
    EXPECT_TRUE(kept) << c.what;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(run.path(".conns.json.tmp")))) << c.what;
    EXPECT_EQ(slurp(run.path("procs.json")), R"({"ts":2})") << c.what;
    files.write_json_file("conns.json", ordered_json::parse(R"({"ts":3})"));
    EXPECT_EQ(slurp(run.path("conns.json")), R"({"ts":3})") << c.what;
  }
  umask(old_mask);
}

TEST_F(RunDirTest, PlantedTempNamesNeverRedirectTheWrite) {
  run.file("victim", "keep me");
  run.link(".lan.json.tmp", run.path("victim"));
  files.write_json_file("lan.json", ordered_json::parse(R"({"ts":1})"));
  EXPECT_EQ(slurp(run.path("victim")), "keep me");
  EXPECT_EQ(slurp(run.path("lan.json")), R"({"ts":1})");

  ASSERT_EQ(link(run.path("victim").c_str(), run.path(".net.json.tmp").c_str()), 0);
  files.write_json_file("net.json", ordered_json::parse(R"({"ts":2})"));
  EXPECT_EQ(slurp(run.path("victim")), "keep me");
  EXPECT_EQ(slurp(run.path("net.json")), R"({"ts":2})");
}

// Whatever is not a regular file at a temporary name is removed and the
// write goes through, this round and every later one; nothing outside the
// planted entry is touched.
TEST_F(RunDirTest, NonRegularTempNamesAreRemovedBeforeTheWrite) {
  ProcTree outside;
  outside.file("victim/keep", "keep me");
  const auto plant_socket = [](const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  };
  struct Case {
    std::string_view what;
    std::function<void(const std::string& tmp)> plant;
  };
  const Case cases[] = {
      {"FIFO without a reader", [](const std::string& tmp) { ASSERT_EQ(mkfifo(tmp.c_str(), 0644), 0); }},
      {"socket", plant_socket},
      {"empty directory", [](const std::string& tmp) { ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0); }},
      {"directory tree with a link out",
       [&](const std::string& tmp) {
         std::filesystem::create_directories(tmp + "/a/b");
         std::ofstream(tmp + "/a/b/f") << "x";
         ASSERT_EQ(mkfifo((tmp + "/a/fifo").c_str(), 0644), 0);
         std::filesystem::create_directory_symlink(outside.path("victim"), tmp + "/a/out");
       }},
      {"link to a directory",
       [&](const std::string& tmp) { std::filesystem::create_directory_symlink(outside.path("victim"), tmp); }},
  };
  int ts = 0;
  for (const auto& c : cases) {
    const std::string tmp = run.path(".procs.json.tmp");
    c.plant(tmp);
    for (int round = 0; round < 2; ++round) {
      const std::string want = fmt::format(R"({{"ts":{}}})", ++ts);
      files.write_json_file("procs.json", ordered_json::parse(want));
      EXPECT_EQ(slurp(run.path("procs.json")), want) << c.what;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp))) << c.what;
    }
    EXPECT_EQ(slurp(outside.path("victim/keep")), "keep me") << c.what;
  }
}

TEST_F(RunDirTest, ConcurrentWritersOfOneFileNeverMix) {
  // Two routing rounds overlapping: readers must always see one whole file.
  const ordered_json a = padded('a'), b = padded('b');
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(run.path("routing.json"), std::ios::binary);
      if (!in) continue;  // not written yet
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const auto parsed = ordered_json::parse(text, nullptr, false);
      if (parsed.is_discarded() || (parsed != a && parsed != b)) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 80; ++i) files.write_json_file("routing.json", w % 2 ? a : b);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  const auto last = ordered_json::parse(slurp(run.path("routing.json")));
  EXPECT_TRUE(last == a || last == b);
}

// Holds one thread before each of its system calls, as a loaded machine may
// leave a writer unscheduled at any point of its write, until the other
// writers have finished `writes_per_hold` more writes, or for at most
// `limit` (when the held thread holds what they wait for, they cannot).
class SyscallStaller {
 public:
  // The thread that answers the held one's calls starts here: once held, a
  // thread could not start it.
  SyscallStaller(const std::atomic<int>& others_done, int writes_per_hold, std::chrono::microseconds limit)
      : others_done_(others_done), writes_per_hold_(writes_per_hold), limit_(limit), server_([this] { serve(); }) {}
  ~SyscallStaller() {
    int none = kNotYet;
    listener_.compare_exchange_strong(none, kNoListener);
    server_.join();
  }
  SyscallStaller(const SyscallStaller&) = delete;
  SyscallStaller& operator=(const SyscallStaller&) = delete;

  // Called on the thread to hold, which is held from then until it ends.
  // False when the system offers no seccomp listener.
  bool hold_this_thread() {
    sock_filter every_call[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)};
    sock_fprog program{1, every_call};
    long fd = -1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
      fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    listener_ = fd < 0 ? kNoListener : static_cast<int>(fd);
    return fd >= 0;
  }

  int holds() const { return holds_; }

 private:
  static constexpr int kNotYet = -1;
  static constexpr int kNoListener = -2;

  void serve() {
    while (listener_ == kNotYet) sched_yield();
    const int listener = listener_;
    if (listener == kNoListener) return;
    for (;;) {
      pollfd ready{listener, POLLIN, 0};
      if (poll(&ready, 1, -1) < 0) continue;
      if ((ready.revents & POLLIN) == 0) break;  // the held thread has ended
      seccomp_notif call{};
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;
      const int before = others_done_;
      const auto until = std::chrono::steady_clock::now() + limit_;
      while (others_done_ - before < writes_per_hold_ && std::chrono::steady_clock::now() < until) sched_yield();
      ++holds_;
      seccomp_notif_resp go{};
      go.id = call.id;
      go.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go);
    }
    close(listener);
  }

  const std::atomic<int>& others_done_;
  const int writes_per_hold_;
  const std::chrono::microseconds limit_;
  std::atomic<int> listener_{kNotYet};
  std::atomic<int> holds_{0};
  std::thread server_;
};

// One writer is held before every system call of its writes while five
// others write the same file: a writer never moves into place a file another
// has not finished, nor removes another's temporary file, so readers only
// ever see the whole file.
TEST_F(RunDirTest, WriterHeldAnywhereNeverLetsAPartFileIn) {
  const ordered_json a = padded('a'), b = padded('b');
  // Both values have the same size: any other size is a file caught
  // part-written, and a size is quick enough to read to catch one that
  // stands in place only for a moment.
  const std::size_t whole = a.dump().size();
  ASSERT_EQ(b.dump().size(), whole);
  const std::string target = run.path("routing.json");

  std::atomic<bool> done{false}, held_done{false}, holding{false};
  std::atomic<int> bad{0}, looks{0}, others_done{0};
  SyscallStaller staller(others_done, 2, std::chrono::milliseconds(2));
  std::thread reader([&] {
    while (!done) {
      struct stat st {};
      if (stat(target.c_str(), &st) != 0) continue;  // not written yet
      ++looks;
      if (static_cast<std::size_t>(st.st_size) != whole) ++bad;
    }
  });
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    holding = staller.hold_this_thread();
    if (holding)
      for (int i = 0; i < 40; ++i) files.write_json_file("routing.json", a);
    held_done = true;
  });
  for (int w = 1; w < 6; ++w) {
    writers.emplace_back([&, w] {
      while (!held_done) {
        files.write_json_file("routing.json", w % 2 ? a : b);
        ++others_done;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  ASSERT_TRUE(holding) << "no seccomp listener for the held thread";
  EXPECT_GT(staller.holds(), 40);
  EXPECT_EQ(bad.load(), 0) << "of " << looks.load() << " looks";
}

// Each file has its own writes: a writer held before every system call of
// its write of routing.json (a long write, a loaded machine) holds back no
// write of procs.json. Each hold ends once procs.json has been written
// again, or after a while when it cannot be.
TEST_F(RunDirTest, AWriteOfOneFileHoldsBackNoOtherFile) {
  std::atomic<bool> stop_others{false}, holding{false};
  std::atomic<int> others_done{0}, during{-1}, holds{0};
  SyscallStaller staller(others_done, 1, std::chrono::seconds(5));
  std::thread other([&] {
    while (!stop_others) {
      files.write_json_file("procs.json", padded('b'));
      ++others_done;
    }
  });
  const std::string text = padded('a').dump();
  std::thread held([&] {
    // Once before it is held: what a first write sets up (its allocations
    // among others, which another thread may wait for) is there.
    files.write_json_text("routing.json", text);
    holding = staller.hold_this_thread();
    const int before = others_done;
    if (holding) files.write_json_text("routing.json", text);
    during = others_done - before;
    holds = staller.holds();
  });
  held.join();
  stop_others = true;
  other.join();
  ASSERT_TRUE(holding) << "no seccomp listener for the held thread";
  EXPECT_GT(holds.load(), 2);
  // Every hold of the routing.json write saw procs.json written again.
  EXPECT_GE(during.load(), holds.load());
  EXPECT_EQ(ordered_json::parse(slurp(run.path("routing.json"))), padded('a'));
}

// After the stop has removed the files, a side thread that outlived its wait
// writes nothing: no file comes back.
TEST_F(RunDirTest, NothingIsWrittenAfterTheStop) {
  files.write_json_file("routing.json", ordered_json::parse(R"({"ts":1})"));
  files.remove_all();
  EXPECT_FALSE(std::filesystem::exists(run.path("routing.json")));
  files.write_json_file("routing.json", ordered_json::parse(R"({"ts":2})"));
  files.write_json_text("procs.json", R"({"ts":2})");
  EXPECT_TRUE(std::filesystem::is_empty(run.root()));
}

TEST_F(RunDirTest, AMissingDirectoryIsSaidAndNeverMade) {
  ScopedEnv missing("LORQUIN_RUN_DIR", run.path("no/such/dir").c_str());
  const StderrToFile err;
  files.write_json_file("procs.json", ordered_json::object());
  EXPECT_FALSE(std::filesystem::exists(run.path("no")));
  EXPECT_EQ(err.text(), "run directory: " + run.path("no/such/dir") + ": No such file or directory (os error 2)\n");
}

// A file that cannot be written keeps what it holds and says why on
// standard error: once for as long as the cause stands, again when it
// changes, and once when the file is written again. A run directory that
// cannot be opened is said once for all its files. Every round writes each
// file again, so each step here is written three times.
TEST_F(RunDirTest, AFileThatCannotBeWrittenIsSaidOncePerCause) {
  const std::string not_dir = run.file("not-a-dir", "");
  const std::string procs = run.path("procs.json");
  struct Step {
    const char* what;
    std::function<void()> before;
    std::function<void(RunFiles&)> write;
    std::string said;  // with "@" for the run directory
  };
  const auto write_procs = [](RunFiles& f) { f.write_json_text("procs.json", R"({"ts":2})"); };
  const auto write_both = [](RunFiles& f) {
    f.write_json_text("procs.json", R"({"ts":2})");
    f.write_json_text("conns.json", R"({"ts":2})");
  };
  const Step steps[] = {
      {"a file at the run directory's path", [&] { setenv("LORQUIN_RUN_DIR", not_dir.c_str(), 1); }, write_both,
       "run directory: " + not_dir + ": Not a directory (os error 20)\n"},
      {"the directory back, a directory at the file's name",
       [&] {
         setenv("LORQUIN_RUN_DIR", run.root().c_str(), 1);
         std::filesystem::create_directory(procs);
       },
       write_both,
       "run directory: open again\nprocs.json: not written: " + procs + ": Is a directory (os error 21)\n"},
      {"a read that failed for the same file", [] {},
       [](RunFiles& f) { f.keep("procs.json", "/proc: Permission denied (os error 13)"); },
       "procs.json: not written: /proc: Permission denied (os error 13)\n"},
      {"the same read still failing", [] {},
       [](RunFiles& f) { f.keep("procs.json", "/proc: Permission denied (os error 13)"); }, ""},
      {"written again", [&] { std::filesystem::remove(procs); }, write_procs, "procs.json: written again\n"},
      {"and again", [] {}, write_procs, ""},
  };
  const StderrToFile err;
  std::string said;
  for (const Step& step : steps) {
    step.before();
    for (int round = 0; round < 3; ++round) step.write(files);
    said += step.said;
    EXPECT_EQ(err.text(), said) << step.what;
  }
  EXPECT_EQ(slurp(procs), R"({"ts":2})");
}

// A stand-in (what a file holds when its content could not be had) is
// written and says its cause once per cause; it is no whole write, so a
// cause said stays said until the file is written whole again, and a
// stand-in without a cause says nothing. Each step is written three times,
// as each round would.
TEST_F(RunDirTest, AStandInSaysItsCauseOnceAndIsNoWholeWrite) {
  const std::string routing = run.path("routing.json");
  const ordered_json stand_in = {{"ts", 1}, {"error", "beyond"}};
  const ordered_json other = {{"ts", 2}, {"error", "stuck"}};
  struct Step {
    const char* what;
    std::function<void(RunFiles&)> write;
    std::string file;
    std::string said;
  };
  const Step steps[] = {
      {"written whole", [](RunFiles& f) { f.write_json_text("routing.json", R"({"ts":0})"); }, R"({"ts":0})", ""},
      {"a stand-in with its cause",
       [&](RunFiles& f) { EXPECT_TRUE(f.write_stand_in("routing.json", stand_in, "the answers make too much")); },
       stand_in.dump(), "routing.json: the answers make too much\n"},
      {"a stand-in without one", [&](RunFiles& f) { EXPECT_TRUE(f.write_stand_in("routing.json", other)); },
       other.dump(), ""},
      {"a stand-in that no longer holds",
       [&](RunFiles& f) {
         EXPECT_FALSE(f.write_stand_in("routing.json", stand_in, "another cause", [] { return false; }));
       },
       other.dump(), ""},
      {"written whole again", [](RunFiles& f) { f.write_json_text("routing.json", R"({"ts":3})"); }, R"({"ts":3})",
       "routing.json: written again\n"},
      {"the cause again", [&](RunFiles& f) { EXPECT_TRUE(f.write_stand_in("routing.json", stand_in, "the answers make too much")); },
       stand_in.dump(), "routing.json: the answers make too much\n"},
  };
  const StderrToFile err;
  std::string said;
  for (const Step& step : steps) {
    for (int round = 0; round < 3; ++round) step.write(files);
    said += step.said;
    EXPECT_EQ(err.text(), said) << step.what;
    EXPECT_EQ(slurp(routing), step.file) << step.what;
  }
}

// A stand-in's condition is asked with the file's writes held off: a writer
// of the content that comes while it is asked writes after the stand-in,
// never before it, so the content stands.
TEST_F(RunDirTest, AStandInsConditionHoldsOffTheFilesOtherWriters) {
  std::thread writer;
  std::atomic<bool> writing{false};
  const bool written = files.write_stand_in("routing.json", ordered_json{{"ts", 1}}, {}, [&] {
    writer = std::thread([&] {
      writing.store(true);
      files.write_json_text("routing.json", R"({"ts":2})");
    });
    while (!writing.load()) std::this_thread::yield();
    return true;
  });
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(slurp(run.path("routing.json")), R"({"ts":2})");
}

}  // namespace
}  // namespace lorquin
