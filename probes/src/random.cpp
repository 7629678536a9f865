/*
 * Fills a buffer from the kernel's getrandom call, looping over partial reads until the buffer is
 * full or a call fails.
 */
#include "probes/src/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace lorquin {

std::size_t fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a call that yields no bytes, ends the loop, and the returned count comes
    // up short.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace lorquin
