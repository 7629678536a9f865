#pragma once
// A file read a line at a time through one fixed buffer, for kernel tables
// that may be far larger than anything worth holding whole (/proc/net/tcp of
// a busy server).
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace lorquin {

// Bytes asked of the kernel per read.
inline constexpr std::size_t kLineFileChunk = 64 * 1024;

using LineFn = std::function<void(std::string_view line)>;

// Calls `each` with every line of the file at `path`, in order, without its
// "\n" or a "\r" before it; a last line without "\n" counts. A line longer
// than `max_line` bytes is skipped whole and the walk goes on with the next.
// Memory stays bounded by `max_line` and one chunk, however long the file.
// The errno when the file cannot be opened or a read fails part way (the
// lines handed out so far are then not the whole file).
[[nodiscard]] std::expected<void, int> for_each_file_line(const std::string& path, std::size_t max_line,
                                                          const LineFn& each);

}  // namespace lorquin
