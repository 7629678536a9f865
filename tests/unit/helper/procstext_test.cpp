#include "helper/src/procstext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "helper/src/main.hpp"
#include "probes/src/json.hpp"
#include "tests/unit/probes/fixture_tree.hpp"

namespace lorquin {
namespace {

using nlohmann::ordered_json;
using ProcTree = testing_support::FixtureTree;

// Processes of every kind the io and pss collectors meet.
void build_processes(const ProcTree& proc) {
  proc.file("30/io",
            "rchar: 10\nwchar: 20\nsyscr: 1\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 0\n"
            "cancelled_write_bytes: 0\n");
  proc.file("7/io", "rchar: 10\nread_bytes: 512\n");
  proc.file("8/io", "read_bytes: 1\nwrite_bytes: 2\xff\n");  // not text
  proc.file("9/io", "read_bytes: 18446744073709551615\r\nwrite_bytes: 18446744073709551616\n");
  proc.file("-3/io", "read_bytes: 5\nwrite_bytes: 6\n");
  proc.file("11/io",
            "write_bytes: 1 2\nread_bytes: x\nwrite_bytes:\t+3\r\nread_bytes: 9\n"
            "cancelled_write_bytes: 5\nwrite_bytes: 4\n");
  proc.file("30/smaps_rollup", "55d0-7ffd ---p 00000000 00:00 0 [rollup]\nRss: 10 kB\nPss: 3 kB\nPss_Anon: 2 kB\n");
  proc.file("7/smaps_rollup", "Rss: 10 kB\nPss_Anon: 2 kB\nPss_File: 1 kB\n");
  proc.file("8/smaps_rollup", "");  // kernel thread
  proc.file("9/smaps_rollup", "Pss: \nPss: x kB\nPss:\t18446744073709551615 kB\n");
  proc.file("-3/smaps_rollup", "Pss: 0 kB\n");
}

// The text written for procs.json is what the JSON writer makes of the
// collectors' objects, whatever the list: unreadable, ended and repeated
// processes, numbers at the limits.
TEST(ProcsText, SameBytesAsTheJsonCollectors) {
  ProcTree proc;
  build_processes(proc);
  const std::vector<std::vector<std::int32_t>> lists = {
      {},
      {30},
      {99},
      {30, 99, 7, 8, 9, -3},
      {9, 7, 30, 7, 9},
      {8, 8},
      {-3, 30, 2147483647},
  };
  for (const auto& pids : lists) {
    const std::string what = ordered_json(pids).dump();
    EXPECT_EQ(collect_pss_text(pids, proc.root()), collect_pss(pids, proc.root()).dump()) << what;
    KeptRecords kept_text("io"), kept_json("io");
    ProcDir dir(proc.root());
    for (int round = 0; round < 2; ++round) {
      std::string text = "[";
      append_io_text(text, pids, kept_text, dir);
      EXPECT_EQ(text, "[" + collect_io(pids, kept_json, dir).dump()) << what;
    }
  }
  const std::vector<std::int32_t> all = {30, 7, 9, -3};
  EXPECT_EQ(collect_pss_text(all, proc.root()), R"({"30":3072,"9":18446744073709551615,"-3":0})");
  KeptRecords kept("io");
  ProcDir dir(proc.root());
  std::string io;
  append_io_text(io, std::vector<std::int32_t>{11, 9}, kept, dir);
  EXPECT_EQ(io, R"({"11":[9,3],"9":[18446744073709551615,0]})");
}

TEST(ProcsText, WholeFileAsTheJsonWriter) {
  ProcTree proc;
  build_processes(proc);
  const std::vector<std::int32_t> pids = {30, 99, 7};
  ordered_json gpu = ordered_json::object();
  gpu["12"] = gpu_usage_json({12.5, 4096});
  gpu["3"] = gpu_usage_json({0, 0});
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> times[] = {{1'700'000'000, 1'700'000'000}, {1.7e9 + 0.25, 0}, {kNan, kInf}};
  for (const auto& [ts, pss_ts] : times) {
    ordered_json want = ordered_json::object();
    want["ts"] = finite_or_null(ts);
    want["io"] = collect_io(pids, proc.root());
    want["pss"] = collect_pss(pids, proc.root());
    want["pss_ts"] = finite_or_null(pss_ts);
    want["gpu"] = gpu;
    KeptRecords kept("io");
    ProcDir dir(proc.root());
    std::string text;
    append_procs_file(text, ts, pids, kept, dir, collect_pss_text(pids, proc.root()), pss_ts, gpu);
    EXPECT_EQ(text, want.dump()) << ts;
  }
}

}  // namespace
}  // namespace lorquin
