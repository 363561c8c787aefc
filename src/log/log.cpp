#include "log/log.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "log/filter.hpp"
#include "log/format.hpp"
#include "runtime/streams.hpp"
#include "text/unicode.hpp"

namespace quorvex::log {

namespace {

// Set once by install() on the main thread before any other thread exists and
// only read afterwards, so plain (non-atomic) members are enough.
struct Logger {
  Filter filter;
  bool json_layer = false;
  bool colours = false;
  bool installed = false;
};

// Never destroyed: worker threads may still log while another thread ends the
// process with exit(), which runs the destructors of static objects.
union ImmortalLogger {
  Logger logger;
  constexpr ImmortalLogger() : logger() {}
  ~ImmortalLogger() {}
};

constinit ImmortalLogger immortal;
Logger& logger = immortal.logger;

// The line that stands for the log lines a stalled reader of standard error
// did not take. It passes no filter: the lines it stands for passed theirs.
std::string drop_notice(std::uint64_t dropped) {
  try {
    Buffer line;
    const std::string message = fmt::format("{} log lines dropped: standard error was not read", dropped);
    const Event event{Level::Error, target::main, std::string_view(message), {}};
    const auto now = std::chrono::system_clock::now();
    if (logger.json_layer) {
      format_json_line(line, now, event);
    } else {
      format_text_line(line, now, logger.colours, event);
    }
    return std::string(line.data(), line.size());
  } catch (...) {
    return {};
  }
}

}  // namespace

bool target_enabled(Level level, std::string_view target) { return logger.filter.target_enabled(level, target); }

void write_event(Level level, std::string_view target, std::optional<std::string_view> message,
                 std::span<const Field> fields) noexcept {
  try {
    if (logger.filter.depends_on_fields() && !logger.filter.event_enabled(level, target, message.has_value(), fields)) {
      return;
    }
    thread_local Buffer line;
    line.clear();
    const Event event{level, target, message, fields};
    const auto now = std::chrono::system_clock::now();
    if (logger.json_layer) {
      format_json_line(line, now, event);
    } else {
      format_text_line(line, now, logger.colours, event);
    }
    // A line that cannot be written (standard error closed, a broken pipe, a
    // reader that stopped taking lines) is dropped.
    runtime::write_log_line(std::string_view(line.data(), line.size()));
  } catch (...) {
    // A line that cannot be formatted is lost, like one that cannot be written.
  }
}

void write_vformatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    thread_local Buffer message;
    message.clear();
    fmt::vformat_to(fmt::appender(message), format, args);
    write_event(level, target, std::string_view(message.data(), message.size()));
  } catch (...) {
    // A message that cannot be formatted is dropped, like a line that cannot be written.
  }
}

void install(bool json_layer) {
  if (logger.installed) throw std::runtime_error("failed to set global default subscriber");
  const char* rust_log = std::getenv("RUST_LOG");
  std::string_view directives = rust_log != nullptr ? rust_log : "";
  if (!unicode::is_valid_utf8(directives)) directives = {};

  std::string notices;
  logger.filter = Filter::parse(directives, notices);
  runtime::write_stderr(notices);
  logger.json_layer = json_layer;
  logger.colours = !json_layer && colours_enabled(std::getenv("NO_COLOR"));
  logger.installed = true;
  runtime::set_drop_notice(&drop_notice);
  max_level.store(logger.filter.max_level(), std::memory_order_relaxed);
}

}  // namespace quorvex::log
