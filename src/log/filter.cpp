#include "log/filter.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "text/decimal.hpp"
#include "text/unicode.hpp"

namespace quorvex::log {

namespace {

constexpr std::string_view invalid_directive = "invalid filter directive";
constexpr std::string_view invalid_level =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A bool or a number as Rust reads them (true, false, 42, +7, -3, 1.5e3, .5,
// inf, NaN...): such a field value is matched as a value, not as a pattern.
// std::from_chars reads numbers as Rust does, but takes no leading '+'.
bool is_literal(std::string_view text) {
  if (text == "true" || text == "false") return true;
  const std::string_view number = text.substr(text.starts_with('+') || text.starts_with('-') ? 1 : 0);
  if (number.empty() || number[0] == '+' || number[0] == '-') return false;
  double value = 0;
  return std::from_chars(number.data(), number.data() + number.size(), value).ptr == number.data() + number.size();
}

// The reason a field value pattern cannot be a regular expression, if any.
// Checks the structure only: groups, classes, escapes and repetitions.
std::optional<std::string_view> pattern_error(std::string_view pattern) {
  int open_groups = 0;
  bool has_operand = false;  // whether a repetition has something to repeat
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    switch (pattern[i]) {
      case '\\':
        if (++i == pattern.size()) return "incomplete escape sequence";
        has_operand = true;
        break;
      case '(':
        ++open_groups;
        has_operand = false;
        if (i + 1 < pattern.size() && pattern[i + 1] == '?') {  // flags: (?i) or (?i:...)
          i = std::min(pattern.find_first_of(":)", i + 1), pattern.size() - 1);
          if (pattern[i] == ')') --open_groups;
        }
        break;
      case ')':
        if (open_groups == 0) return "unopened group";
        --open_groups;
        has_operand = true;
        break;
      case '|':
        has_operand = false;
        break;
      case '[': {
        int depth = 1;
        ++i;
        if (i < pattern.size() && pattern[i] == '^') ++i;
        if (i < pattern.size() && pattern[i] == ']') ++i;  // a leading ] is a literal
        for (; i < pattern.size() && depth > 0; ++i) {
          if (pattern[i] == '\\') {
            ++i;
          } else if (pattern.substr(i, 2) == "[:") {
            const std::size_t close = pattern.find(":]", i + 2);
            if (close == std::string_view::npos) return "unclosed character class";
            i = close + 1;
          } else if (pattern[i] == '[') {
            ++depth;
          } else if (pattern[i] == ']') {
            --depth;
          }
        }
        if (depth > 0) return "unclosed character class";
        --i;
        has_operand = true;
        break;
      }
      case '*':
      case '+':
      case '?':
      case '{':
        if (!has_operand) return "repetition operator missing expression";
        if (pattern[i] == '{') {
          const std::size_t close = pattern.find('}', i);
          if (close == std::string_view::npos) return "unclosed counted repetition";
          const std::string_view bounds = pattern.substr(i + 1, close - i - 1);
          const std::size_t comma = bounds.find(',');
          const std::string_view low = bounds.substr(0, comma);
          const std::string_view high = comma == std::string_view::npos ? "0" : bounds.substr(comma + 1);
          const auto all_digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == s.npos; };
          if (low.empty() || !all_digits(low) || !all_digits(high)) return "invalid counted repetition";
          i = close;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '?') ++i;  // lazy
        has_operand = false;
        break;
      default:
        has_operand = true;
    }
  }
  if (open_groups > 0) return "unclosed group";
  return std::nullopt;
}

// A directive as read, and whether it can ever match: a span condition never
// holds (no spans are ever entered), nor does a field value condition outside
// a span. Such a directive only counts as present.
struct Parsed {
  Filter::Directive directive;
  bool can_match = true;
};

// One directive: target[span{field=value}]=level, every part optional.
std::variant<Parsed, std::string> parse_directive(std::string_view from) {
  // Positions are counted in the trimmed text but cut from the directive as
  // written (tracing-subscriber reads directives the same way), so leading
  // blanks shift the cuts.
  const std::string_view text = unicode::trim(from);
  const auto invalid = [] { return std::string(invalid_directive); };
  if (text.empty()) return invalid();

  Parsed parsed;
  Filter::Directive& directive = parsed.directive;
  std::size_t pos = 0;  // at the '[' or '=' that ends the target, if any
  if (text[0] != '[') {
    const char c = text[0];
    if (c != '-' && c != ':' && c != '_' && !unicode::is_alphanumeric(unicode::decode(text, 0).code)) return invalid();
    pos = text.find_first_of("=[");
    if (pos == std::string_view::npos) {  // a level alone, or a target alone
      if (const auto level = parse_level(from)) {
        directive.level = *level;
      } else {
        directive.target = std::string(from);
      }
      return parsed;
    }
    directive.target = std::string(from.substr(0, pos));
  }

  if (text[pos] == '[') {
    const std::size_t span_end = text.find_first_of("]{", pos + 1);
    if (span_end == std::string_view::npos) return invalid();
    // "[]" is an empty span; "[{" has none.
    if (text[span_end] == ']' || span_end > pos + 1) parsed.can_match = false;
    pos = span_end + 1;
    if (text[span_end] == '{') {
      const std::size_t field_end = text.find('}', pos);
      if (field_end == std::string_view::npos || field_end == pos) return invalid();
      // "name" or "name=value"; a value that is no literal is a regular expression.
      const std::string_view field = from.substr(pos, field_end - pos);
      const std::size_t equals = field.find('=');
      directive.field_name = std::string(field.substr(0, equals));
      if (equals != std::string_view::npos) {
        parsed.can_match = false;
        std::string_view value = field.substr(equals + 1);
        value = value.substr(0, value.find('='));  // anything after a second '=' is not read
        if (const auto error = is_literal(value) ? std::nullopt : pattern_error(value)) {
          return fmt::format("invalid field filter: error parsing regex `{}`: {}", value, *error);
        }
      }
      if (field_end + 1 == text.size() || text[field_end + 1] != ']') return invalid();
      pos = field_end + 2;
    }
    if (pos == text.size()) return parsed;
    if (text[pos] != '=') return invalid();
  }

  const std::string_view level_text = from.substr(pos + 1);
  if (!level_text.empty()) {
    const auto level = parse_level(level_text);
    if (!level) return std::string(invalid_level);
    directive.level = *level;
  }
  return parsed;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  if (const auto number = decimal::read(text); !number.error) {
    if (number.value > static_cast<std::uint64_t>(Level::Trace)) return std::nullopt;
    return static_cast<Level>(number.value);
  }
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : names) {
    if (equals_ignoring_ascii_case(text, name)) return level;
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view directives, std::string& notices) {
  Filter filter;
  bool any_read = false;
  for (std::size_t start = 0; start <= directives.size();) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view piece = directives.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;

    auto result = parse_directive(piece);
    if (const auto* reason = std::get_if<std::string>(&result)) {
      fmt::format_to(std::back_inserter(notices), "ignoring `{}`: {}\n", piece, *reason);
      continue;
    }
    any_read = true;
    if (auto& parsed = std::get<Parsed>(result); parsed.can_match) filter.add(std::move(parsed.directive));
  }
  if (!any_read) filter.add({std::nullopt, std::nullopt, Level::Info});

  for (const auto& directive : filter.directives_) {
    filter.max_level_ = std::max(filter.max_level_, directive.level);
    filter.depends_on_fields_ |= directive.field_name.has_value();
  }
  return filter;
}

void Filter::add(Directive directive) {
  // Longer targets first, then a field name before none; the rest only makes
  // the order total. Two directives that compare equal have the same target
  // and field name: the later one replaces the earlier.
  using Key = std::tuple<std::optional<std::size_t>, bool, const std::optional<std::string>&,
                         const std::optional<std::string>&>;
  const auto key = [](const Directive& d) {
    return Key(d.target ? std::optional(d.target->size()) : std::nullopt, d.field_name.has_value(), d.target,
               d.field_name);
  };
  const auto more_specific = [&](const Directive& a, const Directive& b) { return key(a) > key(b); };
  const auto place = std::lower_bound(directives_.begin(), directives_.end(), directive, more_specific);
  if (place != directives_.end() && key(*place) == key(directive)) {
    *place = std::move(directive);
  } else {
    directives_.insert(place, std::move(directive));
  }
}

bool Filter::target_enabled(Level level, std::string_view target) const {
  for (const auto& directive : directives_) {
    if (directive.target && !target.starts_with(*directive.target)) continue;
    if (level <= directive.level) return true;
    // A directive with a field name decides only for events that have it.
    if (!directive.field_name) return false;
  }
  return false;
}

bool Filter::event_enabled(Level level, std::string_view target, bool has_message,
                           std::span<const Field> fields) const {
  const auto has_field = [&](std::string_view name) {
    if (has_message && name == "message") return true;
    return std::any_of(fields.begin(), fields.end(), [&](const Field& field) { return field.name == name; });
  };
  for (const auto& directive : directives_) {
    if (directive.target && !target.starts_with(*directive.target)) continue;
    if (directive.field_name && !has_field(*directive.field_name)) continue;
    return level <= directive.level;
  }
  return false;
}

}  // namespace quorvex::log
