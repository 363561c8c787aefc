// Decimal integers read from text (option values, environment variables, port
// numbers), refused with the reasons of Rust's integer parse (`str::parse`),
// which the program's error texts quote.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::decimal {

// Why a text is not a number of the type asked for.
enum class Error { Empty, InvalidDigit, TooLarge, TooSmall };

// Rust's text for each: "cannot parse integer from empty string", ...
std::string_view error_text(Error error);

template <typename T>
struct Reading {
  T value{};
  std::optional<Error> error;  // set when the text was refused
};

// An unsigned 64-bit number: an optional '+', then ASCII digits only (no
// blank, no '_'). Overflow is found digit by digit, so whichever fault comes
// first names the refusal: "99999999999999999999x" is too large.
Reading<std::uint64_t> read(std::string_view text);

// A signed 64-bit number: an optional '+' or '-', then digits as above.
Reading<std::int64_t> read_signed(std::string_view text);

}  // namespace quorvex::decimal
