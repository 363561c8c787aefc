#include "support/allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' allocator interface (sanitizer/allocator_interface.h,
// which g++ does not install with them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {
thread_local std::uint64_t allocations_of_thread = 0;
thread_local std::uint64_t bytes_of_thread = 0;
std::atomic<std::uint64_t> allocations_of_program{0};
}  // namespace

namespace quorvex::test {
std::uint64_t thread_allocations() { return allocations_of_thread; }
std::uint64_t program_allocations() { return allocations_of_program.load(std::memory_order_relaxed); }
std::uint64_t thread_allocated_bytes() { return bytes_of_thread; }

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc's count over all its arenas; blocks above the mmap threshold are
  // counted apart.
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
#endif
}
}  // namespace quorvex::test

void* operator new(std::size_t size) {
  ++allocations_of_thread;
  bytes_of_thread += size;
  allocations_of_program.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// GCC takes the free() below for a mismatch with the operator new it knows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop
