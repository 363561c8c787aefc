/*
 * Builds the texts the parse step prints: the short and long help screens, the version line, and
 * each error text with its usage line, all derived from the argument rows. A `Painter` made from
 * the context's colour flag decides whether each piece is wrapped in escape codes. `arg_display`
 * and `usage_line` build the pieces that the help screen and the error texts share. The error
 * functions take the indices of the arguments given so far so the usage line can repeat them.
 * `most_similar`, a Jaro score over decoded characters, picks the suggestions for mistyped long
 * names and mode values.
 */
#include "cli/text.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "cli/options.hpp"
#include "text/unicode.hpp"

namespace quorvex::cli::text {

namespace {

using options::Row;
using options::rows;

// The parser's default styles: headings bold and underlined, flags and other
// literals bold, "error:" bold red, valid texts green and invalid ones yellow;
// placeholders stay plain.
namespace style {
constexpr std::string_view header = "\x1b[1m\x1b[4m";
constexpr std::string_view literal = "\x1b[1m";
constexpr std::string_view error = "\x1b[1m\x1b[31m";
constexpr std::string_view valid = "\x1b[32m";
constexpr std::string_view invalid = "\x1b[33m";
constexpr std::string_view reset = "\x1b[0m";
}  // namespace style

// Indents entries, the possible-values note and tips, and is the gap left after the longest entry
// in the short help.
constexpr std::string_view tab = "  ";
// The long help starts help texts on the next line, indented this far.
constexpr std::string_view long_help_line = "\n          ";

// Wraps a text in a style when its stream gets colours.
struct Painter {
  bool color;

  std::string operator()(std::string_view style, std::string_view text) const {
    return color ? fmt::format("{}{}{}", style, text, style::reset) : std::string(text);
  }
};

// How error texts and usage lines show an argument: "--port <BASE_PORT>",
// "--server", "<TARGET>", or "[TARGET]" where the positional may be left out.
std::string arg_display(const Painter& paint, const Row& row, bool optional) {
  // The positional has no flag, so only its value name is shown; square brackets mark that it may
  // be left out.
  if (row.is_positional()) return optional ? fmt::format("[{}]", row.value_name) : fmt::format("<{}>", row.value_name);
  const std::string flag = paint(style::literal, fmt::format("--{}", row.long_name));
  return row.takes_value() ? fmt::format("{} <{}>", flag, row.value_name) : flag;
}

// Rendered without colour so that `help_entries` measures only visible bytes; escape codes would
// throw off the alignment. A row that is not required shows as optional, so the positional becomes
// "[TARGET]".
std::string arg_plain(const Row& row) { return arg_display(Painter{false}, row, !row.required); }

// "<--server|--key <KEY>|...|TARGET>": the group, as usage lines show it.
std::string group_display() {
  std::vector<std::string> members;
  // Only the declared rows belong to the group; the help and version flags are left out.
  for (const Row& row : std::span(rows).first(options::declared_rows)) {
    members.push_back(row.is_positional() ? std::string(row.value_name) : arg_plain(row));
  }
  return fmt::format("<{}>", fmt::join(members, "|"));
}

// True as soon as any given index is a declared row; indices of the help and version rows never
// count.
bool group_given(std::span<const std::size_t> given) { return std::ranges::any_of(given, options::in_group); }

// "Usage: quorvex ..." with the required arguments and the `used` ones, or with
// `group_used` the group in place of its members. The general form (nothing
// used) stands for the options that may be left out with [OPTIONS].
std::string usage_line(const Painter& paint, std::string_view bin_name, std::span<const std::size_t> used = {},
                       bool group_used = false) {
  // The required rows come first (only --key is required), then the used ones; the same row may
  // appear twice here.
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].required) wanted.push_back(i);
  }
  wanted.insert(wanted.end(), used.begin(), used.end());

  std::vector<std::string> args;
  std::optional<std::string> positional;
  for (const std::size_t id : wanted) {
    // With the group shown, every declared row is dropped, the required --key included, since the
    // group display already names them.
    if (group_used && options::in_group(id)) continue;
    std::string shown = arg_display(paint, rows[id], false);
    if (rows[id].is_positional()) {
      // The positional is held back so it always ends the line, whenever it was met.
      positional = std::move(shown);
    } else if (std::ranges::find(args, shown) == args.end()) {
      args.push_back(std::move(shown));
    }
  }
  // An unused positional still closes the line as the optional "[TARGET]".
  args.push_back(group_used ? group_display() : positional.value_or(arg_display(paint, rows[options::target], true)));
  // "[OPTIONS]" appears only in the general form, when no indices were passed.
  return fmt::format("{} {}{} {}", paint(style::header, "Usage:"), paint(style::literal, bin_name),
                     used.empty() ? " [OPTIONS]" : "", fmt::join(args, " "));
}

// "[default: 6000]" and "[possible values: ...]" of an entry.
std::vector<std::string> entry_notes(const Row& row) {
  std::vector<std::string> notes;
  if (row.default_text != nullptr) notes.push_back(fmt::format("[default: {}]", row.default_text()));
  if (!row.possible_values.empty()) {
    notes.push_back(fmt::format("[possible values: {}]", fmt::join(row.possible_values, ", ")));
  }
  return notes;
}

// One section of a help screen, the positional or the options: an entry per
// row, its help text and notes aligned two blanks after the longest entry
// (short help) or on lines of their own below it (long help).
std::string help_entries(const Painter& paint, bool positional, bool long_help) {
  // The width is measured over this section's rows only, so the positional and the options
  // sections align independently.
  std::size_t longest = 0;
  for (const Row& row : rows) {
    if (row.is_positional() == positional) longest = std::max(longest, arg_plain(row).size());
  }

  std::vector<std::string> entries;
  for (const Row& row : rows) {
    if (row.is_positional() != positional) continue;
    std::string entry(tab);
    if (!row.is_positional()) entry += fmt::format("{}, ", paint(style::literal, fmt::format("-{}", row.short_flag)));
    entry += arg_display(paint, row, !row.required);

    // Only the help row has a long help text; every other row shows `help` on both screens.
    std::vector<std::string> lines{std::string(long_help && !row.long_help.empty() ? row.long_help : row.help)};
    const std::vector<std::string> notes = entry_notes(row);
    // On the long screen a blank line separates the help text from the notes.
    if (long_help && !notes.empty()) lines.emplace_back();
    lines.insert(lines.end(), notes.begin(), notes.end());
    if (long_help) {
      entry += fmt::format("{}{}", long_help_line, fmt::join(lines, long_help_line));
    } else {
      // Pads to two blanks past the longest entry: "--output_mode <OUTPUT_MODE>" is 27 bytes, so
      // "--server" (8) gets 27 + 2 - 8 = 21 spaces. The "-x, " prefix is the same width for every
      // option, so it does not affect the alignment.
      entry += std::string(longest + tab.size() - arg_plain(row).size(), ' ');
      entry += fmt::format("{}", fmt::join(lines, " "));
    }
    entries.push_back(std::move(entry));
  }
  // Long-help entries are separated by a blank line, short ones by a single newline.
  return fmt::format("{}", fmt::join(entries, long_help ? "\n\n" : "\n"));
}

// An error text: "error:", the message, the usage line unless it is empty, and the closing hint.
std::string error_text(const Painter& paint, std::string_view message, std::string_view usage = {}) {
  // Callers that pass no usage line, such as `invalid_value`, get the message followed directly by
  // the closing hint.
  return fmt::format("{} {}{}{}\n\nFor more information, try '{}'.\n", paint(style::error, "error:"), message,
                     usage.empty() ? "" : "\n\n", usage, paint(style::literal, "--help"));
}

std::string tip(const Painter& paint, std::string_view text) {
  return fmt::format("\n\n{}{} {}", tab, paint(style::valid, "tip:"), text);
}

// Decodes to code points so `jaro` compares characters rather than bytes; each decoded sequence
// counts as one entry.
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

// About line, general usage line, then the Arguments and Options sections; `long_help` picks the
// long about text and the multi-line entries.
std::string help(const Context& context, bool long_help) {
  const Painter paint{context.color};
  return fmt::format("{}\n\n{}\n\n{}\n{}\n\n{}\n{}\n", long_help ? options::long_about : options::about,
                     usage_line(paint, context.bin_name), paint(style::header, "Arguments:"),
                     help_entries(paint, true, long_help), paint(style::header, "Options:"),
                     help_entries(paint, false, long_help));
}

std::string version_line() { return fmt::format("{} {}\n", options::command_name, options::version); }

std::string invalid_value_reason(const Context& context, std::size_t row, std::string_view value,
                                 std::string_view reason) {
  const Painter paint{context.color};
  return error_text(paint, fmt::format("invalid value '{}' for '{}': {}", paint(style::invalid, value),
                                       paint(style::literal, arg_plain(rows[row])), reason));
}

std::string invalid_value(const Context& context, std::size_t row, std::string_view value) {
  const Painter paint{context.color};
  const std::string shown = arg_plain(rows[row]);
  // An empty value means the option got none: `react` passes "" when the option's word was the
  // last. An explicit empty value such as "--output_mode=" gets the same message.
  std::string message =
      value.empty()
          ? fmt::format("a value is required for '{}' but none was supplied", paint(style::invalid, shown))
          : fmt::format("invalid value '{}' for '{}'", paint(style::invalid, value), paint(style::literal, shown));
  const std::span<const std::string_view> names = rows[row].possible_values;
  // Only the mode rows list possible values, so only they can show the list and the tip.
  if (!names.empty()) {
    std::vector<std::string> painted;
    for (const std::string_view name : names) painted.push_back(paint(style::valid, name));
    message += fmt::format("\n{}[possible values: {}]", tab, fmt::join(painted, ", "));
  }
  // An empty value scores 0 against every name, so no tip follows "a value is required".
  if (const auto similar = most_similar(value, names)) {
    message += tip(paint, fmt::format("a similar value exists: '{}'", paint(style::valid, *similar)));
  }
  return error_text(paint, message);
}

std::string missing_required(const Context& context, std::span<const std::size_t> given) {
  const Painter paint{context.color};
  std::string message = "the following required arguments were not provided:";
  // The usage line shows the given arguments with the missing ones, so never its general form.
  std::vector<std::size_t> named(given.begin(), given.end());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].required) continue;
    message += fmt::format("\n{}{}", tab, paint(style::valid, arg_plain(rows[i])));
    // Listing the required rows in `named` keeps the usage line out of its general form even when
    // nothing was given.
    named.push_back(i);
  }
  return error_text(paint, message, usage_line(paint, context.bin_name, named));
}

std::string used_twice(const Context& context, std::size_t row) {
  const Painter paint{context.color};
  // The usage line here is always the general form, whatever was given before.
  return error_text(paint,
                    fmt::format("the argument '{}' cannot be used multiple times",
                                paint(style::invalid, arg_plain(rows[row]))),
                    usage_line(paint, context.bin_name));
}

std::string unexpected_argument(const Context& context, std::string_view arg, std::optional<std::string_view> similar_long,
                                bool value_tip, std::span<const std::size_t> given) {
  const Painter paint{context.color};
  std::string message = fmt::format("unexpected argument '{}' found", paint(style::invalid, arg));
  if (similar_long) {
    message += tip(paint, fmt::format("a similar argument exists: '{}'",
                                      paint(style::valid, fmt::format("--{}", *similar_long))));
  }
  if (value_tip) {
    message += tip(paint, fmt::format("to pass '{}' as a value, use '{}'", paint(style::invalid, arg),
                                      paint(style::valid, fmt::format("-- {}", arg))));
  }
  // When a declared row was given, the usage line shows the whole group in place of the individual
  // arguments.
  return error_text(paint, message, usage_line(paint, context.bin_name, given, group_given(given)));
}

std::string unexpected_value(const Context& context, std::string_view value, std::size_t row,
                             std::span<const std::size_t> given) {
  const Painter paint{context.color};
  std::vector<std::size_t> named(given.begin(), given.end());
  // The flag that refused the value is named in the usage line along with everything given before
  // it.
  named.push_back(row);
  return error_text(paint,
                    fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                paint(style::invalid, value), paint(style::literal, arg_plain(rows[row]))),
                    usage_line(paint, context.bin_name, named, group_given(given)));
}

std::string invalid_utf8(const Context& context) {
  const Painter paint{context.color};
  return error_text(paint, "invalid UTF-8 was detected in one or more arguments",
                    usage_line(paint, context.bin_name));
}

// Scores similarity from 0 to 1 from the characters that match within a window and how many of
// them appear out of order.
double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = characters(a_text);
  const std::vector<char32_t> b = characters(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  // Characters match when equal and no further apart than this window.
  const std::size_t longer = std::max(a.size(), b.size());
  // Half the longer length minus one. For "prot" against "port" (longer 4) the window is 1;
  // lengths 2 and 3 give 0, so only characters at the same position can match.
  const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > window ? i - window : 0;
    const std::size_t high = std::min(b.size(), i + window + 1);
    for (std::size_t j = low; j < high; ++j) {
      // Each character of b is matched at most once, to the first a character that reaches it.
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
  // Each out-of-order pair is counted once from each side. "prot" against "port": the matched
  // orders p r o t and p o r t differ at 2 places, giving 1 transposition.
  transpositions /= 2;

  const double m = static_cast<double>(matches);
  // Averages matches/|a|, matches/|b| and (matches - transpositions)/matches: "prot" against
  // "port" gives (1 + 1 + 3/4) / 3 ≈ 0.917.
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
    // Only scores strictly above the threshold count; with `>=`, the later candidate wins a tie,
    // so the candidates' order decides between equal scores. "prot" against the long names picks
    // "port".
    if (score > threshold && (!best || score >= best_score)) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

}  // namespace quorvex::cli::text
