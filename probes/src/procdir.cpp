/*
 * Reads per-process files relative to one open proc root with openat, reusing buffers that the
 * ProcDir owns, so a returned view lasts only until the next call of the same kind. note keeps the
 * first error that out_of_resources accepts in failed_ for looked; any other error just yields
 * nothing. KeptRecords sits on top, holding one high-numbered duplicate descriptor per pid and
 * reading it again through reread, and opening the file afresh through open_record when that read
 * fails.
 */
#include "probes/src/procdir.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "probes/src/text.hpp"

namespace lorquin {
namespace {

// "<pid>/<name>" NUL-terminated in `out`; false when it does not fit.
bool rel_path(std::array<char, kMaxRelPath>& out, std::int32_t pid, std::string_view name) {
  // format_to_n writes at most 63 characters but reports the full length, so a 70-character result
  // is refused rather than opened cut short.
  const auto r = fmt::format_to_n(out.data(), out.size() - 1, "{}/{}", pid, name);
  if (r.size >= out.size()) return false;
  *r.out = '\0';
  return true;
}

}  // namespace

ProcDir::ProcDir(const std::string& root)
    : root_path_(root), root_(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  // The open's errno goes straight into failed_, so looked reports it; later calls see an empty
  // root_ and return nothing.
  if (!root_) failed_ = errno;
}

void ProcDir::note(int err) const {
  if (failed_ == 0 && out_of_resources(err)) failed_ = err;
}

std::expected<void, std::string> ProcDir::looked() const {
  if (failed_ != 0) return std::unexpected(path_error_text(root_path_, failed_));
  return {};
}

std::optional<std::string_view> ProcDir::read_record(std::int32_t pid, std::string_view name) {
  const UniqueFd file = open_record(pid, name);
  if (!file) return std::nullopt;
  return reread(file.get());
}

UniqueFd ProcDir::open_record(std::int32_t pid, std::string_view name) const {
  std::array<char, kMaxRelPath> rel{};
  if (!root_ || !rel_path(rel, pid, name)) return {};
  UniqueFd file(openat(root_.get(), rel.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) note(errno);
  return file;
}

std::optional<std::string_view> ProcDir::reread(int fd) {
  // The buffer is allocated on first use and kept; it doubles from 8192 up to kMaxRecordBytes, and
  // a file that still fills 16 MiB gives nothing.
  if (buf_.empty()) buf_.resize(kRecordReadChunk);
  std::size_t used = 0;
  for (;;) {
    if (used == buf_.size()) {
      if (buf_.size() >= kMaxRecordBytes) return std::nullopt;
      buf_.resize(std::min(buf_.size() * 2, kMaxRecordBytes));
    }
    const std::size_t room = buf_.size() - used;
    // pread at offset `used`, starting from 0, rereads a kept descriptor from its start without a
    // seek.
    const ssize_t n = pread(fd, buf_.data() + used, room, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      note(errno);
      return std::nullopt;
    }
    used += static_cast<std::size_t>(n);
    // A file of exactly `room` bytes fills the buffer, so the buffer grows once more and a read of
    // 0 ends the loop.
    if (static_cast<std::size_t>(n) < room) break;
  }
  const std::string_view text(buf_.data(), used);
  // Text that is not UTF-8 gives nothing but is not noted, since it says nothing of resources.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<void, int> ProcDir::for_each_fd_link(std::int32_t pid, const FdLinkFn& each) {
  std::array<char, kMaxRelPath> rel{};
  // With no root, the listing fails with the errno saved when the root was opened.
  if (!root_) return std::unexpected(failed_);
  if (!rel_path(rel, pid, "fd")) return std::unexpected(ENAMETOOLONG);
  if (dirents_.empty()) dirents_.resize(kDirentBufferBytes);
  auto listed = for_each_fd_link_at(root_.get(), rel.data(), dirents_, each);
  if (!listed) note(listed.error());
  return listed;
}

UniqueFd ProcDir::open_fd_dir(std::int32_t pid) const {
  std::array<char, kMaxRelPath> rel{};
  if (!root_ || !rel_path(rel, pid, "fd")) return {};
  // O_PATH gives a handle usable as the directory for readlinkat without opening the directory for
  // reading.
  UniqueFd dir(openat(root_.get(), rel.data(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) note(errno);
  return dir;
}

std::optional<std::string_view> ProcDir::fd_link(int fd_dir, std::int32_t fd) {
  std::array<char, kMaxRelPath> rel{};
  const auto r = fmt::format_to_n(rel.data(), rel.size() - 1, "{}", fd);
  if (fd_dir < 0 || r.size >= rel.size()) return std::nullopt;
  *r.out = '\0';
  if (link_.empty()) link_.resize(kMaxLinkTarget);
  const ssize_t n = readlinkat(fd_dir, rel.data(), link_.data(), link_.size());
  if (n < 0) note(errno);
  // A target that fills the buffer may have been cut: none is that long.
  if (n < 0 || static_cast<std::size_t>(n) >= link_.size()) return std::nullopt;
  return std::string_view(link_.data(), static_cast<std::size_t>(n));
}

KeptRecords::KeptRecords(std::string name, std::size_t max_kept) : name_(std::move(name)), max_kept_(max_kept) {
  rlimit limit{};
  // room is the soft descriptor limit minus kKeptFdFloor, or 0 when that limit is unknown or not
  // above the floor: a limit of 4096 leaves 3072, so max_kept_ becomes 3072.
  const rlim_t room = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                              limit.rlim_cur > static_cast<rlim_t>(kKeptFdFloor)
                          ? limit.rlim_cur - static_cast<rlim_t>(kKeptFdFloor)
                          : 0;
  // An unlimited soft limit leaves max_kept_ as given; a failed getrlimit leaves rlim_cur 0, so
  // nothing is kept.
  if (limit.rlim_cur != RLIM_INFINITY) max_kept_ = std::min(max_kept_, static_cast<std::size_t>(room));
}

std::optional<std::string_view> KeptRecords::read(ProcDir& proc, std::int32_t pid) {
  if (const auto it = files_.find(pid); it != files_.end()) {
    if (const auto text = proc.reread(it->second.get())) return text;
    files_.erase(it);  // the process ended; its pid may belong to a new one
  }
  UniqueFd file = proc.open_record(pid, name_);
  if (!file) return std::nullopt;
  const auto text = proc.reread(file.get());
  // Only a file that read successfully is kept, and only while under the cap; otherwise it is
  // closed on return.
  if (text && files_.size() < max_kept_) {
    // The duplicate takes a number at or above kKeptFdFloor and the original closes on return;
    // when the duplicate fails, the text is still returned.
    UniqueFd high(fcntl(file.get(), F_DUPFD_CLOEXEC, kKeptFdFloor));
    if (high) files_.emplace(pid, std::move(high));
  }
  return text;
}

void KeptRecords::keep_only(std::span<const std::int32_t> pids) {
  if (files_.empty()) return;
  // Descriptors of the listed pids move to a new map; replacing files_ closes every one left
  // behind.
  std::unordered_map<std::int32_t, UniqueFd> still;
  still.reserve(files_.size());
  for (const std::int32_t pid : pids) {
    if (const auto it = files_.find(pid); it != files_.end()) still.emplace(pid, std::move(it->second));
  }
  files_ = std::move(still);
}

}  // namespace lorquin
