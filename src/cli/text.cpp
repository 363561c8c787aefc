#include "cli/text.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "cli/options.hpp"
#include "runtime/unicode.hpp"

namespace quorvex::cli::text {

namespace {

using options::Row;
using options::rows;

// The parser's default styles: headings bold and underlined, flags and other
// literals bold, placeholders plain, "error:" bold red, valid texts green and
// invalid ones yellow.
enum class Style { Header, Literal, Placeholder, Error, Valid, Invalid };

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view tab = "  ";
constexpr std::size_t tab_width = tab.size();
// The long help starts help texts on the next line, indented this far.
constexpr std::string_view next_line_indent = "          ";

std::string_view style_code(Style style) {
  switch (style) {
    case Style::Header: return "\x1b[1m\x1b[4m";
    case Style::Literal: return "\x1b[1m";
    case Style::Placeholder: return "";
    case Style::Error: return "\x1b[1m\x1b[31m";
    case Style::Valid: return "\x1b[32m";
    case Style::Invalid: return "\x1b[33m";
  }
  return "";
}

class Painter {
 public:
  explicit Painter(bool color) : color_(color) {}

  std::string operator()(Style style, std::string_view text) const {
    const std::string_view code = style_code(style);
    if (!color_ || code.empty()) return std::string(text);
    return fmt::format("{}{}{}", code, text, reset);
  }

 private:
  bool color_;
};

// The value part of an argument: " <NAME>" for an option, "<NAME>" or "[NAME]"
// for the positional (square brackets when it is optional here).
std::string arg_suffix(const Painter& paint, const Row& row, std::optional<bool> required) {
  std::string out;
  if (row.takes_value() && !row.is_positional()) out += paint(Style::Placeholder, " ");
  if (row.takes_value() || row.is_positional()) {
    const bool shown_required = required.value_or(row.required);
    const bool optional_brackets = row.is_positional() && !shown_required;
    const std::string name = optional_brackets ? fmt::format("[{}]", row.value_name) : fmt::format("<{}>", row.value_name);
    out += paint(Style::Placeholder, name);
  }
  return out;
}

// How error texts and usage lines show an argument: "--port <BASE_PORT>", "--server", "[TARGET]".
std::string arg_display(const Painter& paint, const Row& row, std::optional<bool> required = std::nullopt) {
  std::string out;
  if (!row.long_name.empty()) {
    out += paint(Style::Literal, fmt::format("--{}", row.long_name));
  } else if (row.short_flag != '\0') {
    out += paint(Style::Literal, fmt::format("-{}", row.short_flag));
  }
  return out + arg_suffix(paint, row, required);
}

std::string arg_plain(const Row& row) { return arg_display(Painter(false), row); }

// "<--server|--key <KEY>|...|TARGET>": the group, as usage lines show it.
std::string group_display() {
  std::vector<std::string> members;
  for (std::size_t i = 0; i < options::declared_rows; ++i) {
    members.push_back(rows[i].is_positional() ? std::string(rows[i].value_name) : arg_plain(rows[i]));
  }
  return fmt::format("<{}>", fmt::join(members, "|"));
}

void add_unique(std::vector<std::string>& items, std::string item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

// The arguments of a usage line after the program name: the required
// arguments and the `used` ones; a used group stands for all its members.
std::string usage_args(const Painter& paint, std::span<const std::size_t> used) {
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].required) wanted.push_back(i);
  }
  wanted.insert(wanted.end(), used.begin(), used.end());
  const bool group_used = std::find(wanted.begin(), wanted.end(), options::group_id) != wanted.end();

  std::vector<std::string> required_options;
  std::optional<std::string> positional;
  for (const std::size_t id : wanted) {
    if (id == options::group_id || (group_used && options::in_group(id))) continue;
    if (rows[id].is_positional()) {
      positional = arg_display(paint, rows[id], true);
    } else {
      add_unique(required_options, arg_display(paint, rows[id], true));
    }
  }
  if (!positional && !group_used) positional = arg_display(paint, rows[options::target], false);

  std::string out;
  for (const std::string& option : required_options) out += option + " ";
  if (group_used) out += group_display() + " ";
  if (positional) out += *positional + " ";
  return out;
}

std::string usage_body(const Painter& paint, std::string_view bin_name, std::span<const std::size_t> used) {
  std::string out = paint(Style::Literal, bin_name) + " ";
  // The general form stands for the options that may be left out with
  // [OPTIONS]; a usage line for a particular command line lists what it used.
  if (used.empty()) out += paint(Style::Placeholder, "[OPTIONS]") + " ";
  out += usage_args(paint, used);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string usage_line(const Painter& paint, std::string_view bin_name, std::span<const std::size_t> used) {
  return paint(Style::Header, "Usage:") + " " + usage_body(paint, bin_name, used);
}

// "[default: 6000]" and "[possible values: ...]" of an entry.
std::vector<std::string> entry_notes(std::size_t index) {
  const Row& row = rows[index];
  std::vector<std::string> notes;
  if (row.takes_value() && row.default_text != nullptr) {
    const std::string_view value = row.default_text();
    const bool has_blank = value.find_first_of(" \t\n") != std::string_view::npos;
    notes.push_back(has_blank ? fmt::format("[default: \"{}\"]", value) : fmt::format("[default: {}]", value));
  }
  const auto names = options::possible_values(index);
  if (!names.empty()) notes.push_back(fmt::format("[possible values: {}]", fmt::join(names, ", ")));
  return notes;
}

// One section of a help screen: an entry per row, help texts aligned two
// blanks after the longest entry (short help) or on the next line (long help).
std::string help_entries(const Painter& paint, std::span<const std::size_t> section, bool long_help) {
  std::size_t longest = 2;
  for (const std::size_t index : section) longest = std::max(longest, arg_plain(rows[index]).size());

  std::string out;
  bool first = true;
  for (const std::size_t index : section) {
    const Row& row = rows[index];
    if (!first) out += long_help ? "\n\n" : "\n";
    first = false;

    out += tab;
    if (row.short_flag != '\0') {
      out += paint(Style::Literal, fmt::format("-{}", row.short_flag));
    } else if (!row.long_name.empty()) {
      out += "    ";
    }
    if (!row.long_name.empty()) {
      if (row.short_flag != '\0') out += ", ";
      out += paint(Style::Literal, fmt::format("--{}", row.long_name));
    }
    out += arg_suffix(paint, row, std::nullopt);

    std::string help(long_help && !row.long_help.empty() ? row.long_help : row.help);
    const std::vector<std::string> notes = entry_notes(index);
    if (long_help) {
      if (!notes.empty()) help += fmt::format("\n\n{}", fmt::join(notes, "\n"));
      std::string indented;
      for (const char c : help) {
        indented += c;
        if (c == '\n') indented += next_line_indent;
      }
      out += fmt::format("\n{}{}", next_line_indent, indented);
    } else {
      const std::size_t own = arg_plain(row).size();
      const std::size_t extra = row.is_positional() || !row.long_name.empty() ? tab_width : tab_width + 4;
      out += std::string(longest + extra - own, ' ');
      if (!notes.empty()) help += fmt::format(" {}", fmt::join(notes, " "));
      out += help;
    }
  }
  return out;
}

std::string closing_hint(const Painter& paint) {
  return fmt::format("\n\nFor more information, try '{}'.\n", paint(Style::Literal, "--help"));
}

std::string error_start(const Painter& paint) { return paint(Style::Error, "error:") + " "; }

std::string possible_values_line(const Painter& paint, std::size_t row) {
  std::vector<std::string> names;
  for (const std::string_view name : options::possible_values(row)) names.push_back(paint(Style::Valid, name));
  return fmt::format("\n  [possible values: {}]", fmt::join(names, ", "));
}

std::string tip(const Painter& paint) { return fmt::format("{}{} ", tab, paint(Style::Valid, "tip:")); }

std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Decoded decoded = unicode::decode(text, pos);
    out.push_back(decoded.code);
    pos += decoded.length;
  }
  return out;
}

}  // namespace

std::string help(const Context& context, bool long_help) {
  const Painter paint(context.color);
  std::vector<std::size_t> positionals;
  std::vector<std::size_t> flags;
  for (std::size_t i = 0; i < rows.size(); ++i) (rows[i].is_positional() ? positionals : flags).push_back(i);

  std::string out = fmt::format("{}\n\n", long_help ? options::long_about : options::about);
  out += usage_line(paint, context.bin_name, {}) + "\n\n";
  out += paint(Style::Header, "Arguments:") + "\n" + help_entries(paint, positionals, long_help);
  out += "\n\n" + paint(Style::Header, "Options:") + "\n" + help_entries(paint, flags, long_help);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out + "\n";
}

std::string version_line() { return fmt::format("{} {}\n", options::command_name, options::version); }

std::string usage(const Context& context, std::span<const std::size_t> used) {
  return usage_line(Painter(context.color), context.bin_name, used);
}

std::string invalid_value_reason(const Context& context, std::size_t row, std::string_view value,
                                 std::string_view reason) {
  const Painter paint(context.color);
  return fmt::format("{}invalid value '{}' for '{}': {}{}", error_start(paint), paint(Style::Invalid, value),
                     paint(Style::Literal, arg_plain(rows[row])), reason, closing_hint(paint));
}

std::string invalid_value(const Context& context, std::size_t row, std::string_view value) {
  const Painter paint(context.color);
  std::string out = error_start(paint);
  if (value.empty()) {
    out += fmt::format("a value is required for '{}' but none was supplied",
                       paint(Style::Invalid, arg_plain(rows[row])));
  } else {
    out += fmt::format("invalid value '{}' for '{}'", paint(Style::Invalid, value),
                       paint(Style::Literal, arg_plain(rows[row])));
  }
  if (!options::possible_values(row).empty()) out += possible_values_line(paint, row);
  if (const auto similar = most_similar(value, options::possible_values(row))) {
    out += fmt::format("\n\n{}a similar value exists: '{}'", tip(paint), paint(Style::Valid, *similar));
  }
  return out + closing_hint(paint);
}

std::string missing_required(const Context& context, std::span<const std::size_t> used) {
  const Painter paint(context.color);
  std::string out = error_start(paint) + "the following required arguments were not provided:";
  for (const Row& row : rows) {
    if (row.required) out += fmt::format("\n{}{}", tab, paint(Style::Valid, arg_plain(row)));
  }
  return out + "\n\n" + usage_line(paint, context.bin_name, used) + closing_hint(paint);
}

std::string used_twice(const Context& context, std::size_t row) {
  const Painter paint(context.color);
  return fmt::format("{}the argument '{}' cannot be used multiple times\n\n{}{}", error_start(paint),
                     paint(Style::Invalid, arg_plain(rows[row])), usage_line(paint, context.bin_name, {}),
                     closing_hint(paint));
}

std::string unexpected_argument(const Context& context, std::string_view arg, std::optional<std::string_view> similar_long,
                                bool trailing_tip, std::span<const std::size_t> used) {
  const Painter paint(context.color);
  std::string out = fmt::format("{}unexpected argument '{}' found", error_start(paint), paint(Style::Invalid, arg));
  if (similar_long) {
    out += fmt::format("\n\n{}a similar argument exists: '{}'", tip(paint),
                       paint(Style::Valid, fmt::format("--{}", *similar_long)));
  }
  if (trailing_tip) {
    if (!similar_long) out += "\n";
    out += fmt::format("\n{}to pass '{}' as a value, use '{}'", tip(paint), paint(Style::Invalid, arg),
                       paint(Style::Valid, fmt::format("-- {}", arg)));
  }
  return out + "\n\n" + usage_line(paint, context.bin_name, used) + closing_hint(paint);
}

std::string unexpected_value(const Context& context, std::string_view value, std::size_t row,
                             std::span<const std::size_t> used) {
  const Painter paint(context.color);
  return fmt::format("{}unexpected value '{}' for '{}' found; no more were expected\n\n{}{}", error_start(paint),
                     paint(Style::Invalid, value), paint(Style::Literal, arg_plain(rows[row])),
                     usage_line(paint, context.bin_name, used), closing_hint(paint));
}

std::string invalid_utf8(const Context& context) {
  const Painter paint(context.color);
  return fmt::format("{}invalid UTF-8 was detected in one or more arguments\n\n{}{}", error_start(paint),
                     usage_line(paint, context.bin_name, {}), closing_hint(paint));
}

std::string missing_field(const Context& context, std::string_view field) {
  const Painter paint(context.color);
  return fmt::format("{}the following required argument was not provided: {}\n\n{}{}", error_start(paint), field,
                     usage_line(paint, context.bin_name, {}), closing_hint(paint));
}

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = characters(a_text);
  const std::vector<char32_t> b = characters(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  // Characters match when equal and no further apart than this window.
  const std::size_t longer = std::max(a.size(), b.size());
  const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > window ? i - window : 0;
    const std::size_t high = std::min(b.size(), i + window + 1);
    for (std::size_t j = low; j < high; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;

  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

std::optional<std::string_view> most_similar(std::string_view text, std::span<const std::string_view> candidates) {
  constexpr double threshold = 0.7;
  std::optional<std::string_view> best;
  double best_score = 0.0;
  for (const std::string_view candidate : candidates) {
    const double score = jaro(text, candidate);
    if (score > threshold && (!best || score >= best_score)) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

}  // namespace quorvex::cli::text
