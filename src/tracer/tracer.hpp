// The tracer record and its 28-byte big-endian wire form: the only record
// client and server exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvex::tracer {

inline constexpr std::size_t wire_size = 28;
using WireBytes = std::array<std::uint8_t, wire_size>;

// The only decoding failure.
inline constexpr std::string_view invalid_size = "Invalid size";

struct Tracer {
  std::uint64_t seq = 0;
  std::uint64_t key = 0;
  std::uint64_t payload = 0;
  std::uint16_t first_port = 0;
  std::uint16_t last_port = 0;

  // A client's record: seq 0, the key, both ports 0 and a fresh random payload.
  static Tracer for_key(std::uint64_t key);

  // Replaces the payload with a fresh 64-bit random value.
  void generate_random_payload();

  WireBytes to_bytes() const;
  // Exactly 28 bytes decode; any other length is `invalid_size`.
  static std::optional<Tracer> from_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const Tracer&) const = default;
};

}  // namespace quorvex::tracer
