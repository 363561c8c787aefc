#include "log/format.hpp"

#include <cstdint>
#include <type_traits>
#include <variant>

#include "text/unicode.hpp"

namespace quorvex::log {

namespace {

void append(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// The widest number append_padded() writes: every std::uint64_t fits.
constexpr int max_padded_width = 20;

constexpr std::string_view ansi_reset = "\x1b[0m";
constexpr std::string_view ansi_dim = "\x1b[2m";
constexpr std::string_view ansi_italic = "\x1b[3m";

// How a level is written, indexed by Level: the JSON name, the name text
// lines show (five columns wide) and its colour.
struct LevelStyle {
  std::string_view name;
  std::string_view padded;
  std::string_view colour;
};
constexpr LevelStyle level_styles[] = {
    {"OFF", "OFF", ""},
    {"ERROR", "ERROR", "\x1b[31m"},
    {"WARN", " WARN", "\x1b[33m"},
    {"INFO", " INFO", "\x1b[32m"},
    {"DEBUG", "DEBUG", "\x1b[34m"},
    {"TRACE", "TRACE", "\x1b[35m"},
};

const LevelStyle& style_of(Level level) { return level_styles[static_cast<std::size_t>(level)]; }

// A field's value: a number in decimal, a string and a display form each
// through the writer the layer gives for it.
void append_value(Buffer& out, const Value& value, void (*string)(Buffer&, std::string_view),
                  void (*display)(Buffer&, std::string_view)) {
  if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    append(out, fmt::format_int(*number).c_str());
  } else if (const auto* text = std::get_if<std::string_view>(&value)) {
    string(out, *text);
  } else {
    display(out, std::get<Display>(value).text);
  }
}

// A message as text lines show it: BEL, BS, FF, ESC and DEL as \x07 \x08 \x0c
// \x1b \x7f, the C1 controls as \u{80}..\u{9f}, everything else unchanged.
void append_message(Buffer& out, std::string_view text) {
  const auto plain = [](unsigned char byte) {
    return byte < 0x7F && byte != 0x07 && byte != 0x08 && byte != 0x0C && byte != 0x1B;
  };
  unicode::append_escaped(out, text, plain, [&out](char32_t code) {
    if (code < 0x80) {
      fmt::format_to(fmt::appender(out), "\\x{:02x}", static_cast<unsigned>(code));
    } else if (code <= 0x9F) {
      unicode::append_unicode_escape(out, code);
    } else {
      return false;
    }
    return true;
  });
}

// `text` as a JSON string, quotes included, escaped as serde_json does.
void append_json_string(Buffer& out, std::string_view text) {
  out.push_back('"');
  unicode::append_escaped(out, text, unicode::is_plain_ascii, [&out](char32_t code) {
    switch (code) {
      case '"': append(out, "\\\""); break;
      case '\\': append(out, "\\\\"); break;
      case '\b': append(out, "\\b"); break;
      case '\f': append(out, "\\f"); break;
      case '\n': append(out, "\\n"); break;
      case '\r': append(out, "\\r"); break;
      case '\t': append(out, "\\t"); break;
      default:
        if (code >= 0x20) return false;  // DEL and all beyond ASCII stay as they are
        fmt::format_to(fmt::appender(out), "\\u{:04x}", static_cast<unsigned>(code));
    }
    return true;
  });
  out.push_back('"');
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

void append_timestamp(Buffer& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Nanoseconds in 64 bits reach the years 1677 to 2262: four digits always hold the year.
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>);
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  const struct {
    std::uint64_t value;
    int width;
    char after;
  } parts[] = {
      {static_cast<std::uint64_t>(static_cast<int>(date.year())), 4, '-'},
      {static_cast<unsigned>(date.month()), 2, '-'},
      {static_cast<unsigned>(date.day()), 2, 'T'},
      {static_cast<std::uint64_t>(clock.hours().count()), 2, ':'},
      {static_cast<std::uint64_t>(clock.minutes().count()), 2, ':'},
      {static_cast<std::uint64_t>(clock.seconds().count()), 2, '.'},
      {static_cast<std::uint64_t>(clock.subseconds().count()), 6, 'Z'},
  };
  for (const auto& part : parts) {
    append_padded(out, part.value, part.width);
    out.push_back(part.after);
  }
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
  styled(style_of(event.level).colour, style_of(event.level).padded);
  out.push_back(' ');
  styled(ansi_dim, event.target);
  styled(ansi_dim, ":");
  out.push_back(' ');

  if (event.message) append_message(out, *event.message);
  bool first = !event.message;
  for (const Field& field : event.fields) {
    if (!first) out.push_back(' ');
    first = false;
    styled(ansi_italic, field.name);
    styled(ansi_dim, "=");
    append_value(out, field.value, unicode::append_debug_quoted, append);
  }
  out.push_back('\n');
}

void format_json_line(Buffer& out, std::chrono::system_clock::time_point time, const Event& event) {
  append(out, "{\"timestamp\":\"");
  append_timestamp(out, time);
  append(out, "\",\"level\":\"");
  append(out, style_of(event.level).name);
  out.push_back('"');
  if (event.message) {
    append(out, ",\"message\":");
    append_json_string(out, *event.message);
  }
  for (const Field& field : event.fields) {
    out.push_back(',');
    append_json_string(out, field.name);
    out.push_back(':');
    append_value(out, field.value, append_json_string, append_json_string);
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
