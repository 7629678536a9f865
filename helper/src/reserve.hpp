#pragma once
// Room kept back for the unwinding that follows an allocation failure. A
// destructor that allocates (a JSON tree's does) and fails ends the process
// whatever the catch blocks around it do; so the first allocation that fails
// gives the reserve back to the system before it throws, and the unwinding
// has the reserve's room. A side that has recovered takes the reserve again.
#include <cstddef>

namespace lorquin {

// Address space only: mapped without access, never touched, so it costs no
// memory, only room under an address-space limit.
inline constexpr std::size_t kMemoryReserveBytes = 8u << 20;

// Makes operator new spend the reserve before it throws std::bad_alloc, and
// takes the reserve. Once, at start.
void install_memory_reserve() noexcept;

// Takes the reserve again when it was spent (while there is no room for it,
// the next call tries again). Called where a side starts again after a
// failure.
void rearm_memory_reserve() noexcept;

// Whether the reserve is held.
[[nodiscard]] bool memory_reserve_held() noexcept;

// What operator new calls when an allocation fails: gives the reserve back
// (when held) and throws std::bad_alloc; the failed allocation is not tried
// again, so the reserve's room is left for the unwinding.
[[noreturn]] void spend_memory_reserve();

}  // namespace lorquin
