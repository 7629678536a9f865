/*
 * Exercises per-process GPU accounting against a fixture /proc tree. fdinfo_pairs splits fdinfo
 * text into keys and values, and drm_fds picks the descriptors whose links point under /dev/dri.
 * proc_gpu_usage reads each such descriptor's fdinfo for the given pids and turns it into a busy
 * share and a memory total. A GpuTracker built on the fixture root carries the previous counter
 * samples and the descriptor lists from one call to the next. Most tests therefore call
 * proc_gpu_usage two or three times with rising timestamps and check the share computed from the
 * difference.
 */
#include "helper/src/gpu.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/unit/probes/fixture_tree.hpp"
#include "tests/unit/support/test_support.hpp"

namespace lorquin {
namespace {

using ProcTree = testing_support::FixtureTree;

// Builds fdinfo text for one DRM client: fixed header lines with the given client id, then the
// caller's body, which holds the engine and memory lines under test.
std::string client(std::string_view id, std::string_view body) {
  return "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-client-id:\t" + std::string(id) + "\n" +
         std::string(body);
}

// One process (pid 40) with one render descriptor, measured at `now`.
std::map<std::int32_t, GpuUsage> one_pass(GpuTracker& tracker, const ProcTree& proc, std::string_view fdinfo,
                                          double now) {
  // The link is made only on the first pass, so later passes keep the same descriptor 5 and change
  // only its fdinfo, as a running process would.
  if (!std::filesystem::is_symlink(proc.path("40/fd/5"))) proc.link("40/fd/5", "/dev/dri/renderD128");
  proc.file("40/fdinfo/5", fdinfo);
  const std::int32_t pids[] = {40};
  // value() throws if the scan fails, so a failed scan shows up as a test error rather than as an
  // empty map.
  return proc_gpu_usage(tracker, pids, now).value();
}

// Each line is cut at its first colon only, so "a:b" stays whole. Surrounding blanks and a
// trailing carriage return are trimmed, a line with no colon is dropped, and an empty key is kept.
TEST(FdinfoPairs, SplitsAtFirstColon) {
  const auto pairs = fdinfo_pairs("drm-engine-render:\t12 ns\r\nno colon here\nkey: a:b \n:empty\nlast:1");
  const std::vector<std::pair<std::string_view, std::string_view>> want = {
      {"drm-engine-render", "12 ns"}, {"key", "a:b"}, {"", "empty"}, {"last", "1"}};
  EXPECT_EQ(pairs, want);
}

TEST(DrmFds, OnlyLinksUnderDevDri) {
  ProcTree proc;
  proc.link("1/fd/3", "/dev/dri/renderD128");
  proc.link("1/fd/4", "/dev/dri/card0");
  proc.link("1/fd/5", "/dev/drifoo");
  proc.link("1/fd/6", "/dev//dri/card1");
  proc.link("1/fd/7", "socket:[12]");
  proc.link("1/fd/8", "dev/dri/card0");
  proc.link("1/fd/9", "/dev/dri");
  auto names = drm_fds(proc.path("1/fd")).value();
  std::sort(names.begin(), names.end());
  // Accepted are targets under /dev/dri, including the doubled slash of 6 and the bare directory
  // of 9. Rejected are a name that merely starts with /dev/dri, a socket and a relative path.
  EXPECT_EQ(names, (std::vector<std::string>{"3", "4", "6", "9"}));
  EXPECT_EQ(drm_fds(proc.path("2/fd")), std::vector<std::string>{});  // the process ended
  // With no descriptors left to open, the fd directory cannot be read, and the error gives the
  // directory, then the OS message and its number.
  const testing_support::DescriptorsLeft none(0);
  EXPECT_EQ(drm_fds(proc.path("1/fd")),
            std::unexpected(proc.path("1/fd") + ": Too many open files (os error 24)"));
}

TEST(ProcGpuUsage, TimeEngineShare) {
  ProcTree proc;
  // The tracker is built on the fixture root, so every path it reads lies inside the fixture.
  GpuTracker tracker(proc.root());
  // First pass: no earlier sample, so 0 %, but the memory at once.
  auto first = one_pass(tracker, proc, client("7", "drm-engine-render:\t1000000000 ns\ndrm-memory-vram:\t1024 KiB\n"), 100);
  // 1024 KiB is 1024 × 1024 = 1048576 bytes.
  EXPECT_EQ(first.at(40), (GpuUsage{0, 1048576}));
  // Half a second of busy time over one second of wall clock.
  auto second = one_pass(tracker, proc, client("7", "drm-engine-render:\t1500000000 ns\ndrm-memory-vram:\t1024 KiB\n"), 101);
  EXPECT_DOUBLE_EQ(second.at(40).pct, 50);
}

TEST(ProcGpuUsage, CycleEngineShare) {
  ProcTree proc;
  GpuTracker tracker(proc.root());
  one_pass(tracker, proc, client("7", "drm-cycles-rcs:\t100\ndrm-total-cycles-rcs:\t5000\n"), 100);
  auto usage = one_pass(tracker, proc, client("7", "drm-cycles-rcs:\t400\ndrm-total-cycles-rcs:\t6000\n"), 105);
  // The share is busy cycles over total cycles: (400 − 100) / (6000 − 5000) = 300 / 1000 = 30 %.
  EXPECT_DOUBLE_EQ(usage.at(40).pct, 30);
  // The total did not advance: no share can be computed.
  usage = one_pass(tracker, proc, client("7", "drm-cycles-rcs:\t900\ndrm-total-cycles-rcs:\t6000\n"), 110);
  EXPECT_DOUBLE_EQ(usage.at(40).pct, 0);
}

TEST(ProcGpuUsage, CountersGoingBackwardsGiveZero) {
  ProcTree proc;
  GpuTracker tracker(proc.root());
  one_pass(tracker, proc, client("7", "drm-engine-render:\t5000000000 ns\ndrm-cycles-rcs:\t900\ndrm-total-cycles-rcs:\t1000\n"), 100);
  // A driver reset restarts the busy counters: never a wrapped-around 100 %.
  auto usage = one_pass(tracker, proc, client("7", "drm-engine-render:\t10 ns\ndrm-cycles-rcs:\t5\ndrm-total-cycles-rcs:\t2000\n"), 101);
  // Both kinds fell back, the render time from 5000000000 to 10 ns and the rcs cycles from 900 to
  // 5, so each gives nothing rather than a huge unsigned difference.
  EXPECT_DOUBLE_EQ(usage.at(40).pct, 0);
  // The new samples replaced the old ones and count from here.
  usage = one_pass(tracker, proc, client("7", "drm-engine-render:\t250000010 ns\n"), 102);
  // The baseline is the 10 ns sample taken at 101: (250000010 − 10) ns = 0.25 s over 1 s of wall
  // clock, 25 %.
  EXPECT_DOUBLE_EQ(usage.at(40).pct, 25);
}

TEST(ProcGpuUsage, EngineChangingKindStartsAfresh) {
  ProcTree proc;
  GpuTracker tracker(proc.root());
  one_pass(tracker, proc, client("7", "drm-cycles-rcs:\t100\ndrm-total-cycles-rcs:\t200\n"), 100);
  // A cycle count is no wall-clock time: no share from mixing the two.
  auto usage = one_pass(tracker, proc, client("7", "drm-engine-rcs:\t150000000000 ns\n"), 101);
  EXPECT_DOUBLE_EQ(usage.at(40).pct, 0);
  usage = one_pass(tracker, proc, client("7", "drm-engine-rcs:\t150200000000 ns\n"), 102);
  // Now both samples are times: (150200000000 − 150000000000) ns = 0.2 s over one second, 20 %.
  EXPECT_DOUBLE_EQ(usage.at(40).pct, 20);
}

TEST(ProcGpuUsage, ClockSetBackContributesNothing) {
  ProcTree proc;
  GpuTracker tracker(proc.root());
  one_pass(tracker, proc, client("7", "drm-engine-render:\t0 ns\n"), 1000);
  auto usage = one_pass(tracker, proc, client("7", "drm-engine-render:\t900000000 ns\n"), 990);
  // The wall clock went from 1000 back to 990, so the elapsed time is negative and no share is
  // given.
  EXPECT_DOUBLE_EQ(usage.at(40).pct, 0);
  usage = one_pass(tracker, proc, client("7", "drm-engine-render:\t1000000000 ns\n"), 991);
  // The sample at 990 became the baseline even though the clock went back: 0.1 s of busy time over
  // 991 − 990 = 1 s is 10 %.
  EXPECT_DOUBLE_EQ(usage.at(40).pct, 10);
}

TEST(ProcGpuUsage, ShareAboveHundredIsCut) {
  ProcTree proc;
  GpuTracker tracker(proc.root());
  one_pass(tracker, proc, client("7", "drm-engine-render:\t0 ns\n"), 100);
  auto usage = one_pass(tracker, proc, client("7", "drm-engine-render:\t3000000000 ns\n"), 101);
  // Three seconds of busy time in one second of wall clock would be 300 %, and the share is held
  // at 100.
  EXPECT_DOUBLE_EQ(usage.at(40).pct, 100);
}

TEST(ProcGpuUsage, MemoryKeysAndUnits) {
  struct Case {
    std::string_view lines;
    std::uint64_t want;
  };
  // Each case gives the memory lines of one client and the wanted byte total. Several memory keys
  // add up, and a GiB unit or the total-, shared- and capacity keys give 0. A sum past the range
  // of uint64 stops at its maximum.
  const Case cases[] = {
      {"drm-memory-vram:\t1024 KiB\n", 1048576},
      {"drm-resident-system:\t8 KiB\ndrm-memory-gtt:\t2 KiB\n", 10240},
      // The kernel writes MiB for sizes that are whole mebibytes, and bytes
      // without a unit for sizes that are not whole kibibytes.
      {"drm-resident-vram0:\t16 MiB\n", 16777216},
      {"drm-resident-gtt:\t4000\n", 4000},
      {"drm-resident-vram0:\t3 GiB\n", 0},
      {"drm-total-vram0:\t1024 KiB\ndrm-shared-vram0:\t5 KiB\n", 0},
      {"drm-memory-vram:\t18446744073709551615 KiB\ndrm-memory-gtt:\t1 KiB\n",
       std::numeric_limits<std::uint64_t>::max()},
      {"drm-engine-capacity-render:\t2\n", 0},
  };
  for (const auto& c : cases) {
    ProcTree proc;
    GpuTracker tracker(proc.root());
    // A fresh fixture and tracker for each case keep one case's descriptors and samples out of the
    // next, and the failing case's text is printed with the failure.
    EXPECT_EQ(one_pass(tracker, proc, client("1", c.lines), 100).at(40).mem, c.want) << c.lines;
  }
}

TEST(ProcGpuUsage, ClientsAndDescriptors) {
  ProcTree proc;
  // 50: two descriptors of one client count once; 51: no client id; 52: two clients.
  proc.link("50/fd/3", "/dev/dri/renderD128");
  proc.link("50/fd/4", "/dev/dri/card0");
  proc.file("50/fdinfo/3", client("9", "drm-memory-vram:\t4 KiB\n"));
  proc.file("50/fdinfo/4", client("9", "drm-memory-vram:\t4 KiB\n"));
  proc.link("51/fd/3", "/dev/dri/renderD128");
  proc.file("51/fdinfo/3", "drm-driver:\ti915\ndrm-memory-vram:\t4 KiB\n");
  proc.link("52/fd/3", "/dev/dri/renderD128");
  proc.link("52/fd/4", "/dev/dri/renderD128");
  proc.file("52/fdinfo/3", client("1", "drm-memory-vram:\t1 KiB\n"));
  proc.file("52/fdinfo/4", client("2", "drm-memory-vram:\t2 KiB\n"));
  GpuTracker tracker(proc.root());
  const std::int32_t pids[] = {50, 51, 52, 53};
  const auto usage = proc_gpu_usage(tracker, pids, 100).value();
  // Only 50 and 52 appear, because 51 has no client id and 53 has no directory in the fixture.
  EXPECT_EQ(usage.size(), 2u);
  // Both descriptors of 50 carry client id 9, so its 4 KiB is counted once, not as 8 KiB.
  EXPECT_EQ(usage.at(50).mem, 4096u);
  // The two distinct clients of 52 add up: 1 KiB + 2 KiB = 3072 bytes.
  EXPECT_EQ(usage.at(52).mem, 3072u);
  // The JSON form writes the share as a floating-point number and the memory as an integer, even
  // when the share is zero.
  EXPECT_EQ(gpu_usage_json(usage.at(52)).dump(), R"({"pct":0.0,"mem":3072})");
}

TEST(ProcGpuUsage, DescriptorListsRebuiltEveryThirtySeconds) {
  ProcTree proc;
  GpuTracker tracker(proc.root());
  const std::int32_t pids[] = {40, 41};
  one_pass(tracker, proc, client("1", "drm-memory-vram:\t1 KiB\n"), 100);
  // 41 opens the GPU after the scan: unseen until a scan more than 30 s later.
  proc.link("41/fd/3", "/dev/dri/card0");
  proc.file("41/fdinfo/3", client("2", "drm-memory-vram:\t1 KiB\n"));
  // The descriptor lists were scanned at 100. At 110, and at 130 (exactly 30 s later), the old
  // lists are reused, and the rescan is due only at 130.5.
  EXPECT_FALSE(proc_gpu_usage(tracker, pids, 110).value().contains(41));
  EXPECT_FALSE(proc_gpu_usage(tracker, pids, 130).value().contains(41));
  EXPECT_TRUE(proc_gpu_usage(tracker, pids, 130.5).value().contains(41));
  // 40 closes its descriptor: gone at once, and its counters are forgotten.
  std::filesystem::remove(proc.path("40/fdinfo/5"));
  EXPECT_FALSE(proc_gpu_usage(tracker, pids, 131).value().contains(40));
  // tracker.prev holds the previous samples keyed by process, and none may remain for 40.
  for (const auto& [key, sample] : tracker.prev) EXPECT_NE(key.pid, 40);
}

}  // namespace
}  // namespace lorquin
