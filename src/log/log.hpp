// Structured logging: events with a level, a target (module path), an optional
// message and typed fields, filtered by the RUST_LOG directives and written to
// standard error as text or JSON lines, one write per line.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace quorvex::log {

// Larger means more verbose, so "shown" is `level <= directive level`.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace target {
inline constexpr std::string_view main = "quorvex";
inline constexpr std::string_view client = "quorvex::quorvex_client";
inline constexpr std::string_view server = "quorvex::quorvex_server";
inline constexpr std::string_view aggregator = "quorvex::aggregator";
inline constexpr std::string_view output = "quorvex::output";
}  // namespace target

// A value recorded through its display or debug form: as-is in text lines.
struct Display {
  std::string_view text;
};

// A string (debug-quoted in text lines), an unsigned integer (decimal, a JSON
// number) or a Display; both strings are JSON strings in JSON lines.
using Value = std::variant<std::string_view, std::uint64_t, Display>;

struct Field {
  std::string_view name;
  Value value;
};

// The most verbose level any directive of the installed filter lets pass; events
// above it are discarded before anything is formatted. Off until installed.
inline std::atomic<Level> max_level{Level::Off};

// Whether an event of this level and target is shown by the installed filter.
// Exact unless a directive names fields an event must carry ("target[{field}]"):
// then write_event() has the last word, once the event's fields are known.
bool target_enabled(Level level, std::string_view target);
inline bool enabled(Level level, std::string_view target) {
  return level <= max_level.load(std::memory_order_relaxed) && target_enabled(level, target);
}

// Formats and writes one event as one line on standard error, in a single
// write; callers check enabled() first (the macros do). Never throws: a line
// that cannot be formatted or written is dropped.
void write_event(Level level, std::string_view target, std::optional<std::string_view> message,
                 std::span<const Field> fields = {}) noexcept;

inline void event(Level level, std::string_view target, std::optional<std::string_view> message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(level, target)) write_event(level, target, message, std::span(fields.begin(), fields.size()));
}

// Installs the filter from RUST_LOG (writing an "ignoring" notice for each bad
// directive) and the text or JSON layer; colours unless NO_COLOR is non-empty.
// Called once, on the main thread, before any other thread starts; a second
// call throws std::runtime_error("failed to set global default subscriber").
void install(bool json_layer);

// The debug form of a string (text/unicode.hpp), as string fields show it.
using unicode::debug_quoted;

// Formats the message into the calling thread's buffer, reused from event to
// event, and writes the event. A message that cannot be formatted is dropped.
void write_vformatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) noexcept;

template <typename... T>
void write_formatted(Level level, std::string_view target, fmt::format_string<T...> format, T&&... args) noexcept {
  write_vformatted(level, target, format, fmt::make_format_args(args...));
}

}  // namespace quorvex::log

// QLOG(level, target, format, args...): evaluates the arguments and formats
// the message only when the event is shown.
#define QLOG(level, target, ...)                                                          \
  do {                                                                                    \
    if (::quorvex::log::enabled(level, target))                                           \
      ::quorvex::log::write_formatted(level, target, __VA_ARGS__);                        \
  } while (0)
#define LOG_ERROR(target, ...) QLOG(::quorvex::log::Level::Error, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QLOG(::quorvex::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QLOG(::quorvex::log::Level::Debug, target, __VA_ARGS__)
