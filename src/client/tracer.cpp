/*
 * Converts a tracer between its fields and a fixed big-endian wire form, and makes new tracers
 * whose payload is random. The seq, key and payload take 8 bytes each, followed by the first and
 * last ports at 2 bytes each. to_bytes writes each field at its offset, and from_bytes reads them
 * back from a span of exactly wire_size bytes.
 */
#include "client/tracer.hpp"

#include <bit>
#include <cstring>

#include "runtime/random.hpp"

namespace quorvex::tracer {
namespace {

// Offsets of the fields in the wire form.
constexpr std::size_t seq_at = 0;
constexpr std::size_t key_at = 8;
constexpr std::size_t payload_at = 16;
// The two 16-bit ports follow the three 64-bit fields, so they sit 2 bytes apart.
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
  // Copying into a local avoids any alignment demand on the input bytes.
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = byte_swap(value);
  return value;
}


}  // namespace

Tracer Tracer::for_key(std::uint64_t key) {
  Tracer tracer;
  tracer.key = key;
  tracer.generate_random_payload();
  return tracer;
}

void Tracer::generate_random_payload() { payload = runtime::random_u64(); }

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
  // A span of any other length, shorter or longer, gives no tracer; the field values themselves
  // are not checked.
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
