// The log filter: directives read from RUST_LOG in the environment-filter
// syntax of tracing-subscriber, and the decision whether an event is shown.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace quorvex::log {

// A level name (off, error, warn, info, debug, trace in any letter case) or a
// number 0 to 5.
std::optional<Level> parse_level(std::string_view text);

class Filter {
 public:
  // The filter of a comma-separated list of directives. Each directive that
  // does not parse is skipped and "ignoring `<directive>`: <reason>" and a line
  // feed are appended to `notices`. Without any directive the filter shows
  // INFO and above for every target.
  static Filter parse(std::string_view directives, std::string& notices);

  // The most verbose level that any event can be shown at.
  Level max_level() const { return max_level_; }

  // Whether an event of this level and target may be shown. Exact unless
  // depends_on_fields(); then event_enabled() has the last word.
  bool target_enabled(Level level, std::string_view target) const;

  // Whether a directive names fields that an event must have to match it.
  bool depends_on_fields() const { return depends_on_fields_; }

  // Whether this event is shown; its fields are "message" (when it has one)
  // and the names in `fields`.
  bool event_enabled(Level level, std::string_view target, bool has_message, std::span<const Field> fields) const;

  // A directive that can match an event: no span condition and no field
  // value condition. The list is split at every comma before a directive is
  // read, so a directive names at most one field.
  struct Directive {
    std::optional<std::string> target;
    std::optional<std::string> field_name;
    Level level = Level::Trace;
  };

 private:
  void add(Directive directive);

  std::vector<Directive> directives_;  // most specific first
  Level max_level_ = Level::Off;
  bool depends_on_fields_ = false;
};

}  // namespace quorvex::log
