// What one run of an outside program costs the program that starts it (the
// helper), by the way the run is started, with a large heap in the starter:
//   keeper      the run's keeper as the helper starts it now: the program
//               lorquin-keeper, cloned with the starter's memory shared until
//               its exec, in a process namespace of its own;
//   fork keeper the keeper of the build before (bench/fork_keeper.hpp): a fork
//               of the whole starter that keeps the run;
//   posix_spawn the bare primitive: the program started by posix_spawn with
//               the runner's settings (null device, process group, mask,
//               descriptors closed), no keeper.
// Each run starts /bin/true and waits for its end. The figures are the
// starter's own CPU time per run (user and kernel, getrusage RUSAGE_SELF:
// the started processes' own time is theirs, not the starter's) and the wall
// time per run; the methods take turns in rounds, so they share the
// machine's load. A second pass writes one byte into every page of the heap
// while each run lives, as the helper's threads go on working while a run
// goes (for nethogs, for as long as the helper runs): a fork's pages are then
// copied, at the starter's cost.
//
//   bench_keeper_start [heap MiB, default 400] [runs per method and pass, default 200]
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/fork_keeper.hpp"
#include "probes/src/keeper.hpp"

extern char** environ;

namespace lorquin {
namespace {

constexpr const char* kProgram = "/bin/true";
constexpr std::size_t kPage = 4096;

struct Cost {
  double cpu_us = 0;  // the starter's user and kernel time
  double user_us = 0;
  double wall_us = 0;
};

double micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

// The heap a long-running helper holds, every page of it touched.
struct Heap {
  explicit Heap(std::size_t mib) : size(mib << 20) {
    bytes = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (bytes == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    std::memset(bytes, 1, size);
  }
  ~Heap() { ::munmap(bytes, size); }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  // What the helper's other threads do to its memory while a run goes.
  void write_all() {
    for (std::size_t at = 0; at < size; at += kPage) bytes[at] = static_cast<char>(bytes[at] + 1);
  }
  std::size_t size;
  char* bytes;
};

// One run: start, then (with `heap`) write the heap while it lives, then wait
// for its end; false when it failed.
using Run = std::function<bool(Heap*)>;

bool keeper_run(KeeperSetup& setup, char* const* argv, Heap* heap) {
  const std::vector<std::string> paths = {kProgram};
  const KeeperArguments command(paths, argv, false, false);
  const KeptProgram program{command.argv(), environ, -1, -1};
  pid_t pid = -1;
  UniqueFd report;
  if (start_keeper(setup, program, pid, report).error != 0) return false;
  if (heap != nullptr) heap->write_all();
  int raw = 0;
  if (::waitpid(pid, &raw, 0) != pid) return false;
  const auto status = kept_status(report);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool fork_keeper_run(char* const* argv, Heap* heap) {
  const char* paths[] = {kProgram, nullptr};
  const fork_keeper::KeptProgram program{paths, argv, environ, -1, -1};
  pid_t pid = -1;
  UniqueFd report;
  if (fork_keeper::start_keeper(program, pid, report) != 0) return false;
  if (heap != nullptr) heap->write_all();
  int raw = 0;
  if (::waitpid(pid, &raw, 0) != pid) return false;
  const auto status = fork_keeper::kept_status(report);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// As the runner starts a program that is not kept (probes/src/process.cpp).
bool spawn_run(char* const* argv, Heap* heap) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, pipe_default;
  sigemptyset(&empty);
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &pipe_default);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kProgram, &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  if (heap != nullptr) heap->write_all();
  int raw = 0;
  return ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

Cost measure(const Run& run, Heap* heap, int runs) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    if (!run(heap)) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  ::getrusage(RUSAGE_SELF, &after);
  Cost cost;
  cost.user_us = (micros(after.ru_utime) - micros(before.ru_utime)) / runs;
  cost.cpu_us = cost.user_us + (micros(after.ru_stime) - micros(before.ru_stime)) / runs;
  cost.wall_us = std::chrono::duration<double, std::micro>(wall).count() / runs;
  return cost;
}

int bench(int argc, char** argv) {
  const std::size_t heap_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (runs <= 0) return 2;
  KeeperSetup setup;
  setup.program = LORQUIN_KEEPER_PATH;
  std::array<char*, 2> program_argv = {const_cast<char*>(kProgram), nullptr};
  struct Method {
    const char* name;
    Run run;
    Cost total[2];
  };
  std::array<Method, 3> methods = {
      Method{"keeper", [&](Heap* h) { return keeper_run(setup, program_argv.data(), h); }, {}},
      Method{"fork keeper", [&](Heap* h) { return fork_keeper_run(program_argv.data(), h); }, {}},
      Method{"posix_spawn", [&](Heap* h) { return spawn_run(program_argv.data(), h); }, {}},
  };
  // Rounds of a tenth each. The keeper and posix_spawn take turns, each
  // first in turn; the fork keeper comes after them: its copies split the
  // heap's huge pages, which would make every later write slower, whoever
  // writes. Each pass has a fresh heap.
  constexpr int kRounds = 10;
  const int per_round = std::max(1, runs / kRounds);
  const auto add = [&](Method& method, int pass, Heap* heap) {
    const Cost cost = measure(method.run, heap, per_round);
    method.total[pass].cpu_us += cost.cpu_us / kRounds;
    method.total[pass].user_us += cost.user_us / kRounds;
    method.total[pass].wall_us += cost.wall_us / kRounds;
  };
  for (int pass = 0; pass < 2; ++pass) {
    Heap heap(heap_mib);
    Heap* written = pass == 0 ? nullptr : &heap;
    for (int round = 0; round < kRounds; ++round) {
      add(methods[round % 2 == 0 ? 0 : 2], pass, written);
      add(methods[round % 2 == 0 ? 2 : 0], pass, written);
    }
    for (int round = 0; round < kRounds; ++round) add(methods[1], pass, written);
  }
  const char* passes[] = {"start and wait", "start, write the heap while it runs, wait"};
  for (int pass = 0; pass < 2; ++pass) {
    std::printf("%s (%zu MiB heap, %d runs each, /bin/true):\n", passes[pass], heap_mib, per_round * kRounds);
    const Cost& base = methods[2].total[pass];
    for (const Method& method : methods) {
      const Cost& cost = method.total[pass];
      std::printf("  %-12s starter CPU %9.1f us/run (user %7.1f)  wall %9.1f us/run  CPU ratio to posix_spawn %.2f\n",
                  method.name, cost.cpu_us, cost.user_us, cost.wall_us, base.cpu_us > 0 ? cost.cpu_us / base.cpu_us : 0.0);
    }
  }
  return 0;
}

}  // namespace
}  // namespace lorquin

int main(int argc, char** argv) { return lorquin::bench(argc, argv); }
