// A read of the system that fails is no empty answer. Every reader the
// helper makes its files from says why it could not look, whether the
// directory it reads cannot be read or this process has no descriptor left:
// "nothing there" is kept for a machine that has nothing there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "probes/src/conns.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/procs.hpp"
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"
#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using testing_support::DescriptorsLeft;
using testing_support::FixtureTree;
using testing_support::WithoutReadOverride;

// What a reader found on a machine: something, nothing, or why it could not
// look.
using Found = std::expected<bool, std::string>;

template <typename T>
Found found(const std::expected<T, std::string>& read) {
  if (!read) return std::unexpected(read.error());
  return !read->empty();
}

struct Reader {
  const char* name;
  std::function<void(const FixtureTree&)> build;  // a machine with something to find
  std::string unreadable;                         // the directory made unreadable
  std::string named;                              // the path its error names
  std::function<Found(const std::string& root)> read;
};

const std::int32_t kPids[] = {7};

const Reader kReaders[] = {
    {"process ids", [](const FixtureTree& t) { t.dir("7"); }, "", "", [](const std::string& root) { return found(list_pids(root)); }},
    {"drives", [](const FixtureTree& t) { t.dir("block/sda/device"); }, "block", "block",
     [](const std::string& root) { return found(list_block_devices(root)); }},
    {"socket tables",
     [](const FixtureTree& t) { t.file("net/tcp", "heading\n 0: 0100007F:0016 00000000:0000 0A 0 0 0 0 0 55 1\n"); },
     "net", "net/tcp", [](const std::string& root) { return found(read_socket_tables(root)); }},
    {"socket owners", [](const FixtureTree& t) { t.link("7/fd/3", "socket:[55]"); }, "", "",
     [](const std::string& root) { return found(socket_inode_owners(kPids, root)); }},
    {"routing daemons", [](const FixtureTree& t) { t.file("7/comm", "bgpd\n"); }, "", "",
     [](const std::string& root) {
       const auto daemons = find_routing_daemons(root);
       if (!daemons) return Found(std::unexpected(daemons.error()));
       return Found(!daemons->empty());
     }},
};

std::string at(const FixtureTree& t, const std::string& rel) { return rel.empty() ? t.root() : t.path(rel); }

TEST(SystemReads, AReadThatCannotLookSaysWhyNeverNothing) {
  for (const Reader& r : kReaders) {
    SCOPED_TRACE(r.name);
    FixtureTree machine;
    r.build(machine);
    EXPECT_EQ(r.read(machine.root()), Found(true));

    const std::string dir = at(machine, r.unreadable);
    ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
    {
      const WithoutReadOverride as_its_mode_says;
      EXPECT_EQ(r.read(machine.root()),
                Found(std::unexpected(fmt::format("{}: Permission denied (os error 13)", at(machine, r.named)))));
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

    {
      const DescriptorsLeft none(0);
      EXPECT_EQ(r.read(machine.root()),
                Found(std::unexpected(fmt::format("{}: Too many open files (os error 24)", at(machine, r.named)))));
    }
    EXPECT_EQ(r.read(machine.root()), Found(true));
  }
}

// The files of one process are read through a ProcDir that is already open:
// a process that ended is passed over, but a read that failed because
// descriptors ran out is kept, and the step that asks finds it.
TEST(SystemReads, AProcDirKeepsAReadThatRanOut) {
  FixtureTree proc;
  proc.file("7/io", "read_bytes: 1\n");
  proc.link("7/fd/3", "socket:[55]");
  ProcDir dir(proc.root());
  EXPECT_EQ(dir.read_record(8, "io"), std::nullopt);  // ended
  EXPECT_FALSE(dir.for_each_fd_link(8, [](std::string_view, std::string_view) {}));
  EXPECT_TRUE(dir.looked());
  {
    const DescriptorsLeft none(0);
    EXPECT_EQ(dir.read_record(7, "io"), std::nullopt);
  }
  EXPECT_EQ(dir.read_record(7, "io"), "read_bytes: 1\n");
  EXPECT_EQ(dir.looked(), std::unexpected(proc.root() + ": Too many open files (os error 24)"));

  ProcDir listing(proc.root());
  {
    const DescriptorsLeft none(0);
    EXPECT_EQ(listing.for_each_fd_link(7, [](std::string_view, std::string_view) { ADD_FAILURE(); }),
              std::unexpected(EMFILE));
  }
  EXPECT_EQ(listing.looked(), std::unexpected(proc.root() + ": Too many open files (os error 24)"));

  ProcDir nowhere(proc.path("missing"));
  EXPECT_EQ(nowhere.looked(), std::unexpected(proc.path("missing") + ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace lorquin
