// The program's one random generator: a ChaCha stream cipher with 12 rounds
// per thread, seeded from the kernel. It gives the tracers their payloads and
// decides which of two ready things a wait takes first.
#pragma once

#include <cstdint>

namespace quorvex::runtime {

// 64 random bits from the calling thread's generator. A draw takes no lock
// and, apart from the (re)seeding, makes no system call. A thread that cannot
// seed its generator ends its task: "could not initialize ThreadRng: ...".
std::uint64_t random_u64();

// A fair coin from the same generator.
inline bool coin_flip() { return (random_u64() >> 63) != 0; }

}  // namespace quorvex::runtime
