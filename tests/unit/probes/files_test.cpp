// Operating-system errors as text, the temporary names of the private-file
// writers, the bounded reader of regular files (limits at their exact edges,
// every other kind of file refused without waiting on it), the writer of
// private files against whatever stands at its names, and the locked change
// of a state file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "probes/src/files.hpp"
#include "probes/src/result.hpp"
#include "tests/unit/support/lock_waits.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using testing_support::spit;
using testing_support::TempDir;

TEST(OsErrorText, DescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

// The settings' and the relay identity's temporary names: only the new
// extension differs between them.
TEST(ReplaceExtension, LastComponentOnly) {
  struct Case {
    const char *path, *tmp, *json_tmp;
  };
  const Case cases[] = {
      {"/c/relay-identity.json", "/c/relay-identity.tmp", "/c/relay-identity.json.tmp"},
      {"/c/a.tar.gz", "/c/a.tar.tmp", "/c/a.tar.json.tmp"},
      {"/c.d/file", "/c.d/file.tmp", "/c.d/file.json.tmp"},
      {"/c/.hidden", "/c/.hidden.tmp", "/c/.hidden.json.tmp"},
      {"name", "name.tmp", "name.json.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_extension(c.path, "tmp"), c.tmp) << c.path;
    EXPECT_EQ(replace_extension(c.path, "json.tmp"), c.json_tmp) << c.path;
  }
}

TEST(ReadRegularFile, LimitsAtTheEdge) {
  TempDir tmp;
  const std::string path = (tmp.path() / "f").string();
  spit(path, "0123456789");
  struct Case {
    std::size_t max;
    Overrun overrun;
    const char* want;  // nullptr: refused
    bool cut;
  };
  const Case cases[] = {
      // clang-format off
      {10, Overrun::refuse, "0123456789", false},    {9, Overrun::refuse, nullptr, false},
      {10, Overrun::keep_head, "0123456789", false}, {4, Overrun::keep_head, "0123", true},
      {10, Overrun::keep_tail, "0123456789", false}, {4, Overrun::keep_tail, "6789", true},
      {0, Overrun::keep_tail, "", true},             {0, Overrun::refuse, nullptr, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    auto read = read_regular_file(path, c.max, c.overrun);
    SCOPED_TRACE(testing::Message() << c.max << " " << static_cast<int>(c.overrun));
    if (c.want == nullptr) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().reason, "larger than " + std::to_string(c.max) + " bytes");
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().reason;
    EXPECT_EQ(read->bytes, c.want);
    EXPECT_EQ(read->cut, c.cut);
  }
  EXPECT_EQ(read_file_bytes(path, 10), "0123456789");
  EXPECT_EQ(read_file_bytes(path, 9), std::nullopt);
}

TEST(ReadRegularFile, OtherKindsOfFileAreRefusedAtOnce) {
  TempDir tmp;
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, tmp.path().string(), std::string("/dev/null")}) {
    auto read = read_regular_file(path, 100);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().err, 0);
    EXPECT_EQ(read.error().reason, "not a regular file");
  }
  auto missing = read_regular_file((tmp.path() / "missing").string(), 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_EQ(missing.error().reason, "No such file or directory (os error 2)");
}

// A holder that removes the lock file as it finishes (an earlier version
// did; another program may) must not hand its waiter a lock on the removed
// file, which the next command, opening the path afresh, would not see.
TEST(LockFile, AWaiterNeverHoldsALockOnARemovedFile) {
  TempDir tmp;
  const std::string path = (tmp.path() / "state.lock").string();
  auto first = lock_file(path, LockMode::exclusive, true);
  ASSERT_TRUE(first.has_value()) << first.error().reason;
  // Each waiter is held up on the lock, not merely not started yet, when the
  // file goes: the `told`th notice of a wait for it has come.
  const testing_support::ToldLockWaits waits;
  const auto blocked = [&](const auto& waiting, int told) {
    return testing_support::eventually([&] {
             return waits.count(path) >= told ||
                    waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
           }) &&
           waiting.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  };
  auto waiter = std::async(std::launch::async, [&] { return lock_file(path, LockMode::exclusive, true); });
  ASSERT_TRUE(blocked(waiter, 1));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  first->reset();
  auto second = waiter.get();
  ASSERT_TRUE(second.has_value()) << second.error().reason;
  struct stat held {
  }, named{};
  ASSERT_EQ(::fstat(second->get(), &held), 0);
  ASSERT_EQ(::stat(path.c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);

  // Without `create`, a lock file removed meanwhile is reported as missing.
  auto reader = std::async(std::launch::async, [&] { return lock_file(path, LockMode::shared, false); });
  ASSERT_TRUE(blocked(reader, 2));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  second->reset();
  auto gone = reader.get();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().err, ENOENT);
  EXPECT_EQ(gone.error().reason, path + ": No such file or directory (os error 2)");
}

// A lock is its user's alone: one this call makes is private, and one an
// earlier version left open is replaced by a fresh private file (another
// inode), never changed: the old file, which others may have opened and
// may hold, keeps its mode, and what is held on it excludes no one. No
// file is left beside it.
TEST(LockFile, MadePrivate) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::optional<unsigned> left;  // the mode of a lock file that stood already
    bool held_by_another = false;  // held, exclusively, through another open of it
  };
  const Case cases[] = {{"made", std::nullopt},
                        {"left open to all", 0644U},
                        {"left open to the group", 0660U},
                        {"left open to all and held there", 0644U, true},
                        {"left private but for its owner's execute bit", 0700U}};
  for (const LockMode mode : {LockMode::shared, LockMode::exclusive}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (mode == LockMode::shared ? ", shared" : ", exclusive"));
      TempDir tmp;
      const std::string path = (tmp.path() / "state.lock").string();
      UniqueFd old;
      struct stat before {};
      if (c.left) {
        spit(path, "");
        ASSERT_EQ(::chmod(path.c_str(), *c.left), 0);
        old.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(old);
        ASSERT_EQ(::fstat(old.get(), &before), 0);
        if (c.held_by_another) {
          ASSERT_EQ(::flock(old.get(), LOCK_EX | LOCK_NB), 0);
        }
      }
      // A wait would be given up on long before the test ends.
      const testing_support::ToldLockWaits waits;
      auto locked = lock_file(path, mode, true, LockWait{milliseconds(10), milliseconds(300)});
      ASSERT_TRUE(locked.has_value()) << locked.error().reason;
      EXPECT_EQ(waits.count(path), 0);
      struct stat st {
      }, named{};
      ASSERT_EQ(::fstat(locked->get(), &st), 0);
      ASSERT_EQ(::lstat(path.c_str(), &named), 0);
      EXPECT_EQ(st.st_mode & 07777, kLockFileMode);
      EXPECT_EQ(kLockFileMode, 0600U);
      EXPECT_EQ(st.st_ino, named.st_ino);
      EXPECT_EQ(st.st_nlink, 1U);
      if (c.left) {
        EXPECT_NE(st.st_ino, before.st_ino);
        struct stat after {};
        ASSERT_EQ(::fstat(old.get(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, *c.left);
      }
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
    }
  }
}

// A lock that another name leads to too (a hard link to a page of the user's,
// or to a file of root's) is refused at once, by name, with what to do;
// nothing is changed, neither that file's mode nor its links, and it is
// never waited on.
TEST(LockFile, ALockThatIsAnotherFileTooIsRefused) {
  for (const bool create : {true, false}) {
    for (const LockMode mode : {LockMode::shared, LockMode::exclusive}) {
      for (const unsigned other_mode : {0644U, 0600U}) {
        SCOPED_TRACE(testing::Message() << (create ? "create " : "") << std::oct << other_mode);
        TempDir tmp;
        const std::string other = (tmp.path() / "index.html").string();
        const std::string path = (tmp.path() / "state.lock").string();
        spit(other, "<p>the page</p>");
        ASSERT_EQ(::chmod(other.c_str(), other_mode), 0);
        ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
        auto locked = lock_file(path, mode, create);
        ASSERT_FALSE(locked.has_value());
        EXPECT_EQ(locked.error().reason,
                  path + ": this lock has 2 links, so it is another file too; remove it, then try again");
        EXPECT_FALSE(locked.error().unmade);
        struct stat st {};
        ASSERT_EQ(::stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, other_mode);
        EXPECT_EQ(st.st_nlink, 2U);
        EXPECT_EQ(testing_support::slurp(other), "<p>the page</p>");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 2);
      }
    }
  }
}

// Commands that find the same old lock at once each replace it; the swaps
// that come second are undone, so no two of them ever hold it at once: a
// lock in use is never taken from under its holder.
TEST(LockFile, OldLocksReplacedAtOnceStillExcludeEachOther) {
  constexpr int kRounds = 40;
  constexpr int kTakers = 6;
  TempDir tmp;
  const std::string path = (tmp.path() / "state.lock").string();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  for (int round = 0; round < kRounds; ++round) {
    // An old lock at the name once more, open to all.
    const std::string old = (tmp.path() / "old").string();
    spit(old, "");
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    ASSERT_EQ(::rename(old.c_str(), path.c_str()), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
      takers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto locked = lock_file(path, LockMode::exclusive, true);
        if (!locked) {
          ++failures;
          return;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.fetch_sub(1);
      });
    }
    go.store(true);
    for (auto& taker : takers) taker.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  // Only the lock itself is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

// A lock that belongs to another user (a run as root left it) is refused at
// once, named, with what to do, whether this user may open it or not: held
// by someone else, it could hold up every command of this user.
TEST(LockFile, ALockOfAnotherUserIsRefusedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a lock of another user";
  TempDir tmp;
  testing_support::open_for_others(tmp.path());
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  for (const unsigned mode : {0600U, 0644U}) {
    for (const bool create : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::oct << mode << (create ? " create" : ""));
      const std::string path = (tmp.path() / fmt::format("root-{:o}.lock", mode)).string();
      spit(path, "");
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      const bool refused = testing_support::run_unprivileged([&] {
        auto locked = lock_file(path, LockMode::exclusive, create);
        return !locked && locked.error().err == EACCES &&
               locked.error().reason == path +
                                            ": this lock belongs to another user (a run as root may have left it); "
                                            "remove it, then try again";
      });
      EXPECT_TRUE(refused);
    }
  }
}

// Another holder is waited for as far as the bound allows: the wait is told
// once, when it has lasted `notice_after`, and ends in an error naming the
// file at `give_up_after`; a holder that lets go within the bound hands the
// lock over. A reader beside a reader does not wait at all.
TEST(LockFile, AWaitIsToldOnceAndEndsAtItsBound) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    LockMode held, wanted;
    bool let_go;  // the holder lets go once the wait was told
    bool waits;
  };
  const Case cases[] = {
      {"writer behind a writer that stays", LockMode::exclusive, LockMode::exclusive, false, true},
      {"reader behind a writer that stays", LockMode::exclusive, LockMode::shared, false, true},
      {"writer behind a reader that stays", LockMode::shared, LockMode::exclusive, false, true},
      {"writer behind a writer that lets go", LockMode::exclusive, LockMode::exclusive, true, true},
      {"reader beside a reader", LockMode::shared, LockMode::shared, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string path = (tmp.path() / "state.lock").string();
    auto holder = lock_file(path, c.held, true);
    ASSERT_TRUE(holder.has_value()) << holder.error().reason;
    const testing_support::ToldLockWaits waits;
    // A holder that stays is given up on soon; one that lets go is waited
    // for as long as the test may take.
    const LockWait wait{milliseconds(10), c.let_go ? testing_support::kPatience : milliseconds(300)};
    auto waiter = std::async(std::launch::async, [&] { return lock_file(path, c.wanted, true, wait); });
    if (c.let_go) {
      ASSERT_TRUE(testing_support::eventually([&] { return waits.count(path) > 0; }));
      holder->reset();
    }
    auto locked = waiter.get();
    EXPECT_EQ(waits.count(path), c.waits ? 1 : 0);
    if (c.let_go || !c.waits) {
      EXPECT_TRUE(locked.has_value()) << locked.error().reason;
      continue;
    }
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().err, EWOULDBLOCK);
    EXPECT_EQ(locked.error().reason,
              path + ": another command still holds this lock after 0.3 s (stopped, or hung?); gave up waiting");
  }
}

// Something planted at a lock's name is never locked through nor waited on;
// the refusal names the file so the user can find it.
TEST(LockFile, APlantedNonFileIsRefusedByName) {
  TempDir tmp;
  const std::string target = (tmp.path() / "elsewhere").string();
  ASSERT_EQ(::close(::open(target.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    for (const bool create : {false, true}) {
      const std::string path = (tmp.path() / (std::string(c.what) + (create ? "-c" : "-n") + ".lock")).string();
      c.plant(path);
      auto locked = lock_file(path, LockMode::exclusive, create);
      ASSERT_FALSE(locked.has_value()) << c.what;
      EXPECT_TRUE(locked.error().reason.starts_with(path + ": ")) << locked.error().reason;
      if (std::string_view(c.what) != "directory") {
        EXPECT_EQ(locked.error().reason, path + ": not a regular file") << c.what;
        EXPECT_EQ(locked.error().err, 0) << c.what;
      }
    }
  }
}

// ---- Replacing an old lock: its bounds, and what stands in its way ----

// An old lock, open to others as an earlier version left it, at `path`; its
// metadata.
struct stat old_lock_at(const std::string& path) {
  spit(path, "");
  EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st;
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What the step hook of a test does, and what it saw.
struct StepPlay {
  FileStep step{};
  std::function<void(const std::string& path)> act;
  int seen = 0;
};
StepPlay step_play;

void play_step(FileStep step, const std::string& path) {
  if (step != step_play.step) return;
  ++step_play.seen;
  if (step_play.act) step_play.act(path);
}

// The hook for one test, taken away however the test ends.
struct StepHook {
  StepHook(FileStep step, std::function<void(const std::string&)> act) {
    step_play = StepPlay{step, std::move(act), 0};
    set_file_step_hook(play_step);
  }
  ~StepHook() {
    set_file_step_hook(nullptr);
    step_play = StepPlay{};
  }
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;
};

// A file system that gives every file one mode (a CIFS home without unix
// extensions, ntfs-3g, several FUSE file systems) takes a chmod and changes
// nothing: here the fresh file's mode is put back to 0644 each time one is
// made. No fresh file can be more private than the old lock, so the old
// lock is used as it stands: one fresh file made, nothing renamed, no wait,
// nothing left beside it. (Replaced again and again, every command would
// spin for ever, and each would replace the lock the one before it holds.)
TEST(LockFile, AFreshLockThatKeepsNoPrivateModeIsNotMadeAgain) {
  using std::chrono::milliseconds;
  for (const LockMode mode : {LockMode::shared, LockMode::exclusive}) {
    for (const bool create : {true, false}) {
      SCOPED_TRACE(testing::Message() << (mode == LockMode::shared ? "shared" : "exclusive")
                                      << (create ? ", create" : ""));
      TempDir tmp;
      const std::string path = (tmp.path() / "state.lock").string();
      const struct stat old = old_lock_at(path);
      // Undone the first three times only, so that a taker without the bound
      // ends too.
      const StepHook hook(FileStep::fresh_lock_made, [](const std::string& fresh) {
        if (step_play.seen <= 3) {
          ASSERT_EQ(::chmod(fresh.c_str(), 0644), 0);
        }
      });
      const testing_support::ToldLockWaits waits;
      auto locked = lock_file(path, mode, create, LockWait{milliseconds(10), milliseconds(300)});
      ASSERT_TRUE(locked.has_value()) << locked.error().reason;
      EXPECT_EQ(step_play.seen, 1) << "fresh locks made";
      EXPECT_EQ(waits.count(path), 0);
      struct stat held {};
      ASSERT_EQ(::fstat(locked->get(), &held), 0);
      EXPECT_EQ(held.st_ino, old.st_ino);
      EXPECT_TRUE(names_in(tmp.path()) == std::vector<std::string>{"state.lock"}) << names_in(tmp.path()).size();
    }
  }
}

// A lock is replaced once a call at most: when what stands at the name after
// the replacement is a lock open to others again (an earlier version of the
// program, still running, made it), it is said, not replaced once more.
TEST(LockFile, ALockOpenToOthersAgainAfterItsReplacementIsSaidOnce) {
  TempDir tmp;
  const std::string path = (tmp.path() / "state.lock").string();
  old_lock_at(path);
  int planted = 0;
  // The old lock is put back before each rename, the first three times.
  const StepHook hook(FileStep::lock_claimed, [&](const std::string&) {
    if (planted++ >= 3) return;
    const std::string other = path + ".other";
    spit(other, "");
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  });
  auto locked = lock_file(path, LockMode::exclusive, true);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().reason,
            path +
                ": a lock open to others took this private lock's place (an earlier version of this program may "
                "still run); remove it, then try again");
  EXPECT_EQ(planted, 1);
  EXPECT_EQ(permission_bits(path), 0644U);
  EXPECT_TRUE(names_in(tmp.path()) == std::vector<std::string>{"state.lock"});
}

// Something at the claim's name that no command of this user made (a
// directory, a link, a FIFO, a socket, a file of another user) is said at
// once, naming it, and nothing changes: it is never waited on as if a
// command held it, nor removed. A claim left by a command that ended (a file
// of this user's nobody holds) is cleared and the lock replaced; one that a
// command holds is waited for, as far as the bound allows.
TEST(LockFile, WhatStandsAtTheClaimIsSaidAtOnce) {
  using std::chrono::milliseconds;
  const auto in_the_way = [](const std::string& path, const std::string& what) {
    return path + ".new: " + what + " stands where a private lock is made to replace state.lock; remove it, then try again";
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& claim)> plant;
    std::string said;  // empty: the lock is replaced
  };
  UniqueFd held_claim;
  const std::vector<Case> cases = {
      {"a directory", [](const std::string& claim) { ASSERT_EQ(::mkdir(claim.c_str(), 0700), 0); }, "a directory"},
      {"a symbolic link", [](const std::string& claim) { ASSERT_EQ(::symlink("elsewhere", claim.c_str()), 0); },
       "a symbolic link"},
      {"a FIFO", [](const std::string& claim) { ASSERT_EQ(::mkfifo(claim.c_str(), 0600), 0); }, "a FIFO"},
      {"a socket",
       [](const std::string& claim) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(claim.size(), sizeof(address.sun_path));
         std::copy(claim.begin(), claim.end(), address.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
         ::close(fd);
       },
       "a socket"},
      {"a claim whose command ended", [](const std::string& claim) { spit(claim, ""); }, ""},
      {"a claim a command holds",
       [&](const std::string& claim) {
         spit(claim, "");
         held_claim.reset(::open(claim.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_TRUE(held_claim);
         ASSERT_EQ(::flock(held_claim.get(), LOCK_EX), 0);
       },
       "another command still holds this lock after 0.3 s (stopped, or hung?); gave up waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string path = (tmp.path() / "state.lock").string();
    const std::string claim = path + ".new";
    const struct stat old = old_lock_at(path);
    c.plant(claim);
    struct stat planted {};
    ASSERT_EQ(::lstat(claim.c_str(), &planted), 0);
    const testing_support::ToldLockWaits waits;
    auto locked = lock_file(path, LockMode::exclusive, true, LockWait{milliseconds(10), milliseconds(300)});
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0);
    if (c.said.empty()) {
      ASSERT_TRUE(locked.has_value()) << locked.error().reason;
      EXPECT_EQ(waits.count(path), 0);
      EXPECT_NE(now.st_ino, old.st_ino);
      EXPECT_EQ(now.st_mode & 07777, kLockFileMode);
      EXPECT_TRUE(names_in(tmp.path()) == std::vector<std::string>{"state.lock"});
      continue;
    }
    ASSERT_FALSE(locked.has_value());
    if (held_claim) {
      // Only a claim a command really holds is waited for, and said as such.
      EXPECT_EQ(locked.error().reason, path + ": " + c.said);
      EXPECT_EQ(waits.count(path), 1);
      held_claim.reset();
    } else {
      EXPECT_EQ(locked.error().reason, in_the_way(path, c.said));
      EXPECT_EQ(locked.error().err, 0);
      EXPECT_EQ(waits.count(path), 0);
    }
    // Nothing changed: the old lock, and what stands at the claim.
    EXPECT_EQ(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0644U);
    struct stat after {};
    ASSERT_EQ(::lstat(claim.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode, planted.st_mode);
  }
}

// The same for a file of another user at the claim (a run as root left it):
// said at once, and nothing changes.
TEST(LockFile, AFileOfAnotherUserAtTheClaimIsSaidAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of another user";
  TempDir tmp;
  testing_support::open_for_others(tmp.path());
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string path = (tmp.path() / "state.lock").string();
  const std::string claim = path + ".new";
  old_lock_at(path);
  ASSERT_EQ(::chown(path.c_str(), testing_support::kNobody, testing_support::kNobody), 0);
  for (const unsigned mode : {0600U, 0644U}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    spit(claim, "root's");
    ASSERT_EQ(::chmod(claim.c_str(), mode), 0);
    const bool said = testing_support::run_unprivileged([&] {
      const testing_support::ToldLockWaits waits;
      auto locked = lock_file(path, LockMode::exclusive, true,
                              LockWait{std::chrono::milliseconds(10), std::chrono::milliseconds(300)});
      return !locked && waits.count(path) == 0 &&
             locked.error().reason == claim +
                                          ": a file of another user (a run as root may have left it) stands where a "
                                          "private lock is made to replace state.lock; remove it, then try again";
    });
    EXPECT_TRUE(said);
    EXPECT_EQ(testing_support::slurp(claim), "root's");
    EXPECT_EQ(permission_bits(path), 0644U);
  }
}

// A command may be killed at any step of a replacement: the next one is not
// held up, nor misled, by what is left. It takes the lock at once (no
// wait), with a private lock at the name and nothing left beside it.
TEST(LockFile, AReplacementCutShortAtAnyStepLeavesNothingInTheWay) {
  using std::chrono::milliseconds;
  for (const FileStep step : {FileStep::fresh_lock_made, FileStep::lock_claimed}) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir tmp;
    const std::string path = (tmp.path() / "state.lock").string();
    old_lock_at(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      set_file_step_hook(step == FileStep::fresh_lock_made
                             ? +[](FileStep at, const std::string&) {
                                 if (at == FileStep::fresh_lock_made) ::raise(SIGKILL);
                               }
                             : +[](FileStep at, const std::string&) {
                                 if (at == FileStep::lock_claimed) ::raise(SIGKILL);
                               });
      ignore_result(lock_file(path, LockMode::exclusive, true), "the child is killed before it returns");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed at the step: " << status;
    const testing_support::ToldLockWaits waits;
    auto locked = lock_file(path, LockMode::exclusive, true, LockWait{milliseconds(10), milliseconds(300)});
    ASSERT_TRUE(locked.has_value()) << locked.error().reason;
    EXPECT_EQ(waits.count(path), 0);
    EXPECT_EQ(permission_bits(path), kLockFileMode);
    const std::vector<std::string> names = names_in(tmp.path());
    EXPECT_TRUE(names == std::vector<std::string>{"state.lock"}) << fmt::format("{}", fmt::join(names, " "));
  }
}

// ---- Holds ----

// Whether another holder (an open file description of its own, as another
// process would have) could take the lock at `path` now: a missing file is
// one it would make and take.
bool lock_free_to_others(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return !fd || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
}

// Holds are taken in one order: one ranked at or below a lock this process
// holds is refused, by name, before it is waited for; the same lock again is
// the same hold. Once the higher one is let go, the lower one is taken.
TEST(LockHold, TakenInOneOrder) {
  TempDir tmp;
  const std::string first = (tmp.path() / "first.lock").string();
  const std::string second = (tmp.path() / "second.lock").string();
  const std::string third = (tmp.path() / "deeper" / "third.lock").string();
  {
    auto two = hold_lock(second, 2);
    ASSERT_TRUE(two.has_value()) << two.error().reason;
    for (const auto& [path, rank] : {std::pair{first, 1U}, std::pair{third, 2U}}) {
      auto refused = hold_lock(path, rank);
      ASSERT_FALSE(refused.has_value()) << path;
      EXPECT_EQ(refused.error().reason, path + ": not taken after " + second + ", against the one order of locks");
      EXPECT_FALSE(std::filesystem::exists(path)) << "made before it was refused";
    }
    // A short use of a ranked lock waits as long as a hold: refused too. An
    // unranked one, or the held lock itself, is used.
    auto used = use_lock(first, LockMode::shared, true, 1);
    ASSERT_FALSE(used.has_value());
    EXPECT_EQ(used.error().reason, first + ": not taken after " + second + ", against the one order of locks");
    EXPECT_TRUE(use_lock(first, LockMode::shared, true).has_value());
    EXPECT_TRUE(use_lock(second, LockMode::exclusive, true, 2).has_value());
    auto again = hold_lock(second, 2);
    ASSERT_TRUE(again.has_value()) << again.error().reason;
    auto three = hold_lock(third, 3);
    ASSERT_TRUE(three.has_value()) << three.error().reason;
    EXPECT_FALSE(lock_free_to_others(third));
  }
  auto one = hold_lock(first, 1);
  ASSERT_TRUE(one.has_value()) << one.error().reason;
  auto two = hold_lock(second, 2);
  EXPECT_TRUE(two.has_value()) << two.error().reason;
}

// Under a hold, this process's uses of the lock (on any thread) work without
// waiting on the process itself, one at a time; nobody else gets in until
// the hold ends, and the lock's name stays when it ends.
TEST(LockHold, ItsUsesTakeTurnsAndItsNameStays) {
  TempDir tmp;
  const std::string path = (tmp.path() / "state.lock").string();
  {
    auto hold = hold_lock(path, 1);
    ASSERT_TRUE(hold.has_value()) << hold.error().reason;
    EXPECT_FALSE(lock_free_to_others(path));
    auto use = use_lock(path, LockMode::exclusive, true);
    ASSERT_TRUE(use.has_value()) << use.error().reason;
    // The same thread again, within its use.
    auto inner = use_lock(path, LockMode::shared, false);
    ASSERT_TRUE(inner.has_value()) << inner.error().reason;
    *inner = LockUse();
    std::atomic<bool> other_in{false};
    auto other = std::async(std::launch::async, [&] {
      auto theirs = use_lock(path, LockMode::exclusive, true);
      other_in = true;
      return theirs.has_value();
    });
    // The other thread's use waits for this one's to end.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(other_in.load());
    *use = LockUse();
    EXPECT_TRUE(other.get());
    EXPECT_FALSE(lock_free_to_others(path)) << "a use let go of the hold";
  }
  EXPECT_TRUE(lock_free_to_others(path));
  EXPECT_EQ(permission_bits(path), kLockFileMode) << "the lock's name went with the hold";
}

// A mode is set only on what this program made: a lone regular file of
// this user's, or a directory. A link at the name, a second name of another
// file, or a FIFO is refused by name, and what it leads to keeps its mode.
TEST(SetOwnMode, OnlyALoneFileOrADirectoryOfThisUser) {
  TempDir tmp;
  const std::string target = (tmp.path() / "index.html").string();
  spit(target, "<p>the page</p>");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string why;  // empty: the mode is set
  };
  const std::vector<Case> cases = {
      {"file", [](const std::string& p) { spit(p, "key"); }, ""},
      {"dir", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, ""},
      {"hard link", [&](const std::string& p) { ASSERT_EQ(::link(target.c_str(), p.c_str()), 0); },
       "this file has 2 links, so it is another file too"},
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       "Too many levels of symbolic links (os error 40)"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (tmp.path() / c.name).string();
    c.make(path);
    const auto set = set_own_mode(path, 0640);
    if (c.why.empty()) {
      EXPECT_TRUE(set.has_value()) << set.error();
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640U);
    } else {
      EXPECT_EQ(set, std::unexpected(path + ": " + c.why));
    }
    struct stat other {};
    ASSERT_EQ(::stat(target.c_str(), &other), 0);
    EXPECT_EQ(other.st_mode & 07777, 0644U);
  }
}

// What may stand at the writer's names, and what every outcome leaves: a
// leftover file replaced, anything else planted at the temporary name refused
// by name and left as it is, the temporary name otherwise empty whatever
// happened, the target replaced only on success, and nothing written into
// anything but a file the writer made.
TEST(ReplacePrivateFile, WhatStandsAtTheNames) {
  struct Names {
    std::string target, temp, outside;
  };
  struct Case {
    const char* what;
    std::function<void(const Names&)> plant;
    const char* error;  // "{target}"/"{temp}" stand for the paths; nullptr: success
  };
  int reader = -1;  // a reader waiting on a FIFO at the temporary name
  const std::vector<Case> cases = {
      {"nothing there", [](const Names&) {}, nullptr},
      {"a leftover with wide bits",
       [](const Names& n) {
         spit(n.temp, "stale");
         ASSERT_EQ(::chmod(n.temp.c_str(), 0666), 0);
       },
       nullptr},
      {"a link to another file",
       [](const Names& n) { ASSERT_EQ(::symlink(n.outside.c_str(), n.temp.c_str()), 0); },
       "{temp}: not a regular file"},
      {"a link to the full device", [](const Names& n) { ASSERT_EQ(::symlink("/dev/full", n.temp.c_str()), 0); },
       "{temp}: not a regular file"},
      {"a FIFO with a reader",
       [&](const Names& n) {
         ASSERT_EQ(::mkfifo(n.temp.c_str(), 0666), 0);
         reader = ::open(n.temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       "{temp}: not a regular file"},
      {"a directory at the temporary name",
       [](const Names& n) { ASSERT_EQ(::mkdir(n.temp.c_str(), 0700), 0); }, "{temp}: not a regular file"},
      {"a directory at the target",
       [](const Names& n) {
         ASSERT_EQ(::unlink(n.target.c_str()), 0);
         ASSERT_EQ(::mkdir(n.target.c_str(), 0700), 0);
       },
       "{target}: Is a directory (os error 21)"},
      {"no directory", [](const Names&) {}, "{temp}: No such file or directory (os error 2)"},
  };
  for (const Durability durability : {Durability::cached, Durability::synced}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (durability == Durability::synced ? " synced" : " cached"));
      TempDir tmp;
      const std::string dir = std::string_view(c.what) == "no directory" ? (tmp.path() / "gone").string()
                                                                         : tmp.path().string();
      const Names n{dir + "/state.json", dir + "/state.tmp", (tmp.path() / "outside").string()};
      spit(n.outside, "untouched");
      if (dir == tmp.path().string()) spit(n.target, "old");
      c.plant(n);
      const mode_t old_mask = ::umask(0);
      const auto written = replace_private_file(n.target, n.temp, "new secret", durability);
      ::umask(old_mask);
      struct stat at_temp {};
      const bool temp_left = ::lstat(n.temp.c_str(), &at_temp) == 0;
      if (c.error == nullptr) {
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(testing_support::slurp(n.target), "new secret");
        struct stat st {};
        ASSERT_EQ(::lstat(n.target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600U);
        EXPECT_FALSE(temp_left);
      } else {
        ASSERT_FALSE(written.has_value());
        std::string want = c.error;
        for (const auto& [key, path] : {std::pair{"{target}", n.target}, std::pair{"{temp}", n.temp}})
          if (auto at = want.find(key); at != std::string::npos) want.replace(at, std::string_view(key).size(), path);
        EXPECT_EQ(written.error(), want);
        // What was planted at the temporary name stays as it was, for the
        // user to find by the name in the error; the target is untouched.
        const bool planted = std::string_view(written.error()).ends_with(": not a regular file");
        EXPECT_EQ(temp_left, planted);
        if (planted) {
          EXPECT_EQ(testing_support::slurp(n.target), "old");
        }
      }
      EXPECT_EQ(testing_support::slurp(n.outside), "untouched");
      if (reader >= 0) {
        char byte;
        const ssize_t got = ::read(reader, &byte, 1);
        EXPECT_LE(got, 0) << "the FIFO's reader got the secret";
        ::close(reader);
        reader = -1;
      }
    }
  }
}

// What another process puts at the temporary name between the moment the
// writer clears it and the moment it creates its own file there is never
// written into: the writer makes that file itself (O_EXCL), so the save
// fails by name, and a file planted there keeps its bytes and its mode, also
// when it is a hard link to another of the user's files.
struct Planting {
  std::string victim;  // what the hook links at the temporary name
  bool fresh = false;  // a new file of "theirs" rather than a link
  int held = -1;       // the planted file, held open by its planter
  int planted = 0;
};
Planting planting;

void plant_after_clear(FileStep step, const std::string& path) {
  if (step != FileStep::temp_cleared || planting.planted++ > 0) return;
  if (planting.fresh) {
    planting.held = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(planting.held, 0);
    ASSERT_EQ(::write(planting.held, "theirs", 6), 6);
  } else {
    ASSERT_EQ(::link(planting.victim.c_str(), path.c_str()), 0);
  }
}

TEST(ReplacePrivateFile, WhatIsPlantedAfterTheClearIsNeverWrittenInto) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "a file of another process" : "a hard link to another file");
    TempDir tmp;
    const std::string target = (tmp.path() / "account.json").string();
    const std::string temp = (tmp.path() / "account.tmp").string();
    const std::string victim = (tmp.path() / "victim").string();
    spit(target, "old");
    spit(victim, "untouched");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    spit(temp, "leftover");  // cleared by the writer, then planted again
    planting = Planting{victim, fresh, -1, 0};
    set_file_step_hook(plant_after_clear);
    const auto written = replace_private_file(target, temp, "new secret", Durability::synced);
    set_file_step_hook(nullptr);
    EXPECT_EQ(planting.planted, 1);
    EXPECT_EQ(written ? std::string("<written>") : written.error(), temp + ": File exists (os error 17)");
    EXPECT_EQ(testing_support::slurp(target), "old");
    EXPECT_EQ(testing_support::slurp(temp), fresh ? "theirs" : "untouched");
    EXPECT_EQ(testing_support::slurp(victim), "untouched");
    struct stat st {};
    ASSERT_EQ(::stat(fresh ? temp.c_str() : victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    if (planting.held >= 0) ::close(planting.held);
  }
}

// A write that fails half-way (here: over the file-size limit) leaves no
// temporary file and the old content in place.
TEST(ReplacePrivateFile, AFailedWriteLeavesNothing) {
  TempDir tmp;
  const std::string target = (tmp.path() / "account.json").string();
  const std::string temp = (tmp.path() / "account.tmp").string();
  spit(target, "old");
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = replace_private_file(target, temp, "a session longer than four bytes", Durability::synced);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), temp + ": File too large (os error 27)");
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(testing_support::slurp(target), "old");
}

// Each edit of a locked change, on a file that is there and on one that is
// not: what is written; the lock file stays, private, whatever became of the
// file (a lock's name removed while held would let another command lock a
// new file at it).
TEST(UpdatePrivateFile, EditsAndTheLockBesideTheFile) {
  struct Case {
    const char* what;
    bool present;
    std::function<std::expected<FileEdit, std::string>(const FoundFile&)> change;
    std::optional<std::string> content;  // none: no file afterwards
    bool ok;
  };
  const auto keep = [](const FoundFile&) -> std::expected<FileEdit, std::string> { return FileEdit::keep(); };
  const auto append = [](const FoundFile& found) -> std::expected<FileEdit, std::string> {
    return FileEdit::replace((found ? *found : "(" + found.error().reason + ")") + "+");
  };
  const auto remove = [](const FoundFile&) -> std::expected<FileEdit, std::string> { return FileEdit::remove(); };
  const auto refuse = [](const FoundFile&) -> std::expected<FileEdit, std::string> {
    return std::unexpected("refused");
  };
  const Case cases[] = {
      {"keep", true, keep, "old", true},
      {"keep", false, keep, std::nullopt, true},
      {"replace", true, append, "old+", true},
      {"replace", false, append, "(No such file or directory (os error 2))+", true},
      {"remove", true, remove, std::nullopt, true},
      {"remove", false, remove, std::nullopt, true},
      {"refuse", true, refuse, "old", false},
      {"refuse", false, refuse, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << (c.present ? " present" : " missing"));
    TempDir tmp;
    const PrivateFile file = private_file((tmp.path() / "state.json").string(), Durability::synced);
    EXPECT_EQ(file.temp, (tmp.path() / "state.tmp").string());
    EXPECT_EQ(file.lock, (tmp.path() / "state.lock").string());
    if (c.present) spit(file.path, "old");
    const auto updated = update_private_file(file, 100, c.change);
    EXPECT_EQ(updated.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(updated.error(), "refused");
    }
    EXPECT_EQ(std::filesystem::exists(file.path), c.content.has_value());
    EXPECT_EQ(permission_bits(file.lock), kLockFileMode);
    if (c.content) {
      EXPECT_EQ(testing_support::slurp(file.path), *c.content);
    }
    EXPECT_FALSE(std::filesystem::exists(file.temp));
  }
}

// A change that leaves the file as it is writes nothing (no temporary file
// is made, the file keeps its inode): a state file is written only when what
// it holds changes.
TEST(UpdatePrivateFile, WritesOnlyWhatChanges) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    FileEdit edit;
    int writes;
  };
  const Case cases[] = {
      {"the same bytes", "old", FileEdit::replace("old"), 0},
      {"other bytes", "old", FileEdit::replace("new"), 1},
      {"the same bytes and one more", "old", FileEdit::replace("old!"), 1},
      {"a removal of a file that is not there", std::nullopt, FileEdit::remove(), 0},
      {"an empty file for none", std::nullopt, FileEdit::replace(""), 1},
  };
  static int writes = 0;
  set_file_step_hook([](FileStep step, const std::string&) {
    if (step == FileStep::temp_cleared) ++writes;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writes = 0;
    TempDir tmp;
    const PrivateFile file = private_file((tmp.path() / "state.json").string(), Durability::cached);
    struct stat before {};
    if (c.before) {
      spit(file.path, *c.before);
      ASSERT_EQ(::stat(file.path.c_str(), &before), 0);
    }
    const auto updated =
        update_private_file(file, 100, [&](const FoundFile&) -> std::expected<FileEdit, std::string> { return c.edit; });
    EXPECT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(writes, c.writes);
    struct stat after {};
    if (c.writes == 0 && c.before) {
      ASSERT_EQ(::stat(file.path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
  set_file_step_hook(nullptr);
}

// Changes from many threads at once (each lock taken through its own open
// file, as another process takes it) are all kept.
TEST(UpdatePrivateFile, ChangesAtOnceAreAllKept) {
  TempDir tmp;
  const PrivateFile file = private_file((tmp.path() / "count.json").string(), Durability::cached);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto counted = update_private_file(file, 100, [](const FoundFile& found) -> std::expected<FileEdit, std::string> {
          const int now = found ? std::stoi(*found) : 0;
          return FileEdit::replace(std::to_string(now + 1));
        });
        EXPECT_TRUE(counted.has_value()) << counted.error();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(testing_support::slurp(file.path), std::to_string(kThreads * kEach));
}

// A listing passes over a read that fails as one unreadable entry and goes
// on; only a directory whose reads keep failing ends it, and that listing
// says it was cut short.
TEST(ForEachEntryRead, FailedReadsArePassedOver) {
  // Each step: a name, "" for the end, or "!" for a read that fails.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> listed;
    bool whole = true;  // the listing reached the end
  };
  const std::vector<std::string> many_failures(kMaxDirReadFailures, "!");
  std::vector<std::string> almost = many_failures;
  almost.back() = "b";
  almost.push_back("");
  std::vector<std::string> too_many = many_failures;
  too_many.push_back("b");
  // Far more failures than the limit in all, but never two in a row: only
  // failures in a row count toward it, so every entry is listed.
  std::vector<std::string> spread, every_entry;
  for (int i = 0; i < 3 * kMaxDirReadFailures; ++i) {
    spread.insert(spread.end(), {"!", fmt::format("e{}", i)});
    every_entry.push_back(fmt::format("e{}", i));
  }
  spread.push_back("");
  const Case cases[] = {
      {"plain", {".", "a", "..", "b", ""}, {"a", "b"}},
      {"one_unreadable_entry", {"a", "!", "b", ""}, {"a", "b"}},
      {"unreadable_first_and_last", {"!", "a", "!", ""}, {"a"}},
      {"failures_in_a_row_below_the_limit", almost, {"b"}},
      {"a_directory_that_keeps_failing", too_many, {}, false},
      {"failures_apart_never_add_up", spread, every_entry},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    std::vector<std::string> listed;
    const auto read = for_each_entry_read(
        [&]() -> std::expected<std::optional<std::string_view>, int> {
          if (at == c.reads.size()) ADD_FAILURE() << c.name << ": read after the end";
          const std::string& step = c.reads.at(std::min(at++, c.reads.size() - 1));
          if (step == "!") return std::unexpected(EIO);
          if (step.empty()) return std::nullopt;
          return std::string_view(step);
        },
        [&](std::string_view name) { listed.emplace_back(name); });
    EXPECT_EQ(listed, c.listed) << c.name;
    const std::expected<void, int> want = c.whole ? std::expected<void, int>() : std::unexpected(EIO);
    EXPECT_EQ(read, want) << c.name;
  }
}

TEST(ForEachDirEntry, NamesOfTheDirectory) {
  TempDir tmp;
  spit(tmp.path() / "a", "");
  std::filesystem::create_directory(tmp.path() / "b");
  std::vector<std::string> names;
  EXPECT_TRUE(for_each_dir_entry(tmp.path(), [&](std::string_view name) { names.emplace_back(name); }));
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(for_each_dir_entry(tmp.path() / "missing", [](std::string_view) { ADD_FAILURE(); }),
            std::unexpected(ENOENT));
  EXPECT_EQ(for_each_dir_entry(tmp.path() / "a", [](std::string_view) { ADD_FAILURE(); }), std::unexpected(ENOTDIR));
}

}  // namespace
}  // namespace lorquin
