// Small Unicode helpers: UTF-8 decoding that never fails (bad bytes read as
// U+FFFD, as a lossy conversion would), the character classes that decide how
// text is escaped and how filter directives are read, and the debug form of a
// string that error texts and log lines show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

// ---------------------------------------------------------------- escapes
// The pieces the debug form shares with the log's message and JSON escapes.

// Printable ASCII other than the quote and the backslash: the bytes that go
// through every escape unchanged.
constexpr bool is_plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\'; }

// Appends the bytes from `pos` on for which `plain` holds, as they are;
// returns where they end.
template <typename Plain>
std::size_t append_plain_run(fmt::memory_buffer& out, std::string_view text, std::size_t pos, Plain plain) {
  std::size_t run = pos;
  while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
  out.append(text.data() + pos, text.data() + run);
  return run;
}

// "\u{1b}": a character written as its code in hexadecimal.
void append_unicode_escape(fmt::memory_buffer& out, char32_t code);

// The UTF-8 bytes of `code`.
void append_utf8(fmt::memory_buffer& out, char32_t code);

// The debug form of a string: between double quotes, with \" \\ \t \r \n \0
// and \u{..} escapes for characters that are not printable.
void append_debug_quoted(fmt::memory_buffer& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace quorvex::unicode
