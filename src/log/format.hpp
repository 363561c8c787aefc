// The text and JSON log lines, and the timestamp and zero-padded digits they
// are built from, each appended to a caller's buffer.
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

// `value` in decimal, zero-padded on the left to exactly `width` digits
// (0 < width <= 20, value < 10^width): the fields of the timestamps of log
// lines and of reports.
void append_padded(Buffer& out, std::uint64_t value, int width);

// "2025-06-01T08:30:00.250000Z": UTC, microseconds truncated.
void append_timestamp(Buffer& out, std::chrono::system_clock::time_point time);

// One text line, ending with a line feed; `colours` adds the ANSI styling.
void format_text_line(Buffer& out, std::chrono::system_clock::time_point time, bool colours, const Event& event);

// One compact JSON object, ending with a line feed.
void format_json_line(Buffer& out, std::chrono::system_clock::time_point time, const Event& event);

// The colour switch: on unless NO_COLOR holds a non-empty, valid UTF-8 text.
// `no_color` is the variable's value, or null when it is unset.
bool colours_enabled(const char* no_color);

}  // namespace quorvex::log
