// Counts the allocations made through the global operator new, which the
// test programs that include this replace: for checks that a path allocates
// nothing once it runs.
#pragma once

#include <cstdint>

namespace quorvex::test {

// Allocations made so far by the calling thread.
std::uint64_t thread_allocations();
// Allocations made so far by the whole program.
std::uint64_t program_allocations();

}  // namespace quorvex::test
