// The tracer's wire form: any byte string decodes only when it is exactly 28
// bytes long, a decoded record encodes back to the same bytes, and the fields
// sit big-endian at their fixed offsets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_support.hpp"
#include "tracer/tracer.hpp"

namespace {

using quorvex::tracer::Tracer;
using quorvex::tracer::wire_size;

std::uint64_t read_big_endian(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::optional<Tracer> decoded = Tracer::from_bytes(input);
  FUZZ_CHECK(decoded.has_value() == (size == wire_size), "only 28 bytes decode");

  if (decoded) {
    FUZZ_CHECK(decoded->seq == read_big_endian(data, 8), "seq at offset 0");
    FUZZ_CHECK(decoded->key == read_big_endian(data + 8, 8), "key at offset 8");
    FUZZ_CHECK(decoded->payload == read_big_endian(data + 16, 8), "payload at offset 16");
    FUZZ_CHECK(decoded->first_port == read_big_endian(data + 24, 2), "first_port at offset 24");
    FUZZ_CHECK(decoded->last_port == read_big_endian(data + 26, 2), "last_port at offset 26");
    const auto encoded = decoded->to_bytes();
    FUZZ_CHECK(std::memcmp(encoded.data(), data, wire_size) == 0, "decode then encode gives the input back");
  }

  // Any record built from the input's leading bytes survives encode then decode.
  if (size >= wire_size) {
    const Tracer record{read_big_endian(data, 8), read_big_endian(data + 8, 8), read_big_endian(data + 16, 8),
                        static_cast<std::uint16_t>(read_big_endian(data + 24, 2)),
                        static_cast<std::uint16_t>(read_big_endian(data + 26, 2))};
    const auto encoded = record.to_bytes();
    const std::optional<Tracer> again = Tracer::from_bytes(encoded);
    FUZZ_CHECK(again && *again == record, "encode then decode gives the record back");
    // What a receiver does with a longer datagram: it keeps the first 28 bytes.
    const std::optional<Tracer> cut = Tracer::from_bytes(input.first(wire_size));
    FUZZ_CHECK(cut && *cut == record, "the first 28 bytes of a longer datagram decode");
  }
  return 0;
}
