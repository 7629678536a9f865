#pragma once
// Readers of /proc: small text helpers, the process-id listing, memory totals,
// boot time, processor counters and the process table. Every reader takes the
// root of the proc file system so tests can point it at a fixture tree; what
// cannot be read turns into 0, an empty list or none, never an error.
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The same reader under the name the root helper uses.
[[nodiscard]] std::optional<std::string> read_trimmed(const std::string& path);

// Words of `text` split at runs of white space, in order:
// "  a\tb \n c " -> {"a", "b", "c"}.
[[nodiscard]] std::vector<std::string> split_words(std::string_view text);

// Entries of the proc root whose names parse as signed 32-bit decimal numbers,
// in the order the directory yields them; empty when it cannot be read.
[[nodiscard]] std::vector<std::int32_t> list_pids(std::string_view proc_root = kProcRoot);

// The same listing under the name the root helper uses.
[[nodiscard]] std::vector<std::int32_t> proc_pids(std::string_view proc_root = kProcRoot);

}  // namespace lorquin
