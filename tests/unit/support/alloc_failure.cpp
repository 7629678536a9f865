// Memory that runs out at a chosen moment, for a test build of a program:
// every allocation through operator new and through OpenSSL's allocator is
// numbered from the start of the process, and when LORQUIN_TEST_FAIL_ALLOC_AT
// is set the allocation of that number and every one after it, on every
// thread, fail (operator new calls the program's new-handler or throws
// std::bad_alloc, OpenSSL's allocator gives null), as they do once a real
// limit is reached. LORQUIN_TEST_FAIL_MAIN_ALLOC_AT counts the main thread's
// allocations alone, whose order no other thread changes: from that one of
// the main thread's on, every allocation fails. A test walks the number
// through a command to fail it at every step. LORQUIN_TEST_ALLOC_COUNT names
// a file that receives, when the process ends normally, how many allocations
// it asked for, and how many of them the main thread: "461632 5210".
// Never linked into a shipped program.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<unsigned long long> asked{0};
std::atomic<unsigned long long> asked_by_main{0};
std::atomic<bool> failing{false};
unsigned long long fail_at = ~0ULL;
unsigned long long fail_at_main = ~0ULL;

// Whether this thread is the main thread, asked of the system once per
// thread: two system calls at each of the millions of allocations of a
// pairing code's key derivation would make a command several times slower,
// and a loaded machine slower still.
bool on_main_thread() {
  thread_local const bool main = ::gettid() == ::getpid();
  return main;
}

// True when the next allocation is to fail.
bool next_fails() {
  const unsigned long long number = asked.fetch_add(1, std::memory_order_relaxed);
  if (on_main_thread() && asked_by_main.fetch_add(1, std::memory_order_relaxed) >= fail_at_main)
    failing.store(true);
  if (number >= fail_at) failing.store(true);
  return failing.load();
}

void write_count() {
  const char* path = std::getenv("LORQUIN_TEST_ALLOC_COUNT");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%llu %llu\n", asked.load(), asked_by_main.load());
  // Nothing to be done when it cannot be written: the test then finds no count.
  if (n > 0 && ::write(fd, text, static_cast<std::size_t>(n)) < 0) {
  }
  ::close(fd);
}

void* openssl_malloc(std::size_t size, const char*, int) { return next_fails() ? nullptr : std::malloc(size); }
void* openssl_realloc(void* block, std::size_t size, const char*, int) {
  return next_fails() ? nullptr : std::realloc(block, size);
}
void openssl_free(void* block, const char*, int) { std::free(block); }

// Before anything else of the program runs, and before OpenSSL allocates
// (it takes its allocator only then).
__attribute__((constructor(101))) void start_counting() {
  if (const char* text = std::getenv("LORQUIN_TEST_FAIL_ALLOC_AT")) fail_at = std::strtoull(text, nullptr, 10);
  if (const char* text = std::getenv("LORQUIN_TEST_FAIL_MAIN_ALLOC_AT"))
    fail_at_main = std::strtoull(text, nullptr, 10);
  if (CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) != 1) std::abort();
  std::atexit(write_count);
}

// As operator new does: a failure calls the program's new-handler, if it has
// one, and tries again, or throws std::bad_alloc.
void* allocate(std::size_t size, std::size_t align) {
  while (next_fails()) {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
  if (size == 0) size = 1;
  void* block = align <= alignof(std::max_align_t) ? std::malloc(size)
                                                   : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate_nothrow(std::size_t size, std::size_t align) noexcept {
  try {
    return allocate(size, align);
  } catch (...) {
    return nullptr;
  }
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

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
