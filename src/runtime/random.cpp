#include "runtime/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "runtime/net.hpp"
#include "runtime/runtime.hpp"

namespace quorvex::runtime {
namespace {

// ChaCha with 12 rounds as a random generator, one per thread: seeded from the
// kernel the first time the thread draws, and reseeded from it every
// `reseed_after` bytes of output.
class ThreadRng {
 public:
  std::uint64_t next_u64() {
    if (used_ + 2 > block_words) refill();
    const std::uint64_t low = block_[used_];
    const std::uint64_t high = block_[used_ + 1];
    used_ += 2;
    return low | (high << 32);
  }

 private:
  static constexpr std::size_t block_words = 16;
  static constexpr int rounds = 12;
  static constexpr std::uint64_t reseed_after = 64 * 1024;  // bytes

  static constexpr std::uint32_t rotl(std::uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
  }
  static void quarter_round(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
  }

  void seed() {
    // getrandom() gives up to 256 bytes whole; only a signal can cut short
    // its wait for the kernel's first entropy.
    ssize_t got = 0;
    do {
      got = ::getrandom(key_, sizeof key_, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (seeded_) return;  // keep the current stream; the next block retries
      panic("could not initialize ThreadRng: " + IoError::os(errno).text());
    }
    counter_ = 0;
    produced_ = 0;
    seeded_ = true;
  }

  void refill() {
    if (!seeded_ || produced_ >= reseed_after) seed();
    std::uint32_t state[block_words] = {
        0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,  // "expand 32-byte k"
        key_[0], key_[1], key_[2], key_[3], key_[4], key_[5], key_[6], key_[7],
        static_cast<std::uint32_t>(counter_), static_cast<std::uint32_t>(counter_ >> 32), 0, 0};
    std::uint32_t x[block_words];
    std::memcpy(x, state, sizeof x);
    for (int round = 0; round < rounds; round += 2) {
      quarter_round(x, 0, 4, 8, 12);
      quarter_round(x, 1, 5, 9, 13);
      quarter_round(x, 2, 6, 10, 14);
      quarter_round(x, 3, 7, 11, 15);
      quarter_round(x, 0, 5, 10, 15);
      quarter_round(x, 1, 6, 11, 12);
      quarter_round(x, 2, 7, 8, 13);
      quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < block_words; ++i) block_[i] = x[i] + state[i];
    ++counter_;
    produced_ += sizeof block_;
    used_ = 0;
  }

  std::uint32_t key_[8] = {};
  std::uint64_t counter_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t block_[block_words] = {};
  std::size_t used_ = block_words;
  bool seeded_ = false;
};

thread_local ThreadRng thread_rng;

}  // namespace

std::uint64_t random_u64() { return thread_rng.next_u64(); }

}  // namespace quorvex::runtime
