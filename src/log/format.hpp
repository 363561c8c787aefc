// The pieces of a log line: timestamps, the escapes of strings and messages,
// and whole text and JSON lines, each appended to a caller's buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quorvex::log {

using Buffer = fmt::memory_buffer;

struct Event {
  Level level;
  std::string_view target;
  std::optional<std::string_view> message;
  std::span<const Field> fields;
};

// The widest number append_padded() writes: every std::uint64_t fits.
inline constexpr int max_padded_width = 20;

// `value` in decimal, zero-padded on the left to exactly `width` digits
// (0 < width <= max_padded_width, value < 10^width): the fields of the
// timestamps of log lines and of reports.
void append_padded(Buffer& out, std::uint64_t value, int width);

// "2025-06-01T08:30:00.250000Z": UTC, microseconds truncated.
void append_timestamp(Buffer& out, std::chrono::system_clock::time_point time);

// A message as text lines show it: BEL, BS, FF, ESC and DEL as \x07 \x08 \x0c
// \x1b \x7f, the C1 controls as \u{80}..\u{9f}, everything else unchanged.
void append_message(Buffer& out, std::string_view text);

// `text` as a JSON string, quotes included, escaped as serde_json does.
void append_json_string(Buffer& out, std::string_view text);

// One text line, ending with a line feed; `colours` adds the ANSI styling.
void format_text_line(Buffer& out, std::chrono::system_clock::time_point time, bool colours, const Event& event);

// One compact JSON object, ending with a line feed.
void format_json_line(Buffer& out, std::chrono::system_clock::time_point time, const Event& event);

// The colour switch: on unless NO_COLOR holds a non-empty, valid UTF-8 text.
// `no_color` is the variable's value, or null when it is unset.
bool colours_enabled(const char* no_color);

}  // namespace quorvex::log
