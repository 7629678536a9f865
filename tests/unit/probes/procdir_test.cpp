#include "probes/src/procdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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
  EXPECT_EQ(dir.read_record(5, "bad"), std::nullopt);
  EXPECT_EQ(dir.read_record(5, "missing"), std::nullopt);
  EXPECT_EQ(dir.read_record(6, "io"), std::nullopt);
  EXPECT_EQ(dir.read_record(5, std::string(kMaxRelPath, 'n')), std::nullopt);

  ProcDir none(proc.path("no-such-root"));
  EXPECT_EQ(none.read_record(5, "io"), std::nullopt);
  EXPECT_FALSE(none.for_each_fd_link(5, [](std::string_view, std::string_view) {}));
}

TEST(FdLinks, EveryLinkAcrossManyDirectoryReads) {
  ProcTree proc;
  std::vector<std::pair<std::string, std::string>> want;
  for (int fd = 0; fd < 300; ++fd) {
    want.emplace_back(std::to_string(fd), "socket:[" + std::to_string(1000 + fd) + "]");
    proc.link("9/fd/" + want.back().first, want.back().second);
  }
  proc.file("9/fd/plain", "not a link");  // readlink fails: skipped
  std::sort(want.begin(), want.end());

  // A buffer that holds only a few entries forces many getdents64 calls.
  for (const std::size_t size : {std::size_t{64}, std::size_t{200}, kDirentBufferBytes}) {
    std::vector<char> dirents(size);
    std::vector<std::pair<std::string, std::string>> got;
    const FdLinkFn note = [&](std::string_view name, std::string_view target) { got.emplace_back(name, target); };
    EXPECT_TRUE(for_each_fd_link_at(AT_FDCWD, proc.path("9/fd").c_str(), dirents, note));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << size;
  }
  std::size_t seen = 0;
  ProcDir dir(proc.root());
  EXPECT_TRUE(dir.for_each_fd_link(9, [&](std::string_view, std::string_view) { ++seen; }));
  EXPECT_EQ(seen, want.size());
  EXPECT_FALSE(dir.for_each_fd_link(10, [](std::string_view, std::string_view) {}));
}

}  // namespace
}  // namespace lorquin
