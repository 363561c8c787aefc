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
inline constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

// A row of the generated tables (unicode_tables.cpp).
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

// Letters and numbers.
bool is_alphanumeric(char32_t code);

// `text` without leading and trailing white space (the White_Space property).
std::string_view trim(std::string_view text);

// Printable ASCII other than the quote and the backslash: the bytes that go
// through every escape unchanged.
constexpr bool is_plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\'; }

// The one walk behind the debug form and the log's message and JSON escapes:
// copies `text` to `out`, bytes for which `plain` holds in runs as they are.
// Every other character goes to `escape`, which writes its escape and returns
// true, or returns false to have it copied (malformed bytes as U+FFFD).
template <typename Plain, typename Escape>
void append_escaped(fmt::memory_buffer& out, std::string_view text, Plain plain, Escape escape) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run = pos;
    while (pos < text.size() && plain(static_cast<unsigned char>(text[pos]))) ++pos;
    out.append(text.data() + run, text.data() + pos);
    if (pos == text.size()) break;

    const Decoded decoded = decode(text, pos);
    if (!escape(decoded.code)) {
      const std::string_view bytes =
          decoded.code == replacement_character ? replacement_utf8 : text.substr(pos, decoded.length);
      out.append(bytes.data(), bytes.data() + bytes.size());
    }
    pos += decoded.length;
  }
}

// "\u{1b}": a character written as its code in hexadecimal.
void append_unicode_escape(fmt::memory_buffer& out, char32_t code);

// The debug form of a string: between double quotes, with \" \\ \t \r \n \0
// and \u{..} escapes for characters that are not printable.
void append_debug_quoted(fmt::memory_buffer& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace quorvex::unicode
