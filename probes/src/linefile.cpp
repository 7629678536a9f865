#include "probes/src/linefile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "probes/src/files.hpp"

namespace lorquin {
namespace {

void hand_out(std::string_view line, const LineFn& each) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  each(line);
}

}  // namespace

std::expected<void, int> for_each_file_line(const std::string& path, std::size_t max_line, const LineFn& each) {
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(errno);
  // Holds at most one unfinished line of up to max_line bytes plus one chunk.
  std::string buf(max_line + kLineFileChunk, '\0');
  std::size_t used = 0;
  bool skipping = false;  // inside a line already found too long
  for (;;) {
    const ssize_t n = read(file.get(), buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (;;) {
      const void* hit = std::memchr(buf.data() + start, '\n', used - start);
      if (hit == nullptr) break;
      const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
      if (!skipping && nl - start <= max_line) hand_out(std::string_view(buf.data() + start, nl - start), each);
      skipping = false;
      start = nl + 1;
    }
    // Keep the unfinished line at the front; drop it once it is too long.
    if (used - start > max_line) {
      skipping = true;
      used = 0;
    } else {
      std::memmove(buf.data(), buf.data() + start, used - start);
      used -= start;
    }
  }
  if (!skipping && used > 0) hand_out(std::string_view(buf.data(), used), each);
  return {};
}

}  // namespace lorquin
