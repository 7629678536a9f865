// A heap limit for a test build of a program: the global allocation
// functions count the bytes live through operator new, and one that would
// take them past LORQUIN_TEST_HEAP_LIMIT_MB (no limit when unset) throws
// std::bad_alloc, as operator new does under a real memory limit. The
// sanitizer's own operator new ends the process instead of throwing, and a
// limit on the address space cannot be set under it, so the black-box test
// of exhausted memory runs this build. Never linked into a shipped program.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live{0};

std::size_t heap_limit() {
  static const std::size_t limit = [] {
    const char* text = std::getenv("LORQUIN_TEST_HEAP_LIMIT_MB");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) << 20 : std::size_t{0};
  }();
  return limit;
}

void* allocate(std::size_t size, std::size_t align) {
  if (size == 0) size = 1;
  const std::size_t limit = heap_limit();
  if (limit != 0 && live.load(std::memory_order_relaxed) + size > limit) throw std::bad_alloc();
  void* block = align <= alignof(std::max_align_t) ? std::malloc(size)
                                                   : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (block == nullptr) throw std::bad_alloc();
  live.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
  return block;
}

void* allocate_nothrow(std::size_t size, std::size_t align) noexcept {
  try {
    return allocate(size, align);
  } catch (...) {
    return nullptr;
  }
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return allocate(size, kPlain); }
void* operator new[](std::size_t size) { return allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, static_cast<std::size_t>(align)); }
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(align));
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
