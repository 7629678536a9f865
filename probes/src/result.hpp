#pragma once
// Results that can fail are never dropped unseen: every function that can
// fail is [[nodiscard]] and the build refuses a discarded result. Where a
// failure truly changes nothing, the call leaves the result here and says why
// in words, so that a reader (and scripts/check-results.py) finds every
// deliberate discard in one form:
//   ignore_result(::unlink(lock.c_str()), "a lock file left standing is used again by the next change");
#include <cstddef>

namespace lorquin {

template <class T, std::size_t N>
constexpr void ignore_result(T&& /*result*/, const char (&why)[N]) noexcept {
  static_assert(N > 12, "say why the result may be ignored");
  (void)why;
}

}  // namespace lorquin
