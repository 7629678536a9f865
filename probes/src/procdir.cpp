#include "probes/src/procdir.hpp"

#include <fcntl.h>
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
  const auto r = fmt::format_to_n(out.data(), out.size() - 1, "{}/{}", pid, name);
  if (r.size >= out.size()) return false;
  *r.out = '\0';
  return true;
}

}  // namespace

ProcDir::ProcDir(const std::string& root) : root_(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

std::optional<std::string_view> ProcDir::read_record(std::int32_t pid, std::string_view name) {
  std::array<char, kMaxRelPath> rel{};
  if (!root_ || !rel_path(rel, pid, name)) return std::nullopt;
  const UniqueFd file(openat(root_.get(), rel.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  if (buf_.empty()) buf_.resize(kRecordReadChunk);
  std::size_t used = 0;
  for (;;) {
    if (used == buf_.size()) {
      if (buf_.size() >= kMaxRecordBytes) return std::nullopt;
      buf_.resize(std::min(buf_.size() * 2, kMaxRecordBytes));
    }
    const std::size_t room = buf_.size() - used;
    const ssize_t n = read(file.get(), buf_.data() + used, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    used += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < room) break;
  }
  const std::string_view text(buf_.data(), used);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool ProcDir::for_each_fd_link(std::int32_t pid, const FdLinkFn& each) {
  std::array<char, kMaxRelPath> rel{};
  if (!root_ || !rel_path(rel, pid, "fd")) return false;
  if (dirents_.empty()) dirents_.resize(kDirentBufferBytes);
  return for_each_fd_link_at(root_.get(), rel.data(), dirents_, each);
}

}  // namespace lorquin
