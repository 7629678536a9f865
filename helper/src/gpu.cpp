#include "helper/src/gpu.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/fdlinks.hpp"
#include "probes/src/files.hpp"
#include "probes/src/number.hpp"
#include "probes/src/procdir.hpp"
#include "probes/src/procs.hpp"
#include "probes/src/result.hpp"
#include "probes/src/text.hpp"

namespace lorquin {
namespace {

constexpr std::string_view kClientIdKey = "drm-client-id";
constexpr std::string_view kEnginePrefix = "drm-engine-";
constexpr std::string_view kTotalCyclesPrefix = "drm-total-cycles-";
constexpr std::string_view kCyclesPrefix = "drm-cycles-";
constexpr std::array<std::string_view, 2> kMemoryPrefixes = {"drm-resident-", "drm-memory-"};
constexpr std::uint64_t kKiB = 1024;

// The first run of non-blank characters as a number; 0 when there is none or
// it is not one.
std::uint64_t first_word_u64(std::string_view value) {
  value = trim_ascii_space(value);
  return parse_u64(value.substr(0, value.find_first_of(kAsciiSpace))).value_or(0);
}

}  // namespace

bool under_dev_dri(std::string_view target) {
  if (!target.starts_with('/')) return false;
  constexpr std::array<std::string_view, 2> kWant = {"dev", "dri"};
  std::size_t matched = 0;
  while (matched < kWant.size()) {
    const std::size_t start = target.find_first_not_of('/');
    if (start == std::string_view::npos) return false;
    target.remove_prefix(start);
    const std::size_t end = target.find('/');
    const std::string_view part = target.substr(0, end);
    target = end == std::string_view::npos ? std::string_view{} : target.substr(end);
    if (part == ".") continue;
    if (part != kWant[matched]) return false;
    ++matched;
  }
  return true;
}

namespace {

// The kernel prints a memory size in the largest of bytes (no unit), KiB and
// MiB that divides it exactly, so all three occur; other units count nothing.
std::optional<std::uint64_t> memory_unit_bytes(std::string_view value) {
  value = trim_ascii_space(value);
  const std::size_t gap = value.find_first_of(kAsciiSpace);
  const std::string_view unit = gap == std::string_view::npos ? std::string_view{} : trim_ascii_space(value.substr(gap));
  if (unit.empty()) return 1;
  if (unit == "KiB") return kKiB;
  if (unit == "MiB") return kKiB * kKiB;
  return std::nullopt;
}

GpuEngineSample& cycles_engine(GpuClient& client, std::string_view name) {
  auto it = client.engines.find(name);
  if (it == client.engines.end())
    it = client.engines.emplace(std::string(name), GpuEngineSample{GpuEngineKind::cycles, 0, 0}).first;
  return it->second;
}

GpuClient read_client(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  GpuClient client;
  for (const auto& [key, value] : pairs) {
    if (key.starts_with(kEnginePrefix) && value.ends_with("ns")) {
      client.engines[std::string(key.substr(kEnginePrefix.size()))] =
          GpuEngineSample{GpuEngineKind::time, first_word_u64(value), 0};
    } else if (key.starts_with(kTotalCyclesPrefix)) {
      auto& engine = cycles_engine(client, key.substr(kTotalCyclesPrefix.size()));
      if (engine.kind == GpuEngineKind::cycles) engine.total = first_word_u64(value);
    } else if (key.starts_with(kCyclesPrefix)) {
      auto& engine = cycles_engine(client, key.substr(kCyclesPrefix.size()));
      if (engine.kind == GpuEngineKind::cycles) engine.value = first_word_u64(value);
    }
    const bool memory_key = std::any_of(kMemoryPrefixes.begin(), kMemoryPrefixes.end(),
                                        [&](std::string_view p) { return key.starts_with(p); });
    if (memory_key) {
      if (const auto unit = memory_unit_bytes(value))
        client.mem = saturating_add(client.mem, saturating_mul(first_word_u64(value), *unit));
    }
  }
  return client;
}

// Busy share in percent since the previous sample of the same counter, or
// nothing when there is no usable earlier sample. A counter that went
// backwards (driver reset, reused client id) counts as idle, never as a
// wrapped-around difference.
std::optional<double> busy_percent(const GpuPrevSample& prev, const GpuEngineSample& now_sample, double now) {
  if (prev.kind != now_sample.kind) return std::nullopt;
  const std::uint64_t busy = now_sample.value >= prev.value ? now_sample.value - prev.value : 0;
  if (now_sample.kind == GpuEngineKind::time) {
    if (!(prev.when < now)) return std::nullopt;
    return static_cast<double>(busy) / ((now - prev.when) * 1e9) * 100;
  }
  if (!(prev.total < now_sample.total)) return std::nullopt;
  return static_cast<double>(busy) / static_cast<double>(now_sample.total - prev.total) * 100;
}

// False, leaving the lists as they were, when a read could not look.
bool rescan_fds(GpuTracker& tracker, std::span<const std::int32_t> pids, ProcDir& proc, double now) {
  GpuFdLists found;
  std::int32_t pid = 0;
  const FdLinkFn keep = [&](std::string_view name, std::string_view target) {
    if (under_dev_dri(target)) found[pid].emplace_back(name);
  };
  for (const std::int32_t each : pids) {
    pid = each;
    ignore_result(proc.for_each_fd_link(pid, keep),
                  "a process that ended meanwhile holds no device files; running out is kept by the ProcDir");
  }
  if (!proc.looked()) return false;
  gpu_take_fds(tracker, std::move(found), now);
  return true;
}

}  // namespace

nlohmann::ordered_json gpu_usage_json(const GpuUsage& usage) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pct"] = usage.pct;
  out["mem"] = usage.mem;
  return out;
}

std::size_t GpuCounterKeyHash::operator()(const GpuCounterKey& key) const {
  std::size_t h = std::hash<std::int32_t>{}(key.pid);
  h ^= std::hash<std::string>{}(key.client) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>{}(key.engine) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::vector<std::pair<std::string_view, std::string_view>> fdinfo_pairs(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for_each_line(text, [&](std::string_view line) {
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
      out.emplace_back(line.substr(0, colon), trim_ascii_space(line.substr(colon + 1)));
  });
  return out;
}

std::expected<std::vector<std::string>, std::string> drm_fds(const std::string& fd_dir) {
  std::vector<std::string> names;
  const auto listed = for_each_fd_link(fd_dir.c_str(), [&](std::string_view name, std::string_view target) {
    if (under_dev_dri(target)) names.emplace_back(name);
  });
  // A process that ended meanwhile holds no device files; a listing that
  // ran out of descriptors or memory did not look.
  if (!listed && out_of_resources(listed.error())) return std::unexpected(path_error_text(fd_dir, listed.error()));
  return names;
}

std::expected<std::map<std::int32_t, GpuUsage>, std::string> proc_gpu_usage(GpuTracker& tracker,
                                                                            std::span<const std::int32_t> pids,
                                                                            double now) {
  // Reading every fd link of every process is the costly part, so the list
  // of GPU descriptors is only rebuilt every 30 seconds.
  ProcDir proc(tracker.proc_root);
  if (gpu_fds_stale(tracker, now) && !rescan_fds(tracker, pids, proc, now))
    return std::unexpected(proc.looked().error());

  std::unordered_set<GpuCounterKey, GpuCounterKeyHash> seen;
  std::map<std::int32_t, GpuUsage> result;
  for (const auto& [pid, names] : tracker.fds_by_pid) {
    std::vector<std::pair<std::string, GpuClient>> clients;
    for (const auto& name : names) {
      const auto text = proc.read_record(pid, fmt::format("fdinfo/{}", name));
      if (!text) continue;
      const auto pairs = fdinfo_pairs(*text);
      const auto id = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == kClientIdKey; });
      if (id == pairs.end() || id->second.empty()) continue;
      // Several descriptors of one client count once; the first read wins.
      if (std::any_of(clients.begin(), clients.end(), [&](const auto& c) { return c.first == id->second; }))
        continue;
      clients.emplace_back(std::string(id->second), read_client(pairs));
    }
    if (clients.empty()) continue;

    GpuUsage usage;
    for (const auto& [client_id, client] : clients) {
      usage.mem = saturating_add(usage.mem, client.mem);
      for (const auto& [engine_name, sample] : client.engines) {
        GpuCounterKey key{pid, client_id, engine_name};
        seen.insert(key);
        const GpuPrevSample next{sample.kind, sample.value, now, sample.total};
        auto [it, fresh] = tracker.prev.try_emplace(std::move(key), next);
        if (!fresh) {
          if (const auto p = busy_percent(it->second, sample, now)) usage.pct = std::max(usage.pct, *p);
          it->second = next;
        }
      }
    }
    usage.pct = std::clamp(usage.pct, 0.0, 100.0);
    result.emplace(pid, usage);
  }

  // A counter that could not be read this pass is no counter that ended.
  if (auto looked = proc.looked(); !looked) return std::unexpected(std::move(looked.error()));
  // Forget the counters of ended processes, clients and engines.
  std::erase_if(tracker.prev, [&](const auto& entry) { return !seen.contains(entry.first); });
  return result;
}

bool gpu_fds_stale(const GpuTracker& tracker, double now) { return now - tracker.last_fd_scan > kGpuFdRescanSecs; }

void gpu_take_fds(GpuTracker& tracker, GpuFdLists lists, double now) {
  tracker.fds_by_pid = std::move(lists);
  tracker.last_fd_scan = now;
}

std::expected<std::map<std::int32_t, GpuUsage>, std::string> proc_gpu_usage(GpuTracker& tracker,
                                                                            std::span<const std::int32_t> pids) {
  return proc_gpu_usage(tracker, pids, unix_now());
}

}  // namespace lorquin
