#include "log/format.hpp"

#include <cstdint>
#include <iterator>
#include <variant>

#include "runtime/unicode.hpp"

namespace quorvex::log {

namespace {

void append(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

constexpr char hex_digits[] = "0123456789abcdef";

constexpr std::string_view ansi_reset = "\x1b[0m";
constexpr std::string_view ansi_dim = "\x1b[2m";
constexpr std::string_view ansi_italic = "\x1b[3m";

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::string_view padded_level_name(Level level) {
  switch (level) {
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    default: return level_name(level);
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

void append_padded(Buffer& out, std::uint64_t value, int width) {
  char digits[max_padded_width];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, digits + width);
}

void append_message(Buffer& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = unicode::append_plain_run(out, text, pos, [](unsigned char byte) {
      return byte < 0x7F && byte != 0x07 && byte != 0x08 && byte != 0x0C && byte != 0x1B;
    });
    if (pos == text.size()) break;

    const unicode::Decoded decoded = unicode::decode(text, pos);
    const char32_t code = decoded.code;
    if (code < 0x80) {
      append(out, "\\x");
      fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned>(code));
    } else if (code <= 0x9F) {
      unicode::append_unicode_escape(out, code);
    } else if (code == unicode::replacement_character) {
      unicode::append_utf8(out, code);
    } else {
      append(out, text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
}

void append_json_string(Buffer& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = unicode::append_plain_run(out, text, pos, unicode::is_plain_ascii);
    if (pos == text.size()) break;

    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const unicode::Decoded decoded = unicode::decode(text, pos);
      if (decoded.code == unicode::replacement_character) {
        unicode::append_utf8(out, decoded.code);
      } else {
        append(out, text.substr(pos, decoded.length));
      }
      pos += decoded.length;
      continue;
    }
    switch (byte) {
      case '"': append(out, "\\\""); break;
      case '\\': append(out, "\\\\"); break;
      case '\b': append(out, "\\b"); break;
      case '\f': append(out, "\\f"); break;
      case '\n': append(out, "\\n"); break;
      case '\r': append(out, "\\r"); break;
      case '\t': append(out, "\\t"); break;
      case 0x7F: out.push_back('\x7f'); break;
      default:
        append(out, "\\u00");
        out.push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0xF]);
    }
    ++pos;
  }
  out.push_back('"');
}

void append_timestamp(Buffer& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  const int year = static_cast<int>(date.year());
  if (year >= 0 && year <= 9999) {
    append_padded(out, static_cast<unsigned>(year), 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  }
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_padded(out, static_cast<unsigned>(clock.hours().count()), 2);
  out.push_back(':');
  append_padded(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out.push_back(':');
  append_padded(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out.push_back('.');
  append_padded(out, static_cast<unsigned>(clock.subseconds().count()), 6);
  out.push_back('Z');
}

void format_text_line(Buffer& out, std::chrono::system_clock::time_point time, bool colours, const Event& event) {
  const auto styled = [&](std::string_view style, std::string_view text) {
    if (colours) append(out, style);
    append(out, text);
    if (colours) append(out, ansi_reset);
  };
  if (colours) append(out, ansi_dim);
  append_timestamp(out, time);
  if (colours) append(out, ansi_reset);
  out.push_back(' ');
  styled(level_colour(event.level), padded_level_name(event.level));
  out.push_back(' ');
  styled(ansi_dim, event.target);
  styled(ansi_dim, ":");
  out.push_back(' ');

  bool first = true;
  if (event.message) {
    append_message(out, *event.message);
    first = false;
  }
  for (const Field& field : event.fields) {
    if (!first) out.push_back(' ');
    first = false;
    styled(ansi_italic, field.name);
    styled(ansi_dim, "=");
    if (const auto* text = std::get_if<std::string_view>(&field.value)) {
      unicode::append_debug_quoted(out, *text);
    } else if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
      append(out, fmt::format_int(*number).c_str());
    } else {
      append(out, std::get<Display>(field.value).text);
    }
  }
  out.push_back('\n');
}

void format_json_line(Buffer& out, std::chrono::system_clock::time_point time, const Event& event) {
  append(out, "{\"timestamp\":\"");
  append_timestamp(out, time);
  append(out, "\",\"level\":\"");
  append(out, level_name(event.level));
  out.push_back('"');
  if (event.message) {
    append(out, ",\"message\":");
    append_json_string(out, *event.message);
  }
  for (const Field& field : event.fields) {
    out.push_back(',');
    append_json_string(out, field.name);
    out.push_back(':');
    if (const auto* text = std::get_if<std::string_view>(&field.value)) {
      append_json_string(out, *text);
    } else if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
      append(out, fmt::format_int(*number).c_str());
    } else {
      append_json_string(out, std::get<Display>(field.value).text);
    }
  }
  append(out, ",\"target\":");
  append_json_string(out, event.target);
  append(out, "}\n");
}

bool colours_enabled(const char* no_color) {
  if (no_color == nullptr) return true;
  const std::string_view value(no_color);
  return value.empty() || !unicode::is_valid_utf8(value);
}

}  // namespace quorvex::log
