#include "tracer.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "runtime.hpp"
#include "runtime_net.hpp"

namespace quorvex::tracer {
namespace {

// Offsets of the fields in the wire form.
constexpr std::size_t seq_at = 0;
constexpr std::size_t key_at = 8;
constexpr std::size_t payload_at = 16;
constexpr std::size_t first_port_at = 24;
constexpr std::size_t last_port_at = 26;

inline std::uint64_t byte_swap(std::uint64_t value) { return __builtin_bswap64(value); }
inline std::uint16_t byte_swap(std::uint16_t value) { return __builtin_bswap16(value); }

template <typename Int>
void put_be(std::uint8_t* out, Int value) {
  // One byte swap and one store: the compiler does not fold a byte loop.
  if constexpr (std::endian::native == std::endian::little) value = byte_swap(value);
  std::memcpy(out, &value, sizeof value);
}

template <typename Int>
Int get_be(const std::uint8_t* in) {
  Int value;
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = byte_swap(value);
  return value;
}

// Fills `out` from the kernel's random source; the errno on failure.
int fill_from_os(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return 0;
}

// A ChaCha stream cipher with 12 rounds used as a random generator, one per
// thread: seeded from the kernel the first time the thread draws, and reseeded
// from it every `reseed_after` bytes of output. A draw takes no lock and, apart
// from the (re)seeding, makes no system call.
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
    std::uint8_t bytes[32];
    if (const int error = fill_from_os(bytes, sizeof bytes); error != 0) {
      if (seeded_) return;  // keep the current stream; the next block retries
      runtime::panic("could not initialize ThreadRng: " + runtime::IoError::os(error).text());
    }
    std::memcpy(key_, bytes, sizeof bytes);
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

Tracer Tracer::for_key(std::uint64_t key) {
  Tracer tracer;
  tracer.key = key;
  tracer.generate_random_payload();
  return tracer;
}

void Tracer::generate_random_payload() { payload = thread_rng.next_u64(); }

WireBytes Tracer::to_bytes() const {
  WireBytes bytes;
  put_be(bytes.data() + seq_at, seq);
  put_be(bytes.data() + key_at, key);
  put_be(bytes.data() + payload_at, payload);
  put_be(bytes.data() + first_port_at, first_port);
  put_be(bytes.data() + last_port_at, last_port);
  return bytes;
}

std::optional<Tracer> Tracer::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != wire_size) return std::nullopt;
  Tracer tracer;
  tracer.seq = get_be<std::uint64_t>(bytes.data() + seq_at);
  tracer.key = get_be<std::uint64_t>(bytes.data() + key_at);
  tracer.payload = get_be<std::uint64_t>(bytes.data() + payload_at);
  tracer.first_port = get_be<std::uint16_t>(bytes.data() + first_port_at);
  tracer.last_port = get_be<std::uint16_t>(bytes.data() + last_port_at);
  return tracer;
}

}  // namespace quorvex::tracer
