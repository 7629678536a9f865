#include "probes/src/fdlinks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "probes/src/files.hpp"

namespace lorquin {
namespace {

// Offsets of the fields of one record of getdents64 (the kernel's struct
// linux_dirent64, which glibc's struct dirent64 mirrors).
constexpr std::size_t kRecLenAt = offsetof(struct dirent64, d_reclen);
constexpr std::size_t kNameAt = offsetof(struct dirent64, d_name);

}  // namespace

std::expected<void, int> for_each_fd_link(const char* fd_dir, const FdLinkFn& each) {
  std::vector<char> dirents(kDirentBufferBytes);
  return for_each_fd_link_at(AT_FDCWD, fd_dir, dirents, each);
}

std::expected<void, int> for_each_fd_link_at(int dir_fd, const char* rel, std::span<char> dirents,
                                             const FdLinkFn& each) {
  const UniqueFd dir(openat(dir_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  std::array<char, kMaxLinkTarget> target{};
  for (;;) {
    const ssize_t got = getdents64(dir.get(), dirents.data(), dirents.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    const auto end = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + kNameAt < end;) {
      std::uint16_t reclen = 0;
      std::memcpy(&reclen, dirents.data() + at + kRecLenAt, sizeof reclen);
      if (reclen <= kNameAt || reclen > end - at) return {};  // malformed: stop here
      const char* name = dirents.data() + at + kNameAt;
      const std::size_t room = reclen - kNameAt;
      at += reclen;
      const std::size_t len = strnlen(name, room);
      if (len == room) continue;  // no terminating NUL inside the record
      const std::string_view entry(name, len);
      if (entry == "." || entry == "..") continue;
      const ssize_t n = readlinkat(dir.get(), name, target.data(), target.size());
      // A descriptor closed meanwhile is passed over; memory running out is
      // a listing that did not look.
      if (n < 0 && out_of_resources(errno)) return std::unexpected(errno);
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) continue;
      each(entry, std::string_view(target.data(), static_cast<std::size_t>(n)));
    }
  }
  return {};
}

}  // namespace lorquin
