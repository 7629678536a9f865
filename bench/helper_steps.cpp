// Cost of each step of the helper's measuring cycle on this machine's real
// /proc, beside the bare primitive it is built on (listing /proc, opening and
// reading one small file per process, reading one link per descriptor).
// Run with many processes present (bench/helper_cpu.sh starts 1,000).
// BM_CycleMinute runs the cycle itself for one simulated minute a pass (12
// rounds at the default 5 s, with one PSS pass, six connection listings and
// two GPU descriptor rebuilds) on a fake clock: its CPU time per pass, over
// 60 s, is the helper's share of one core without the sleeps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "helper/src/gpu.hpp"
#include "helper/src/main.hpp"
#include "helper/src/procstext.hpp"
#include "probes/src/conns.hpp"
#include "probes/src/fdlinks.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/procs.hpp"

namespace lorquin {
namespace {

// The processes of this machine; a benchmark has nothing to measure without.
std::vector<std::int32_t> pids_now() {
  auto pids = list_pids();
  if (!pids) {
    fmt::print(stderr, "{}\n", pids.error());
    std::exit(1);
  }
  return std::move(*pids);
}

void BM_ProcPids(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(list_pids());
  state.counters["pids"] = static_cast<double>(pids_now().size());
}

// The primitive under the io counters: open, read and close /proc/<pid>/io.
void BM_BareReadIo(benchmark::State& state) {
  const auto pids = pids_now();
  std::array<char, 4096> buf{};
  for (auto _ : state) {
    for (const auto pid : pids) {
      const int fd = open(fmt::format("/proc/{}/io", pid).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      benchmark::DoNotOptimize(read(fd, buf.data(), buf.size()));
      close(fd);
    }
  }
}

// The io counters through files kept open from round to round, written as
// text into a kept buffer, as the cycle does.
void BM_CollectIoKept(benchmark::State& state) {
  const auto pids = pids_now();
  KeptRecords kept("io");
  ProcDir proc("/proc");
  std::string text;
  for (auto _ : state) {
    text.clear();
    append_io_text(text, pids, kept, proc);
    benchmark::DoNotOptimize(text);
  }
  state.counters["kept"] = static_cast<double>(kept.kept());
}

void BM_CollectPss(benchmark::State& state) {
  const auto pids = pids_now();
  ProcDir proc("/proc");
  for (auto _ : state) benchmark::DoNotOptimize(collect_pss_text(pids, proc));
}

// The primitive under the descriptor scans: readlink of every fd of every process.
void BM_BareFdLinks(benchmark::State& state) {
  const auto pids = pids_now();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto pid : pids)
      benchmark::DoNotOptimize(
          for_each_fd_link(fmt::format("/proc/{}/fd", pid).c_str(), [&](std::string_view, std::string_view) { ++n; }));
    benchmark::DoNotOptimize(n);
  }
}

// A connection listing with a full scan of every descriptor link, as the
// first round makes it.
void BM_ConnsProbe(benchmark::State& state) {
  ProcDir proc("/proc");
  std::vector<SocketEntry> entries;
  std::string text;
  for (auto _ : state) {
    const auto pids = pids_now();
    SocketOwnerCache cache;
    cache.take_full_scan(socket_inode_owners(pids, "/proc").value(), pids);
    benchmark::DoNotOptimize(read_socket_tables("/proc", entries));
    benchmark::DoNotOptimize(cache.assign(entries, pids, proc, true));
    text.clear();
    append_conn_rows_text(text, entries);
    benchmark::DoNotOptimize(text);
  }
}

// A connection listing between full scans, as the cycle makes it: the
// owners come from the cache, the entries and the text fill kept buffers.
void BM_ConnsProbeCached(benchmark::State& state) {
  SocketOwnerCache cache;
  ProcDir proc("/proc");
  std::vector<SocketEntry> entries;
  std::string text;
  const auto first = pids_now();
  cache.take_full_scan(socket_inode_owners(first, "/proc").value(), first);
  benchmark::DoNotOptimize(read_socket_tables("/proc", entries));
  benchmark::DoNotOptimize(cache.assign(entries, first, proc, true));
  for (auto _ : state) {
    const auto pids = pids_now();
    benchmark::DoNotOptimize(read_socket_tables("/proc", entries));
    benchmark::DoNotOptimize(cache.assign(entries, pids, proc, false));
    text.clear();
    append_conn_rows_text(text, entries);
    benchmark::DoNotOptimize(text);
  }
  state.counters["rows"] = static_cast<double>(entries.size());
}

void BM_GpuRescanPass(benchmark::State& state) {
  const auto pids = pids_now();
  double now = 1e9;
  GpuTracker tracker("/proc");
  for (auto _ : state) {
    now += 31;  // every pass rescans the descriptors
    benchmark::DoNotOptimize(proc_gpu_usage(tracker, pids, now));
  }
}

void BM_GpuPass(benchmark::State& state) {
  const auto pids = pids_now();
  GpuTracker tracker("/proc");
  benchmark::DoNotOptimize(proc_gpu_usage(tracker, pids, 1e9));
  double now = 1e9;
  for (auto _ : state) {
    now += 1e-6;  // no rescan
    benchmark::DoNotOptimize(proc_gpu_usage(tracker, pids, now));
  }
}

void BM_WriteProcs(benchmark::State& state) {
  const std::string dir = fmt::format("/tmp/lorquin-bench-{}", getpid());
  setenv("LORQUIN_RUN_DIR", dir.c_str(), 1);
  mkdir(dir.c_str(), 0755);
  KeptRecords kept("io");
  ProcDir proc("/proc");
  std::string io;
  append_io_text(io, pids_now(), kept, proc);
  RunFiles files;
  for (auto _ : state) files.write_json_text("procs.json", io);
  unlink((dir + "/procs.json").c_str());
  rmdir(dir.c_str());
}

double fake_now = 0;

void BM_CycleMinute(benchmark::State& state) {
  const std::string dir = fmt::format("/tmp/lorquin-bench-cycle-{}", getpid());
  setenv("LORQUIN_RUN_DIR", dir.c_str(), 1);
  mkdir(dir.c_str(), 0755);
  CycleState cycle("/proc");
  cycle.now = [] { return fake_now; };
  const HelperSettings settings{5, 60};
  const SideSteps steps;
  double t = 1.7e9;
  fake_now = t + 0.001;
  run_round(cycle, settings, steps, t);  // the first round, with every step due
  for (auto _ : state) {
    for (int round = 0; round < 12; ++round) {
      t += 5;
      fake_now = t + 0.001;
      run_round(cycle, settings, steps, t);
    }
  }
  state.counters["pids"] = static_cast<double>(pids_now().size());
  stop_helper(steps);
  rmdir(dir.c_str());
}

BENCHMARK(BM_ProcPids)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareReadIo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectIoKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectPss)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFdLinks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnsProbe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnsProbeCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GpuRescanPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GpuPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteProcs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CycleMinute)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lorquin

BENCHMARK_MAIN();
