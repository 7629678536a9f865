#pragma once
// GPU use per process from the kernel's DRM client keys in
// /proc/<pid>/fdinfo/<fd>: the busiest engine's share since the previous pass
// and the GPU memory held.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorquin {

// Time engines count busy nanoseconds; cycle engines count busy cycles
// against a total-cycles counter.
enum class GpuEngineKind { time,
                           cycles };

struct GpuEngineSample {
  GpuEngineKind kind = GpuEngineKind::time;
  std::uint64_t value = 0;
  std::uint64_t total = 0;  // cycles kind only
};

struct GpuClient {
  std::map<std::string, GpuEngineSample, std::less<>> engines;
  std::uint64_t mem = 0;
};

struct GpuUsage {
  double pct = 0;         // 0..100
  std::uint64_t mem = 0;  // bytes

  bool operator==(const GpuUsage&) const = default;
};

// {"pct": ..., "mem": ...}
nlohmann::ordered_json gpu_usage_json(const GpuUsage& usage);

struct GpuCounterKey {
  std::int32_t pid = 0;
  std::string client;
  std::string engine;

  bool operator==(const GpuCounterKey&) const = default;
};

struct GpuCounterKeyHash {
  std::size_t operator()(const GpuCounterKey& key) const;
};

struct GpuPrevSample {
  GpuEngineKind kind = GpuEngineKind::time;
  std::uint64_t value = 0;
  double when = 0;          // time kind: wall-clock seconds of the sample
  std::uint64_t total = 0;  // cycles kind: the total-cycles counter
};

// Seconds between rescans of every process's fd links.
inline constexpr double kGpuFdRescanSecs = 30;

// pid -> names of its descriptors that point into /dev/dri
using GpuFdLists = std::unordered_map<std::int32_t, std::vector<std::string>>;

struct GpuTracker {
  explicit GpuTracker(std::string root) : proc_root(std::move(root)) {}

  std::string proc_root;
  GpuFdLists fds_by_pid;
  double last_fd_scan = 0;
  std::unordered_map<GpuCounterKey, GpuPrevSample, GpuCounterKeyHash> prev;
};

// The GPU table of this pass for the processes of `pids`, measured at `now`.
// Why there is none when a read could not look (ProcDir::looked): the
// descriptor lists are then not rebuilt, and counters that were not read
// are kept for the next pass.
[[nodiscard]] std::expected<std::map<std::int32_t, GpuUsage>, std::string> proc_gpu_usage(
    GpuTracker& tracker, std::span<const std::int32_t> pids, double now);
// The same at the current wall-clock time.
[[nodiscard]] std::expected<std::map<std::int32_t, GpuUsage>, std::string> proc_gpu_usage(
    GpuTracker& tracker, std::span<const std::int32_t> pids);

// Whether a pass at `now` rebuilds the descriptor lists: more than 30 s
// since the last rebuild.
bool gpu_fds_stale(const GpuTracker& tracker, double now);

// Installs descriptor lists built at `now` from a scan of the fd links that
// served another step too, exactly as the pass's own rebuild would have left
// them; the next pass then uses them without scanning again.
void gpu_take_fds(GpuTracker& tracker, GpuFdLists lists, double now);

// Whether a link target path starts, component by component, with /dev/dri;
// repeated slashes and "." components do not count as components.
bool under_dev_dri(std::string_view target);

// Entries of `fd_dir` whose link target starts, component by component, with
// /dev/dri: /dev/dri/renderD128 yes, /dev/drifoo no. None for a directory
// that is gone (its process ended); why, when descriptors or memory ran out:
//   "/proc/7/fd: Too many open files (os error 24)"
[[nodiscard]] std::expected<std::vector<std::string>, std::string> drm_fds(const std::string& fd_dir);

// "key:\tvalue" lines of an fdinfo file in order: the key before the first
// ":" unchanged, the value trimmed; lines without ":" are skipped. The views
// point into `text`.
std::vector<std::pair<std::string_view, std::string_view>> fdinfo_pairs(std::string_view text);

}  // namespace lorquin
