// Counts the allocations made through the global operator new, which the
// test programs that include this replace: for checks that a path allocates
// nothing once it runs, and for the size of what one call allocates. Tells
// too how much of the heap is in use, whoever allocated it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::test {

// Allocations made so far by the calling thread.
std::uint64_t thread_allocations();
// Allocations made so far by the whole program.
std::uint64_t program_allocations();
// Bytes asked of operator new so far by the calling thread (freed or not).
std::uint64_t thread_allocated_bytes();

// Bytes of the heap in use by the whole program: every block not yet freed,
// whether from operator new or straight from malloc() or aligned_alloc() (as
// Asio takes the memory of its pending operations), each with the allocator's
// own overhead; also the few freed blocks glibc keeps for reuse by the thread
// that freed them. Under a sanitizer, its allocator's count of the bytes
// asked for and not freed.
std::size_t heap_in_use();

}  // namespace quorvex::test
