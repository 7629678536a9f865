/*
 * Checks the text builders behind the helper's per-process JSON file. io_counters pulls read_bytes
 * and write_bytes out of io text, collect_pss_text and append_io_text turn a fixture /proc tree
 * into members keyed by pid, collect_gpu renders a pid-keyed GPU table, and append_procs_file
 * joins these with two timestamps. build_processes gives every collector well-formed, missing,
 * non-text, overflowing and negative-pid entries. Whole expected strings are compared, so member
 * order and number format are checked too.
 */
#include "helper/src/procstext.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/unit/probes/fixture_tree.hpp"

namespace lorquin {
namespace {

using ProcTree = testing_support::FixtureTree;
// One above this, 18446744073709551616, makes a line unparsable and leaves that counter at 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(IoCounters, Lines) {
  struct Case {
    std::string_view io;
    std::array<std::uint64_t, 2> want;
  };
  // A key counts only at the start of a line; a tab or a leading + after the colon is accepted;
  // extra tokens spoil the line. The first parsable line of each key wins, so the last case gives
  // write 3, not 4, and absent keys give 0.
  const Case cases[] = {
      {"rchar: 1\nread_bytes: 4096\nwrite_bytes: 0\n", {4096, 0}},
      {"read_bytes: 4096", {4096, 0}},  // no write_bytes line
      {"read_bytes:\t+12\r\n", {12, 0}},
      {"read_bytes: x\nread_bytes: 9", {9, 0}},  // a bad line is passed over
      {" read_bytes: 9", {0, 0}},
      {"cancelled_write_bytes: 7\nwrite_bytes: 3", {0, 3}},
      {"read_bytes: 18446744073709551616", {0, 0}},
      {"read_bytes: 18446744073709551615\r\nwrite_bytes: 18446744073709551616\n", {kMax, 0}},
      {"read_bytes: 1 2", {0, 0}},
      {"write_bytes: 1 2\nread_bytes: x\nwrite_bytes:\t+3\r\nread_bytes: 9\ncancelled_write_bytes: 5\nwrite_bytes: 4\n", {9, 3}},
      {"", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(io_counters(c.io), c.want) << c.io;
}

// Processes of every kind the io and pss collectors meet.
void build_processes(const ProcTree& proc) {
  proc.file("30/io",
            "rchar: 10\nwchar: 20\nsyscr: 1\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 0\n"
            "cancelled_write_bytes: 0\n");
  proc.file("7/io", "rchar: 10\nread_bytes: 512\n");
  proc.file("8/io", "read_bytes: 1\nwrite_bytes: 2\xff\n");  // not text
  proc.file("9/io", "read_bytes: 18446744073709551615\r\nwrite_bytes: 18446744073709551616\n");
  proc.file("-3/io", "read_bytes: 5\nwrite_bytes: 6\n");
  // Pss is in kB, so 3 kB is expected as 3 * 1024 = 3072.
  proc.file("30/smaps_rollup", "55d0-7ffd ---p 00000000 00:00 0 [rollup]\nRss: 10 kB\nPss: 3 kB\nPss_Anon: 2 kB\n");
  // No Pss line, so pid 7 is left out of the pss text.
  proc.file("7/smaps_rollup", "Rss: 10 kB\nPss_Anon: 2 kB\nPss_File: 1 kB\n");
  proc.file("8/smaps_rollup", "");  // kernel thread
  // Two unparsable Pss lines come before a kMax one; the expected value stays at kMax rather than
  // wrapping when scaled.
  proc.file("9/smaps_rollup", "Pss: \nPss: x kB\nPss:\t18446744073709551615 kB\n");
  proc.file("-3/smaps_rollup", "Pss: 0 kB\n");
}

// Unreadable, ended and unparsable processes are left out; the rest follow
// the listing's order.
TEST(ProcsText, IoAndPssOfEveryKindOfProcess) {
  ProcTree proc;
  build_processes(proc);
  // Pid 99 has no files, as if it had ended; the order here is the order expected in the output.
  const std::vector<std::int32_t> pids = {30, 99, 7, 8, 9, -3};
  ProcDir pss_dir(proc.root());
  EXPECT_EQ(collect_pss_text(pids, pss_dir), R"({"30":3072,"9":18446744073709551615,"-3":0})");
  EXPECT_EQ(collect_pss_text({}, pss_dir), "{}");
  EXPECT_TRUE(pss_dir.looked());

  // Through kept files, round after round, the same members; a file
  // rewritten in place is read anew.
  KeptRecords kept("io");
  ProcDir dir(proc.root());
  const auto io = [&](std::span<const std::int32_t> list) {
    std::string text = "[";
    // The text already holds "[", so the append must add after it without touching it.
    append_io_text(text, list, kept, dir);
    return text;
  };
  const std::string want = R"([{"30":[4096,0],"7":[512,0],"9":[18446744073709551615,0],"-3":[5,6]})";
  EXPECT_EQ(io(pids), want);
  EXPECT_EQ(io(pids), want);
  // Rewritten between rounds with the same kept records; the next round must show the new numbers.
  proc.file("7/io", "read_bytes: 513\nwrite_bytes: 1\n");
  EXPECT_EQ(io(pids), R"([{"30":[4096,0],"7":[513,1],"9":[18446744073709551615,0],"-3":[5,6]})");
  EXPECT_EQ(io({}), "[{}");
}

TEST(ProcsText, GpuMembersByPid) {
  const std::map<std::int32_t, GpuUsage> table = {{12, {12.5, 4096}}, {3, {0, 0}}};
  // Members come out in ascending pid order, and a zero pct is written as 0.0.
  EXPECT_EQ(collect_gpu(table).dump(), R"({"3":{"pct":0.0,"mem":0},"12":{"pct":12.5,"mem":4096}})");
  EXPECT_EQ(collect_gpu({}).dump(), "{}");
}

TEST(ProcsText, WholeFile) {
  ProcTree proc;
  build_processes(proc);
  const std::vector<std::int32_t> pids = {30, 99, 7};
  const auto gpu = collect_gpu({{12, {12.5, 4096}}, {3, {0, 0}}});
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double ts, pss_ts;
    std::string_view want_ts, want_pss_ts;
  };
  // Whole seconds keep ".0", fractions are written exactly, and NaN or infinity become null.
  const Case cases[] = {
      {1'700'000'000, 1'700'000'000, "1700000000.0", "1700000000.0"},
      {1.7e9 + 0.25, 0, "1700000000.25", "0.0"},
      {kNan, kInf, "null", "null"},
  };
  for (const auto& c : cases) {
    // Fresh records and directory for each case, so no case reads what an earlier one kept.
    KeptRecords kept("io");
    ProcDir dir(proc.root());
    std::string text;
    // Of pids 30, 99 and 7, io lists 30 and 7, but pss lists only 30 because 7 has no Pss line.
    append_procs_file(text, c.ts, pids, kept, dir, collect_pss_text(pids, dir), c.pss_ts, gpu);
    EXPECT_EQ(text, std::string(R"({"ts":)") + std::string(c.want_ts) + R"(,"io":{"30":[4096,0],"7":[512,0]},)" +
                        R"("pss":{"30":3072},"pss_ts":)" + std::string(c.want_pss_ts) +
                        R"(,"gpu":{"3":{"pct":0.0,"mem":0},"12":{"pct":12.5,"mem":4096}}})")
        << c.want_ts;
  }
}

}  // namespace
}  // namespace lorquin
