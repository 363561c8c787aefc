// Small Unicode helpers for the log module: UTF-8 decoding that never fails
// (bad bytes read as U+FFFD, as a lossy conversion would) and the character
// classes that decide how text is escaped and how filter directives are read.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvex::unicode {

inline constexpr char32_t replacement_character = 0xFFFD;

struct CodeRange {
  char32_t first;
  char32_t last;
};

struct Decoded {
  char32_t code;
  std::size_t length;  // bytes taken from the text, at least 1
};

// Decodes the character that starts at text[pos] (pos < text.size()). A
// malformed sequence yields U+FFFD for its longest valid-looking prefix.
Decoded decode(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Writes the UTF-8 form of `code` into `out` and returns its length (1 to 4).
std::size_t encode(char32_t code, char (&out)[4]);

// Not a control, format, separator (other than the blank), private-use,
// surrogate or unassigned code point.
bool is_printable(char32_t code);
// Combining marks and the other characters that extend the preceding one.
bool is_grapheme_extended(char32_t code);
// Letters and numbers.
bool is_alphanumeric(char32_t code);
// The White_Space property.
bool is_whitespace(char32_t code);

// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

}  // namespace quorvex::unicode
