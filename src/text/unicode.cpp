#include "text/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quorvex::unicode {

namespace tables {
extern const CodeRange not_printable[];
extern const std::size_t not_printable_size;
extern const CodeRange grapheme_extend[];
extern const std::size_t grapheme_extend_size;
extern const CodeRange alphanumeric[];
extern const std::size_t alphanumeric_size;
}  // namespace tables

namespace {

// Needs `table` sorted by `first` with no overlapping ranges. upper_bound finds the first range
// starting above `code`, so only the range before it can hold `code`. For example, with
// white_space and 0x0B, next is {0x20, 0x20} and the range before is {0x09, 0x0D}, which holds
// 0x0B.
bool in_table(const CodeRange* table, std::size_t size, char32_t code) {
  const CodeRange* end = table + size;
  const CodeRange* next = std::upper_bound(table, end, code,
                                           [](char32_t c, const CodeRange& range) { return c < range.first; });
  return next != table && code <= (next - 1)->last;
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// Not a control, format, separator (other than the blank), private-use,
// surrogate or unassigned code point.
bool is_printable(char32_t code) { return !in_table(tables::not_printable, tables::not_printable_size, code); }

// Combining marks and the other characters that extend the preceding one.
bool is_grapheme_extended(char32_t code) {
  return in_table(tables::grapheme_extend, tables::grapheme_extend_size, code);
}

// The White_Space property.
constexpr CodeRange white_space[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
bool is_whitespace(char32_t code) { return in_table(white_space, std::size(white_space), code); }

}  // namespace

// `pos` must be below text.size(). Malformed input gives replacement_character and a length
// covering the lead byte and the valid continuation bytes read, never the bad byte, so the caller
// resumes at the bad byte.
Decoded decode(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};

  std::size_t needed = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  char32_t code = 0;
  // Leads 0xC0 and 0xC1 could only spell overlong two-byte forms, and leads from 0xF5 up lie above
  // U+10FFFF, so both fall to the final else.
  if (in_range(lead, 0xC2, 0xDF)) {
    needed = 1;
    code = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    needed = 2;
    code = lead & 0x0F;
    // After 0xE0, a second byte below 0xA0 would spell a code point under U+0800 in three bytes.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (in_range(lead, 0xF0, 0xF4)) {
    needed = 3;
    code = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {replacement_character, 1};
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i, ++length) {
    // Truncated sequence. For example, "\xE2\x82" at the end of the text returns length 2.
    if (pos + length >= text.size()) return {replacement_character, length};
    const unsigned char next = byte(pos + length);
    const bool ok = i == 0 ? in_range(next, second_low, second_high) : in_range(next, 0x80, 0xBF);
    if (!ok) return {replacement_character, length};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded decoded = decode(text, pos);
    // A decoded U+FFFD is a fault only when its bytes are not the character's own encoding.
    if (decoded.code == replacement_character && text.substr(pos, decoded.length) != replacement_utf8) return false;
    pos += decoded.length;
  }
  return true;
}

bool is_alphanumeric(char32_t code) { return in_table(tables::alphanumeric, tables::alphanumeric_size, code); }

std::string_view trim(std::string_view text) {
  // The trimmed text runs from the first character that is not white space
  // to the end of the last one.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded decoded = decode(text, pos);
    if (!is_whitespace(decoded.code)) {
      begin = std::min(begin, pos);
      end = pos + decoded.length;
    }
    pos += decoded.length;
  }
  // end stays 0 only when no character is non-white, so an empty or all-white text gives an empty
  // view.
  return end == 0 ? std::string_view() : text.substr(begin, end - begin);
}

void append_unicode_escape(fmt::memory_buffer& out, char32_t code) {
  fmt::format_to(fmt::appender(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
}

void append_debug_quoted(fmt::memory_buffer& out, std::string_view text) {
  const auto append = [&out](std::string_view piece) { out.append(piece.data(), piece.data() + piece.size()); };
  out.push_back('"');
  append_escaped(out, text, is_plain_ascii, [&](char32_t code) {
    switch (code) {
      case U'\0': append("\\0"); break;
      case U'\t': append("\\t"); break;
      case U'\r': append("\\r"); break;
      case U'\n': append("\\n"); break;
      case U'"': append("\\\""); break;
      case U'\\': append("\\\\"); break;
      default:
        if (!is_grapheme_extended(code) && is_printable(code)) return false;
        append_unicode_escape(out, code);
    }
    return true;
  });
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  fmt::memory_buffer out;
  append_debug_quoted(out, text);
  return fmt::to_string(out);
}

}  // namespace quorvex::unicode
