#include "helper/src/runfiles.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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
using ProcTree = testing_support::FixtureTree;

mode_t file_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class RunDirTest : public ::testing::Test {
 protected:
  ProcTree run;
  ScopedEnv env{"LORQUIN_RUN_DIR", run.root().c_str()};
};

TEST_F(RunDirTest, WriteIsCompactWithMode0644EvenUnderOpenUmask) {
  const mode_t old = umask(0);
  ordered_json value = ordered_json::object();
  value["ts"] = 1.5;
  value["name"] = "a b\xff";
  value["list"] = ordered_json::array({1, 2});
  write_json_file("procs.json", value);
  umask(old);
  EXPECT_EQ(slurp(run.path("procs.json")), "{\"ts\":1.5,\"name\":\"a b\xEF\xBF\xBD\",\"list\":[1,2]}");
  EXPECT_EQ(file_mode(run.path("procs.json")), 0644u);
  EXPECT_FALSE(std::filesystem::exists(run.path(".procs.json.tmp")));
}

TEST_F(RunDirTest, FailedWriteKeepsOldFileAndLeavesTempNeverWritableByOthers) {
  write_json_file("conns.json", ordered_json::parse(R"({"ts":1})"));
  // A write that fails half-way: the file-size limit stops it.
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  const mode_t old_mask = umask(0);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  write_json_file("conns.json", ordered_json::parse(R"({"ts":2,"conns":["long enough to pass the limit"]})"));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  umask(old_mask);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(slurp(run.path("conns.json")), R"({"ts":1})");
  EXPECT_EQ(file_mode(run.path(".conns.json.tmp")), 0644u);
  // The next round writes again over the leftover.
  write_json_file("conns.json", ordered_json::parse(R"({"ts":3})"));
  EXPECT_EQ(slurp(run.path("conns.json")), R"({"ts":3})");
}

TEST_F(RunDirTest, PlantedTempNamesNeverRedirectTheWrite) {
  run.file("victim", "keep me");
  run.link(".lan.json.tmp", run.path("victim"));
  write_json_file("lan.json", ordered_json::parse(R"({"ts":1})"));
  EXPECT_EQ(slurp(run.path("victim")), "keep me");
  EXPECT_EQ(slurp(run.path("lan.json")), R"({"ts":1})");

  ASSERT_EQ(link(run.path("victim").c_str(), run.path(".net.json.tmp").c_str()), 0);
  write_json_file("net.json", ordered_json::parse(R"({"ts":2})"));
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
      write_json_file("procs.json", ordered_json::parse(want));
      EXPECT_EQ(slurp(run.path("procs.json")), want) << c.what;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp))) << c.what;
    }
    EXPECT_EQ(slurp(outside.path("victim/keep")), "keep me") << c.what;
  }
}

TEST_F(RunDirTest, ConcurrentWritersOfOneFileNeverMix) {
  // Two routing rounds overlapping: readers must always see one whole file.
  const auto value_of = [](char fill) {
    ordered_json v = ordered_json::object();
    v["ts"] = 1;
    v["pad"] = std::string(20000, fill);
    return v;
  };
  const ordered_json a = value_of('a'), b = value_of('b');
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
      for (int i = 0; i < 80; ++i) write_json_file("routing.json", w % 2 ? a : b);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  const auto last = ordered_json::parse(slurp(run.path("routing.json")));
  EXPECT_TRUE(last == a || last == b);
}

TEST_F(RunDirTest, UnwritableDirectoryIsSilent) {
  ScopedEnv missing("LORQUIN_RUN_DIR", run.path("no/such/dir").c_str());
  write_json_file("procs.json", ordered_json::object());
  EXPECT_FALSE(std::filesystem::exists(run.path("no")));
}

}  // namespace
}  // namespace lorquin
