/*
 * Tests the /proc readers on fixture trees and on the real /proc. ProcDir::read_record returns a
 * whole record file under a pid or nothing. for_each_fd_link_at walks a descriptor directory's
 * links through a dirent buffer that the caller supplies. KeptRecords holds record files open
 * between reads, up to a limit, and keep_only drops those of pids no longer listed. Kept files
 * need descriptors above 1024, so make_room_for_kept_files raises the soft limit first.
 */
#include "probes/src/procdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/unit/probes/fixture_tree.hpp"

namespace lorquin {
namespace {

using ProcTree = testing_support::FixtureTree;

TEST(ProcDirRead, WholeFilesOnly) {
  ProcTree proc;
  const std::string big(3 * kRecordReadChunk + 17, 'x');  // needs the buffer to grow
  proc.file("5/io", "read_bytes: 1\n");
  proc.file("5/big", big);
  proc.file("5/empty", "");
  proc.file("5/bad", "a\xff");
  ProcDir dir(proc.root());
  EXPECT_EQ(dir.read_record(5, "big"), big);
  EXPECT_EQ(dir.read_record(5, "io"), "read_bytes: 1\n");  // the reused buffer holds no leftovers
  EXPECT_EQ(dir.read_record(5, "empty"), "");
  // The file bad reads as nullopt, as a missing one does, so the contents are checked as well as
  // whether the file opens.
  EXPECT_EQ(dir.read_record(5, "bad"), std::nullopt);
  EXPECT_EQ(dir.read_record(5, "missing"), std::nullopt);
  EXPECT_EQ(dir.read_record(6, "io"), std::nullopt);
  EXPECT_EQ(dir.read_record(5, std::string(kMaxRelPath, 'n')), std::nullopt);

  // A ProcDir whose root does not exist can still be made, but every read through it fails.
  ProcDir none(proc.path("no-such-root"));
  EXPECT_EQ(none.read_record(5, "io"), std::nullopt);
  EXPECT_FALSE(none.for_each_fd_link(5, [](std::string_view, std::string_view) {}));
}

// Kept files sit above descriptor 1024; a shell or service may start with a
// soft limit of 1024. False when the hard limit leaves no room.
bool make_room_for_kept_files() {
  // Only the soft limit is raised, to 2048, and only when the hard limit allows that; a soft limit
  // that is unlimited or already at least 2048 is left as it is.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 2048) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2048) return false;
  limit.rlim_cur = 2048;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// True when start opens the text or any line after a newline, e.g. "read_bytes:" in "rchar:
// 5\nread_bytes: 0".
bool has_line_starting(std::string_view text, std::string_view start) {
  return text.starts_with(start) || text.find(fmt::format("\n{}", start)) != std::string_view::npos;
}

std::uint64_t rchar_of(std::string_view text) {
  const std::size_t at = text.find("rchar: ");
  // Reads the number after "rchar: " up to the end of its line; a missing field gives 0, and a
  // field that is not a number makes stoull throw.
  return at == std::string_view::npos ? 0 : std::stoull(std::string(text.substr(at + 7, text.find('\n', at) - at - 7)));
}

// The real /proc: a kept io file shows the counters of the moment it is read
// again, and fails once its process has ended.
TEST(KeptRecords, RealProcessesRoundAfterRound) {
  // Without room, the counts below expect nothing kept, yet the reads must still succeed.
  const bool room = make_room_for_kept_files();
  ProcDir proc("/proc");
  KeptRecords kept("io");
  const std::int32_t self = getpid();
  const auto first = kept.read(proc, self);
  ASSERT_TRUE(first);
  ASSERT_TRUE(has_line_starting(*first, "read_bytes:"));
  const std::uint64_t before = rchar_of(*first);
  char buf[4096];
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // These reads add to this process's rchar, so the kept file read again must show a larger count
  // than the first read did.
  for (int i = 0; i < 4; ++i) ASSERT_GT(pread(fd, buf, sizeof buf, 0), 0);
  close(fd);
  const auto again = kept.read(proc, self);
  ASSERT_TRUE(again);
  EXPECT_GT(rchar_of(*again), before);
  EXPECT_EQ(kept.kept(), room ? 1u : 0u);

  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(kept.read(proc, child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Once the child is killed and reaped, reading its kept file fails instead of giving stale
  // counters.
  EXPECT_EQ(kept.read(proc, child), std::nullopt);

  const std::int32_t listed[] = {self};
  kept.keep_only(listed);
  EXPECT_EQ(kept.kept(), room ? 1u : 0u);
}

TEST(KeptRecords, BeyondTheLimitFilesAreOpenedEachTime) {
  if (!make_room_for_kept_files()) GTEST_SKIP() << "no descriptors above 1024";
  ProcTree proc;
  for (const int pid : {1, 2, 3}) proc.file(fmt::format("{}/io", pid), fmt::format("read_bytes: {}\n", pid));
  ProcDir dir(proc.root());
  // Three pids against a limit of two leave two files kept, and the third is opened on each read,
  // with the same contents in both rounds.
  KeptRecords kept("io", 2);
  for (int round = 0; round < 2; ++round) {
    for (const int pid : {1, 2, 3}) EXPECT_EQ(kept.read(dir, pid), fmt::format("read_bytes: {}\n", pid));
    EXPECT_EQ(kept.kept(), 2u);
  }
  EXPECT_EQ(kept.read(dir, 4), std::nullopt);
  const std::int32_t listed[] = {3, 2};
  // Dropping every kept pid that is not listed leaves one of the two kept files.
  kept.keep_only(listed);
  EXPECT_EQ(kept.kept(), 1u);
}

TEST(FdLinks, EveryLinkAcrossManyDirectoryReads) {
  ProcTree proc;
  std::vector<std::pair<std::string, std::string>> want;
  // There are 300 links, more than the small buffers below hold in one directory read.
  for (int fd = 0; fd < 300; ++fd) {
    want.emplace_back(std::to_string(fd), "socket:[" + std::to_string(1000 + fd) + "]");
    proc.link("9/fd/" + want.back().first, want.back().second);
  }
  proc.file("9/fd/plain", "not a link");  // readlink fails: skipped
  // Both lists are sorted, because the order of directory entries is not fixed.
  std::sort(want.begin(), want.end());

  // A buffer that holds only a few entries forces many getdents64 calls.
  for (const std::size_t size : {std::size_t{64}, std::size_t{200}, kDirentBufferBytes}) {
    std::vector<char> dirents(size);
    std::vector<std::pair<std::string, std::string>> got;
    const FdLinkFn note = [&](std::string_view name, std::string_view target) { got.emplace_back(name, target); };
    // With AT_FDCWD, the path is taken relative to the working directory, and each buffer size
    // must still yield every link exactly once.
    EXPECT_TRUE(for_each_fd_link_at(AT_FDCWD, proc.path("9/fd").c_str(), dirents, note));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << size;
  }
  std::size_t seen = 0;
  ProcDir dir(proc.root());
  EXPECT_TRUE(dir.for_each_fd_link(9, [&](std::string_view, std::string_view) { ++seen; }));
  EXPECT_EQ(seen, want.size());
  // A pid without a descriptor directory reports false.
  EXPECT_FALSE(dir.for_each_fd_link(10, [](std::string_view, std::string_view) {}));
}

}  // namespace
}  // namespace lorquin
