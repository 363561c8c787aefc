#include "text/decimal.hpp"

#include <cstddef>
#include <limits>

namespace quorvex::decimal {

namespace {

// The magnitude that `digits` (the sign already taken off) spell, or the first
// fault met: a byte that is not a digit, or a magnitude above `limit`.
Reading<std::uint64_t> read_magnitude(std::string_view digits, std::uint64_t limit, Error overflow) {
  // A sign alone has no digits: its own character is the invalid one.
  if (digits.empty()) return {0, Error::InvalidDigit};
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return {0, Error::InvalidDigit};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return {0, overflow};
    magnitude = magnitude * 10 + digit;
  }
  return {magnitude, std::nullopt};
}

}  // namespace

std::string_view error_text(Error error) {
  static constexpr std::string_view texts[] = {  // in the order of Error
      "cannot parse integer from empty string", "invalid digit found in string",
      "number too large to fit in target type", "number too small to fit in target type"};
  return texts[static_cast<std::size_t>(error)];
}

Reading<std::uint64_t> read(std::string_view text) {
  if (text.empty()) return {0, Error::Empty};
  if (text.front() == '+') text.remove_prefix(1);
  return read_magnitude(text, std::numeric_limits<std::uint64_t>::max(), Error::TooLarge);
}

Reading<std::int64_t> read_signed(std::string_view text) {
  if (text.empty()) return {0, Error::Empty};
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  const Reading<std::uint64_t> magnitude =
      negative ? read_magnitude(text, largest + 1, Error::TooSmall)
               : read_magnitude(text, largest, Error::TooLarge);
  if (magnitude.error) return {0, magnitude.error};
  // Negated in unsigned arithmetic: the magnitude 2^63 has no positive int64_t.
  return {static_cast<std::int64_t>(negative ? 0 - magnitude.value : magnitude.value), std::nullopt};
}

}  // namespace quorvex::decimal
