// The parser's texts: help screens, version line, usage lines and error texts,
// in the layout and default styles of the command-line parser the program's
// users know (clap 4), plus the similarity measure behind its tip lines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvex::cli::text {

// What every text depends on: the program name of the usage lines and
// whether the stream it goes to gets colours.
struct Context {
  std::string_view bin_name;
  bool color = false;
};

std::string help(const Context& context, bool long_help);
std::string version_line();

// The usage line with its heading. With nothing `used`, the general form
// "Usage: quorvex [OPTIONS] --key <KEY> [TARGET]"; otherwise the form that
// names the required arguments and the `used` ids (rows of the option table
// or options::group_id).
std::string usage(const Context& context, std::span<const std::size_t> used);

// Error texts, each ending with the closing hint and a line end.
// A value refused by a value parser with a reason.
std::string invalid_value_reason(const Context& context, std::size_t row, std::string_view value,
                                 std::string_view reason);
// A value that is not one of an enumerated row's names; an empty value is an
// option given without its value.
std::string invalid_value(const Context& context, std::size_t row, std::string_view value);
std::string missing_required(const Context& context, std::span<const std::size_t> used);
std::string used_twice(const Context& context, std::size_t row);
// `similar_long`: the long name (without dashes) of a close option;
// `trailing_tip`: add the tip that shows how to pass `arg` as a value.
std::string unexpected_argument(const Context& context, std::string_view arg, std::optional<std::string_view> similar_long,
                                bool trailing_tip, std::span<const std::size_t> used);
std::string unexpected_value(const Context& context, std::string_view value, std::size_t row,
                             std::span<const std::size_t> used);
std::string invalid_utf8(const Context& context);
std::string missing_field(const Context& context, std::string_view field);

// Jaro similarity of two UTF-8 texts, compared character by character: 1 for
// equal texts, 0 when nothing matches.
double jaro(std::string_view a, std::string_view b);

// The candidate most similar to `text` when its similarity is above 0.7; of
// equally similar candidates the last one.
std::optional<std::string_view> most_similar(std::string_view text, std::span<const std::string_view> candidates);

}  // namespace quorvex::cli::text
