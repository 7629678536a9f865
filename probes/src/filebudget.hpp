#pragma once
// What a file made from outside answers will hold, counted while the answers
// are reduced, against the most the file may hold. A collector counts the
// bytes each record will take in the file as it keeps the record, and stops
// once the count passes the bound: an answer of millions of small records
// then costs the bound and the answer, never records ten times its size
// built only to be refused.
#include <cstddef>

namespace lorquin {

class FileBudget {
 public:
  explicit FileBudget(std::size_t bound) noexcept : bound_(bound) {}

  // Counts `bytes` more of the file; false once the count is past the bound.
  //   FileBudget b(10); b.take(10) -> true; then b.take(1) -> false
  bool take(std::size_t bytes) noexcept;
  // Whether `bytes` more than those counted would take the file past it.
  [[nodiscard]] bool passes(std::size_t bytes) const noexcept;
  [[nodiscard]] bool passed() const noexcept { return count_ > bound_; }
  // The bytes counted so far: once past the bound, a part of what the
  // answers would have made, collected before the collector stopped.
  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  [[nodiscard]] std::size_t bound() const noexcept { return bound_; }

 private:
  std::size_t bound_;
  std::size_t count_ = 0;
};

}  // namespace lorquin
