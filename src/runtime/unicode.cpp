/*
 * Implements the UTF-8 helpers: decode() reads one character at a time and turns any malformed
 * sequence into U+FFFD, and is_valid_utf8(), trim() and append_debug_quoted() all walk text
 * through it. The class tests answer ASCII directly and look everything else up, by binary search
 * in in_table(), in sorted range tables defined elsewhere. append_debug_quoted() copies runs of
 * plain ASCII as they are, then escapes or copies each remaining character.
 */
#include "runtime/unicode.hpp"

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

// The table must be sorted by `first` with ranges that do not overlap. upper_bound finds the first
// range starting after `code`, so only the range before it can hold it. With ranges
// {0x300,0x36F},{0x483,0x489} and code 0x301, next is the second range and the first covers 0x301.
// A code below every range gives next == table, so the result is false.
bool in_table(const CodeRange* table, std::size_t size, char32_t code) {
  const CodeRange* end = table + size;
  const CodeRange* next = std::upper_bound(table, end, code,
                                           [](char32_t c, const CodeRange& range) { return c < range.first; });
  return next != table && code <= (next - 1)->last;
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

Decoded decode(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};

  std::size_t needed = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  char32_t code = 0;
  // Leads 0xC0 and 0xC1 could only give overlong forms of ASCII, so they fall to the final else,
  // like stray continuation bytes and leads from 0xF5 up.
  if (in_range(lead, 0xC2, 0xDF)) {
    needed = 1;
    code = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    needed = 2;
    code = lead & 0x0F;
    // A second byte below 0xA0 after 0xE0, or below 0x90 after 0xF0, would encode a code point
    // that a shorter sequence can hold.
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
    // `length` counts only the bytes accepted so far, so a bad byte is not consumed and starts the
    // next character. "\xE2A" gives {U+FFFD, 1}, then 'A'. "\xE2\x82" at the end of the text gives
    // {U+FFFD, 2}.
    if (pos + length >= text.size()) return {replacement_character, length};
    const unsigned char next = byte(pos + length);
    const bool ok = i == 0 ? in_range(next, second_low, second_high) : in_range(next, 0x80, 0xBF);
    if (!ok) return {replacement_character, length};
    // Six payload bits per byte. For E2 82 AC: 0x2, then (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C
    // = 0x20AC.
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded decoded = decode(text, pos);
    // A U+FFFD result counts as valid only when the bytes are the literal encoding EF BF BD;
    // otherwise it stands for malformed input.
    if (decoded.code == replacement_character &&
        text.substr(pos, decoded.length) != std::string_view("\xEF\xBF\xBD")) {
      return false;
    }
    pos += decoded.length;
  }
  return true;
}

// The length is picked from the code's magnitude: 0x20AC is below 0x10000, so it takes three
// bytes, E2 82 AC.
std::size_t encode(char32_t code, char (&out)[4]) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

bool is_printable(char32_t code) {
  // ASCII below DEL is decided here: only the C0 controls are not printable.
  if (code < 0x7F) return code >= 0x20;
  return !in_table(tables::not_printable, tables::not_printable_size, code);
}

bool is_grapheme_extended(char32_t code) {
  return code >= 0x300 && in_table(tables::grapheme_extend, tables::grapheme_extend_size, code);
}

bool is_alphanumeric(char32_t code) {
  // OR-ing 0x20 folds ASCII upper case onto lower case ('A' 0x41 becomes 'a' 0x61), so one range
  // test covers both cases.
  if (code < 0x80) return (code >= '0' && code <= '9') || ((code | 0x20) >= 'a' && (code | 0x20) <= 'z');
  return in_table(tables::alphanumeric, tables::alphanumeric_size, code);
}

bool is_whitespace(char32_t code) {
  switch (code) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded decoded = decode(text, begin);
    if (!is_whitespace(decoded.code)) break;
    begin += decoded.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Decoded decoded = decode(text, start);
    // The last character is trimmed only when it decodes to exactly the bytes up to `end`. A stray
    // continuation byte at the end, as in "x\xA0", stops trimming and stays in the result.
    if (start + decoded.length != end || !is_whitespace(decoded.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void append_unicode_escape(fmt::memory_buffer& out, char32_t code) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
}

void append_utf8(fmt::memory_buffer& out, char32_t code) {
  char bytes[4];
  const std::size_t length = encode(code, bytes);
  out.append(bytes, bytes + length);
}

void append_debug_quoted(fmt::memory_buffer& out, std::string_view text) {
  const auto append = [&out](std::string_view piece) { out.append(piece.data(), piece.data() + piece.size()); };
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // What is left at `pos` is a quote, a backslash, a control byte, DEL or the start of a
    // non-ASCII sequence.
    pos = append_plain_run(out, text, pos, is_plain_ascii);
    if (pos == text.size()) break;

    const Decoded decoded = decode(text, pos);
    const char32_t code = decoded.code;
    switch (code) {
      case U'\0': append("\\0"); break;
      case U'\t': append("\\t"); break;
      case U'\r': append("\\r"); break;
      case U'\n': append("\\n"); break;
      case U'"': append("\\\""); break;
      case U'\\': append("\\\\"); break;
      default:
        // Combining marks are escaped even though printable, so each shows as its code.
        if (is_grapheme_extended(code) || !is_printable(code)) {
          append_unicode_escape(out, code);
        } else if (code == replacement_character) {
          // One U+FFFD is written in place of the one to three malformed bytes decode() took, so
          // the output holds no invalid UTF-8.
          append_utf8(out, code);  // also stands in for malformed bytes
        } else {
          append(text.substr(pos, decoded.length));
        }
    }
    pos += decoded.length;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  fmt::memory_buffer out;
  append_debug_quoted(out, text);
  return fmt::to_string(out);
}

}  // namespace quorvex::unicode
