#pragma once
// The system's randomness, for keys and for hash seeds.
#include <cstddef>
#include <cstdint>
#include <span>

namespace lorquin {

// Fills `out` from getrandom(2), retrying interrupted calls; the number of
// bytes filled (less than out.size() only when the kernel cannot serve).
[[nodiscard]] std::size_t fill_os_random(std::span<std::uint8_t> out);

}  // namespace lorquin
