#include "log_format.hpp"

#include <iterator>

#include "unicode.hpp"

namespace quorvex::log {

namespace {

void append(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

void append_hex(Buffer& out, char32_t code) { fmt::format_to(std::back_inserter(out), "{:x}", static_cast<std::uint32_t>(code)); }

void append_unicode_escape(Buffer& out, char32_t code) {
  append(out, "\\u{");
  append_hex(out, code);
  out.push_back('}');
}

void append_code(Buffer& out, char32_t code) {
  char bytes[4];
  const std::size_t length = unicode::encode(code, bytes);
  out.append(bytes, bytes + length);
}

// Bytes that go through every escape unchanged: printable ASCII other than the
// quote and the backslash.
bool plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\'; }

}  // namespace

void append_debug_quoted(Buffer& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run = pos;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    append(out, text.substr(pos, run - pos));
    pos = run;
    if (pos == text.size()) break;

    const unicode::Decoded decoded = unicode::decode(text, pos);
    const char32_t code = decoded.code;
    switch (code) {
      case U'\0': append(out, "\\0"); break;
      case U'\t': append(out, "\\t"); break;
      case U'\r': append(out, "\\r"); break;
      case U'\n': append(out, "\\n"); break;
      case U'"': append(out, "\\\""); break;
      case U'\\': append(out, "\\\\"); break;
      default:
        // Grapheme extenders are escaped even when printable, so they cannot attach to the quote
        // or a previous character.
        if (unicode::is_grapheme_extended(code) || !unicode::is_printable(code)) {
          append_unicode_escape(out, code);
        } else if (code == unicode::replacement_character) {
          // Encodes U+FFFD itself, because the source bytes at pos need not be its encoding.
          append_code(out, code);  // also stands in for malformed bytes
        } else {
          append(out, text.substr(pos, decoded.length));
        }
    }
    pos += decoded.length;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  Buffer out;
  append_debug_quoted(out, text);
  return fmt::to_string(out);
}

}  // namespace quorvex::log
