#include "helper/src/reserve.hpp"

#include <sys/mman.h>

#include <atomic>
#include <new>

namespace lorquin {

namespace {

std::atomic<void*> reserve{nullptr};

}  // namespace

void spend_memory_reserve() {
  // munmap and the exchange allocate nothing; the exception object comes
  // from the runtime's own emergency pool when the heap is out.
  if (void* held = reserve.exchange(nullptr)) ::munmap(held, kMemoryReserveBytes);
  throw std::bad_alloc();
}

void rearm_memory_reserve() noexcept {
  if (reserve.load() != nullptr) return;
  void* room = ::mmap(nullptr, kMemoryReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return;
  void* none = nullptr;
  // Another thread took it first: one reserve is enough.
  if (!reserve.compare_exchange_strong(none, room)) ::munmap(room, kMemoryReserveBytes);
}

bool memory_reserve_held() noexcept { return reserve.load() != nullptr; }

void install_memory_reserve() noexcept {
  std::set_new_handler(spend_memory_reserve);
  rearm_memory_reserve();
}

}  // namespace lorquin
