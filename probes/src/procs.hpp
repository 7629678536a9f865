#pragma once
// Readers of /proc: small text helpers, the process-id listing, memory totals,
// boot time, processor counters and the process table. Every reader takes the
// root of the proc file system so tests can point it at a fixture tree. The
// process-id listing says why /proc could not be listed; for the command
// line's readers what cannot be read turns into 0, an empty list or none.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorquin {

inline constexpr std::string_view kProcRoot = "/proc";

// A text file larger than this is refused rather than cut (a cut could end
// inside a character or a line); /proc and /sys files are far smaller.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{16} << 20;
// Command lines are kept up to this many bytes; the arguments past it are lost.
inline constexpr std::size_t kMaxCmdlineBytes = std::size_t{4} << 20;
// Longest link target taken from /proc/<pid>/exe.
inline constexpr std::size_t kMaxLinkBytes = 64 * 1024;

// The file's text with white space removed at both ends; none when the file
// cannot be read, is larger than kMaxTextFileBytes or is not valid UTF-8.
[[nodiscard]] std::optional<std::string> read_text_file(const std::string& path);

// Words of `text` split at runs of white space, in order:
// "  a\tb \n c " -> {"a", "b", "c"}.
[[nodiscard]] std::vector<std::string> split_words(std::string_view text);
// The first words of `text` (as split_words splits it) as views into it,
// into `out`; returns how many were found, at most out.size().
std::size_t first_words(std::string_view text, std::span<std::string_view> out);

// Entries of the proc root whose names parse as signed 32-bit decimal numbers,
// in the order the directory yields them. When it cannot be listed, why:
// "/proc: Too many open files (os error 24)", never an empty list.
[[nodiscard]] std::expected<std::vector<std::int32_t>, std::string> list_pids(std::string_view proc_root = kProcRoot);

// Memory totals in bytes from meminfo.
struct MemoryInfo {
  std::uint64_t total = 0;
  // MemAvailable, or MemFree + Cached + Buffers on kernels that lack it.
  std::uint64_t available = 0;
  // SwapTotal - SwapFree, never below 0.
  std::uint64_t swap_used = 0;
  bool operator==(const MemoryInfo&) const = default;
};

// Clock ticks since boot.
struct CpuSample {
  double busy = 0;
  double total = 0;
  bool operator==(const CpuSample&) const = default;
};

struct CpuTimes {
  std::optional<CpuSample> all;  // the aggregate "cpu" line
  std::vector<CpuSample> cores;  // one per "cpuN" line, in file order
};

struct ProcessRecord {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> exe;
  std::string state;
  std::int64_t uid = -1;
  std::uint64_t rss = 0;  // bytes
  double start = 0;       // Unix seconds
  double cpu = 0;         // processor seconds
  std::int64_t nice = 0;
  std::int64_t threads = 0;
};

// meminfo values are in kB; every count is returned in bytes. All 0 when the
// file cannot be read.
[[nodiscard]] MemoryInfo read_meminfo(std::string_view proc_root = kProcRoot);

// Unix seconds of the boot (the "btime" line of stat), 0 when unknown.
[[nodiscard]] double boot_time(std::string_view proc_root = kProcRoot);

[[nodiscard]] CpuTimes cpu_times(std::string_view proc_root = kProcRoot);

// Label of a process state character: 'R' -> "running", 'x' -> "dead", else "?".
[[nodiscard]] std::string_view state_label(char state);

// One process from <proc_root>/<pid>/{stat,cmdline,status,exe}; none when its
// stat cannot be read or parsed (ended, or too short).
[[nodiscard]] std::optional<ProcessRecord> read_proc(std::int32_t pid, std::uint64_t page_size,
                                                     double boot_secs, double ticks_per_sec,
                                                     std::string_view proc_root = kProcRoot);

// Every process that can be read, in the order of `list_pids`; none when
// /proc cannot be listed.
[[nodiscard]] std::vector<ProcessRecord> list_procs(std::string_view proc_root = kProcRoot);

// First process of this real user, other than this program, whose name is
// `name` or one of whose arguments contains it (a script run by an
// interpreter is found by its script name).
[[nodiscard]] std::optional<std::int32_t> find_own_process(std::string_view name,
                                                           std::string_view proc_root = kProcRoot);

}  // namespace lorquin
