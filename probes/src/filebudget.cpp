#include "probes/src/filebudget.hpp"

#include <limits>

namespace lorquin {

bool FileBudget::take(std::size_t bytes) noexcept {
  // A count that would wrap is past any bound anyway.
  count_ = bytes > std::numeric_limits<std::size_t>::max() - count_ ? std::numeric_limits<std::size_t>::max()
                                                                    : count_ + bytes;
  return !passed();
}

bool FileBudget::passes(std::size_t bytes) const noexcept {
  return count_ > bound_ || bytes > bound_ - count_;
}

}  // namespace lorquin
