#include "log/filter.hpp"

#include <algorithm>
#include <compare>
#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "runtime/unicode.hpp"

namespace quorvex::log {

namespace {

constexpr std::string_view invalid_directive = "invalid filter directive";
constexpr std::string_view invalid_level =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A bool or a number as Rust reads them (true, false, 42, +7, -3, 1.5e3, .5,
// inf, NaN...): such a field value is matched as a value, not as a pattern.
bool is_literal(std::string_view text) {
  if (text == "true" || text == "false") return true;
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  for (std::string_view word : {"inf", "infinity", "nan"}) {
    if (equals_ignoring_ascii_case(rest, word)) return true;
  }
  std::size_t pos = 0;
  std::size_t mantissa_digits = 0;
  while (pos < rest.size() && is_digit(rest[pos])) ++pos, ++mantissa_digits;
  if (pos < rest.size() && rest[pos] == '.') {
    ++pos;
    while (pos < rest.size() && is_digit(rest[pos])) ++pos, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (pos < rest.size() && (rest[pos] == 'e' || rest[pos] == 'E')) {
    ++pos;
    if (pos < rest.size() && (rest[pos] == '+' || rest[pos] == '-')) ++pos;
    const std::size_t exponent_start = pos;
    while (pos < rest.size() && is_digit(rest[pos])) ++pos;
    if (pos == exponent_start) return false;
  }
  return pos == rest.size();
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
          while (i + 1 < pattern.size() && pattern[i + 1] != ':' && pattern[i + 1] != ')') ++i;
          if (i + 1 < pattern.size() && pattern[i + 1] == ')') {
            ++i;
            --open_groups;
          } else if (i + 1 < pattern.size()) {
            ++i;
          }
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
        if (!has_operand) return "repetition operator missing expression";
        if (i + 1 < pattern.size() && pattern[i + 1] == '?') ++i;  // lazy
        has_operand = false;
        break;
      case '{': {
        if (!has_operand) return "repetition operator missing expression";
        const std::size_t close = pattern.find('}', i);
        if (close == std::string_view::npos) return "unclosed counted repetition";
        const std::string_view bounds = pattern.substr(i + 1, close - i - 1);
        const std::size_t comma = bounds.find(',');
        const std::string_view low = bounds.substr(0, comma);
        const std::string_view high = comma == std::string_view::npos ? "0" : bounds.substr(comma + 1);
        const auto all_digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); };
        if (low.empty() || !all_digits(low) || !all_digits(high)) return "invalid counted repetition";
        i = close;
        if (i + 1 < pattern.size() && pattern[i + 1] == '?') ++i;
        has_operand = false;
        break;
      }
      default:
        has_operand = true;
    }
  }
  if (open_groups > 0) return "unclosed group";
  return std::nullopt;
}

struct FieldMatch {
  std::string name;
  bool has_value = false;
};

struct ParsedDirective {
  std::optional<std::string> target;
  std::optional<std::string> span;
  std::vector<FieldMatch> fields;
  Level level = Level::Trace;
};

using ParseResult = std::variant<ParsedDirective, std::string>;

// "name" or "name=value"; a value that is no literal is a regular expression.
std::variant<FieldMatch, std::string> parse_field(std::string_view text) {
  const std::size_t equals = text.find('=');
  FieldMatch field{std::string(text.substr(0, equals)), equals != std::string_view::npos};
  if (field.has_value) {
    std::string_view value = text.substr(equals + 1);
    value = value.substr(0, value.find('='));  // anything after a second '=' is not read
    if (!is_literal(value)) {
      if (const auto error = pattern_error(value)) {
        return fmt::format("invalid field filter: error parsing regex `{}`: {}", value, *error);
      }
    }
  }
  return field;
}

// One directive: target[span{field,field=value}]=level, every part optional.
ParseResult parse_directive(std::string_view from) {
  enum class State { Start, LevelOrTarget, Span, Field, Fields, Target, Level };
  ParsedDirective directive;
  // Positions are counted in the trimmed text but cut from the directive as
  // written (tracing-subscriber reads directives the same way), so leading
  // blanks shift the cuts.
  const std::string_view text = unicode::trim(from);
  const auto cut = [&](std::size_t begin, std::size_t end) { return std::string(from.substr(begin, end - begin)); };

  State state = State::Start;
  std::size_t mark = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::Start:
        if (c == '[') {
          state = State::Span;
          mark = i + 1;
          break;
        }
        if (c != '-' && c != ':' && c != '_' && !unicode::is_alphanumeric(unicode::decode(text, i).code)) {
          return std::string(invalid_directive);
        }
        state = State::LevelOrTarget;
        mark = i;
        break;
      case State::LevelOrTarget:
        if (c == '=' || c == '[') {
          directive.target = cut(mark, i);
          state = c == '=' ? State::Level : State::Span;
          mark = i + 1;
        }
        break;
      case State::Span:
        if (c == ']') {
          directive.span = cut(mark, i);
          state = State::Target;
        } else if (c == '{') {
          if (i > mark) directive.span = cut(mark, i);
          state = State::Field;
          mark = i + 1;
        }
        break;
      case State::Field:
        if (c == '}') {
          if (i == mark) return std::string(invalid_directive);
          auto field = parse_field(from.substr(mark, i - mark));
          if (auto* error = std::get_if<std::string>(&field)) return std::move(*error);
          directive.fields.push_back(std::get<FieldMatch>(std::move(field)));
          state = State::Fields;
        }
        break;
      case State::Fields:
        if (c != ']') return std::string(invalid_directive);
        state = State::Target;
        break;
      case State::Target:
        if (c != '=') return std::string(invalid_directive);
        state = State::Level;
        mark = i + 1;
        break;
      case State::Level:
        break;
    }
  }

  const std::string_view rest = from.substr(std::min(mark, from.size()));
  switch (state) {
    case State::LevelOrTarget:
      if (const auto level = parse_level(rest)) {
        directive.level = *level;
      } else {
        directive.target = std::string(rest);
      }
      break;
    case State::Level:
      if (!rest.empty()) {
        const auto level = parse_level(rest);
        if (!level) return std::string(invalid_level);
        directive.level = *level;
      }
      break;
    case State::Target:
      break;
    default:
      return std::string(invalid_directive);
  }
  return directive;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return Level::Off;
    if (digits.size() == 1 && digits[0] <= '5') return static_cast<Level>(digits[0] - '0');
    return std::nullopt;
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
  bool has_span_or_field_conditions = false;
  std::vector<Directive> with_field_names;
  for (std::size_t start = 0; start <= directives.size();) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view piece = directives.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;

    ParseResult result = parse_directive(piece);
    if (const auto* reason = std::get_if<std::string>(&result)) {
      fmt::format_to(std::back_inserter(notices), "ignoring `{}`: {}\n", piece, *reason);
      continue;
    }
    auto& parsed = std::get<ParsedDirective>(result);
    const bool conditional = parsed.span.has_value() || !parsed.fields.empty();
    has_span_or_field_conditions |= conditional;
    // A span condition never holds (no spans are ever entered), nor does a
    // field value condition outside a span; such directives only count as
    // present. A directive that only names fields matches events that have them.
    if (parsed.span || std::any_of(parsed.fields.begin(), parsed.fields.end(),
                                   [](const FieldMatch& f) { return f.has_value; })) {
      continue;
    }
    Directive directive{std::move(parsed.target), {}, parsed.level};
    for (auto& field : parsed.fields) directive.field_names.push_back(std::move(field.name));
    if (conditional) {
      with_field_names.push_back(std::move(directive));
    } else {
      filter.add(std::move(directive));
    }
  }
  for (auto& directive : with_field_names) filter.add(std::move(directive));

  if (!has_span_or_field_conditions && filter.directives_.empty()) filter.add({std::nullopt, {}, Level::Info});

  for (const auto& directive : filter.directives_) {
    filter.max_level_ = std::max(filter.max_level_, directive.level);
    filter.depends_on_fields_ |= !directive.field_names.empty();
  }
  return filter;
}

void Filter::add(Directive directive) {
  // Longer targets first, then more field names; the rest only makes the
  // order total. Two directives that compare equal have the same target and
  // field names: the later one replaces the earlier.
  const auto specificity = [](const Directive& a, const Directive& b) {
    const auto length = [](const Directive& d) {
      return d.target ? std::optional<std::size_t>(d.target->size()) : std::nullopt;
    };
    if (const auto order = length(a) <=> length(b); order != 0) return order;
    if (const auto order = a.field_names.size() <=> b.field_names.size(); order != 0) return order;
    if (const auto order = a.target <=> b.target; order != 0) return order;
    return a.field_names <=> b.field_names;
  };
  for (auto it = directives_.begin(); it != directives_.end(); ++it) {
    const auto order = specificity(directive, *it);
    if (order == 0) {
      *it = std::move(directive);
      return;
    }
    if (order > 0) {
      directives_.insert(it, std::move(directive));
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

bool Filter::target_enabled(Level level, std::string_view target) const {
  for (const auto& directive : directives_) {
    if (directive.target && !target.starts_with(*directive.target)) continue;
    // A directive with field names decides only for events that have them.
    if (!directive.field_names.empty()) {
      if (level <= directive.level) return true;
      continue;
    }
    return level <= directive.level;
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
    if (!std::all_of(directive.field_names.begin(), directive.field_names.end(), has_field)) continue;
    return level <= directive.level;
  }
  return false;
}

}  // namespace quorvex::log
