#include "probes/src/fdlinks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

namespace lorquin {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

bool for_each_fd_link(const char* fd_dir,
                      const std::function<void(std::string_view name, std::string_view target)>& each) {
  const int fd = open(fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueDir dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return false;
  }
  std::array<char, kMaxLinkTarget> buf{};
  while (const dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const ssize_t n = readlinkat(dirfd(dir.get()), name, buf.data(), buf.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) continue;
    each(name, std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return true;
}

}  // namespace lorquin
