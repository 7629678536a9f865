#pragma once
// The symbolic links of one process's file-descriptor directory
// (/proc/<pid>/fd), read with one directory handle so each link costs one
// readlinkat and no path building.
#include <functional>
#include <string_view>

namespace lorquin {

// Longest link target read; socket and device targets are far shorter, and a
// longer target is skipped rather than cut.
inline constexpr std::size_t kMaxLinkTarget = 4096;

// Calls `each`(entry name, link target) for every entry of `fd_dir` other than
// "." and ".."; entries whose link cannot be read are skipped. False when the
// directory cannot be listed (the process has ended or is not readable).
bool for_each_fd_link(const char* fd_dir,
                      const std::function<void(std::string_view name, std::string_view target)>& each);

}  // namespace lorquin
