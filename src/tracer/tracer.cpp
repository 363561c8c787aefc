/*
 * Builds a client's tracer with a random payload and converts tracers to and from their 28-byte
 * wire form: to_bytes stores the five fields big-endian at fixed offsets, and from_bytes loads
 * them back from the same offsets once the length is right.
 */
#include "tracer/tracer.hpp"

#include <boost/endian/conversion.hpp>

#include "runtime/random.hpp"

namespace quorvex::tracer {
namespace {

namespace endian = boost::endian;

// Offsets of the fields in the wire form.
constexpr std::size_t seq_at = 0;
// Each offset is the previous one plus that field's width: 8 bytes each for seq, key and payload,
// 2 for each port, so last_port ends at 26 + 2 = 28.
constexpr std::size_t key_at = 8;
constexpr std::size_t payload_at = 16;
constexpr std::size_t first_port_at = 24;
constexpr std::size_t last_port_at = 26;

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
  endian::store_big_u64(bytes.data() + seq_at, seq);
  endian::store_big_u64(bytes.data() + key_at, key);
  endian::store_big_u64(bytes.data() + payload_at, payload);
  endian::store_big_u16(bytes.data() + first_port_at, first_port);
  endian::store_big_u16(bytes.data() + last_port_at, last_port);
  return bytes;
}

std::optional<Tracer> Tracer::from_bytes(std::span<const std::uint8_t> bytes) {
  // The length is the only check, so any 28 bytes decode, whatever their values.
  if (bytes.size() != wire_size) return std::nullopt;
  Tracer tracer;
  tracer.seq = endian::load_big_u64(bytes.data() + seq_at);
  tracer.key = endian::load_big_u64(bytes.data() + key_at);
  tracer.payload = endian::load_big_u64(bytes.data() + payload_at);
  tracer.first_port = endian::load_big_u16(bytes.data() + first_port_at);
  tracer.last_port = endian::load_big_u16(bytes.data() + last_port_at);
  return tracer;
}

}  // namespace quorvex::tracer
