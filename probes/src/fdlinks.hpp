#pragma once
// The symbolic links of one process's file-descriptor directory
// (/proc/<pid>/fd), listed with raw getdents64 and read with readlinkat, so
// each link costs one system call and no path building.
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

namespace lorquin {

// Longest link target read; socket and device targets are far shorter, and a
// longer target is skipped rather than cut.
inline constexpr std::size_t kMaxLinkTarget = 4096;
// Directory-entry buffer handed to getdents64: a few hundred descriptors per
// call.
inline constexpr std::size_t kDirentBufferBytes = 32 * 1024;

using FdLinkFn = std::function<void(std::string_view name, std::string_view target)>;

// Calls `each`(entry name, link target) for every entry of `fd_dir` other than
// "." and ".."; entries whose link cannot be read are skipped. The errno
// when the directory cannot be listed (the process has ended or is not
// readable, or descriptors ran out) or its listing failed part way.
[[nodiscard]] std::expected<void, int> for_each_fd_link(const char* fd_dir, const FdLinkFn& each);

// The same for the directory `rel` under the open directory `dir_fd`
// (AT_FDCWD for the working directory), with the caller's entry buffer, which
// must hold at least one directory entry (a few hundred bytes).
[[nodiscard]] std::expected<void, int> for_each_fd_link_at(int dir_fd, const char* rel, std::span<char> dirents,
                                                           const FdLinkFn& each);

}  // namespace lorquin
