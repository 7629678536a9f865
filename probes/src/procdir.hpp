#pragma once
// A proc root held open while one step of the helper reads a small file or
// the descriptor links of many processes: every path is opened relative to
// the root, and one read buffer and one directory-entry buffer serve every
// file in turn.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probes/src/fdlinks.hpp"
#include "probes/src/util.hpp"

namespace lorquin {

// A file larger than this is refused rather than cut; per-process files are
// far smaller.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;
// First size of the read buffer: io, smaps_rollup and fdinfo files fit.
inline constexpr std::size_t kRecordReadChunk = 8192;
// Longest relative path built here ("<pid>/fdinfo/<fd>").
inline constexpr std::size_t kMaxRelPath = 64;

class ProcDir {
 public:
  // An unopenable root makes every read and listing fail.
  explicit ProcDir(const std::string& root);

  // The whole of the one-record file root/<pid>/<name> (io, smaps_rollup,
  // fdinfo/<fd>) when it is valid UTF-8; nothing when it cannot be read or
  // is not text. The kernel hands out such a file whole as soon as the
  // buffer can hold it, so a read that leaves room in the buffer ends the
  // file; a read that fills it is followed by more. Not for tables of many
  // records (/proc/net/tcp comes a page at a time). The view stays valid
  // until the next read.
  [[nodiscard]] std::optional<std::string_view> read_record(std::int32_t pid, std::string_view name);

  // each(name, target) for every descriptor link of root/<pid>/fd; false when
  // the directory cannot be listed.
  bool for_each_fd_link(std::int32_t pid, const FdLinkFn& each);

 private:
  UniqueFd root_;
  std::string buf_;
  std::vector<char> dirents_;
};

}  // namespace lorquin
