#pragma once
// A proc root held open while one step of the helper reads a small file or
// the descriptor links of many processes: every path is opened relative to
// the root, and one read buffer and one directory-entry buffer serve every
// file in turn.
//
// A process's file that cannot be read is passed over: the process has ended
// or hides it. A read that fails because this process ran out of descriptors
// or memory says nothing of the process, so the ProcDir keeps the first such
// failure, and the step asks `looked` at its end: with one, what it found is
// not all there is.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "probes/src/fdlinks.hpp"
#include "probes/src/files.hpp"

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

  // root/<pid>/<name> opened for reading; an empty handle when it cannot be.
  [[nodiscard]] UniqueFd open_record(std::int32_t pid, std::string_view name) const;

  // The whole of an open one-record file read again from its start (the
  // kernel builds such a file anew for a read at offset 0), as read_record
  // gives it. The view stays valid until the next read.
  [[nodiscard]] std::optional<std::string_view> reread(int fd);

  // each(name, target) for every descriptor link of root/<pid>/fd; the errno
  // when the directory cannot be listed.
  [[nodiscard]] std::expected<void, int> for_each_fd_link(std::int32_t pid, const FdLinkFn& each);

  // root/<pid>/fd held as a path for fd_link: the links of one process are
  // then read without walking to its directory each time. The handle stays
  // with that process: once it has ended, nothing is read through it, even
  // when a new process has taken its pid. Empty when it cannot be opened.
  [[nodiscard]] UniqueFd open_fd_dir(std::int32_t pid) const;

  // The target of the one link <fd> in a directory that open_fd_dir gave;
  // nothing when it cannot be read (the descriptor is closed, the process
  // has ended). The view stays valid until the next call.
  [[nodiscard]] std::optional<std::string_view> fd_link(int fd_dir, std::int32_t fd);

  // Whether every read so far could look; else the first failure that was
  // not the process's own, the root named: the root could not be opened, or
  // descriptors or memory ran out ("/proc: Too many open files (os error 24)").
  [[nodiscard]] std::expected<void, std::string> looked() const;

 private:
  // Keeps `err` as the failure when it says that this process ran out.
  void note(int err) const;

  std::string root_path_;
  UniqueFd root_;
  mutable int failed_ = 0;
  std::string buf_;
  std::vector<char> dirents_;
  std::vector<char> link_;
};

// Most files a KeptRecords holds open.
inline constexpr std::size_t kMaxKeptRecords = 16384;
// Kept files take descriptor numbers from here up, so they never crowd the
// low numbers the rest of the program uses.
inline constexpr int kKeptFdFloor = 1024;

// One file of every process (such as io) held open from round to round and
// read again from its start: a round then costs one read per process instead
// of an open, a read and a close. A file whose process has ended fails to
// read; then the name is opened afresh, which finds a new process that took
// the same pid. Holds at most `max_kept` files and only as many as the
// descriptor limit leaves above kKeptFdFloor; the rest are opened each time.
class KeptRecords {
 public:
  explicit KeptRecords(std::string name, std::size_t max_kept = kMaxKeptRecords);

  // root/<pid>/<name> as ProcDir::read_record gives it.
  [[nodiscard]] std::optional<std::string_view> read(ProcDir& proc, std::int32_t pid);

  // Closes the files of every process not in `pids` (those that ended).
  void keep_only(std::span<const std::int32_t> pids);

  std::size_t kept() const { return files_.size(); }

 private:
  std::string name_;
  std::size_t max_kept_;
  std::unordered_map<std::int32_t, UniqueFd> files_;
};

}  // namespace lorquin
