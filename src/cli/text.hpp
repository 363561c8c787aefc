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

// Error texts, each ending with the closing hint and a line end. `given`: the
// rows given so far, in the order they were met. The usage line after the
// message names the required rows and the given ones; once a member of the
// group `Args` was given, the group stands for its members, except when --key
// is missing.
// A value refused by a value parser with a reason.
std::string invalid_value_reason(const Context& context, std::size_t row, std::string_view value,
                                 std::string_view reason);
// A value that is not one of an enumerated row's names; an empty value is an
// option given without its value.
std::string invalid_value(const Context& context, std::size_t row, std::string_view value);
std::string missing_required(const Context& context, std::span<const std::size_t> given);
std::string used_twice(const Context& context, std::size_t row);
// One tip at most: `similar_long`, the long name (without dashes) of a close
// option, or with `value_tip` the way to pass `arg` as a value.
std::string unexpected_argument(const Context& context, std::string_view arg, std::optional<std::string_view> similar_long,
                                bool value_tip, std::span<const std::size_t> given);
std::string unexpected_value(const Context& context, std::string_view value, std::size_t row,
                             std::span<const std::size_t> given);
std::string invalid_utf8(const Context& context);

// Jaro similarity of two UTF-8 texts, compared character by character: 1 for
// equal texts, 0 when nothing matches.
double jaro(std::string_view a, std::string_view b);

// The candidate most similar to `text` when its similarity is above 0.7; of
// equally similar candidates the last one.
std::optional<std::string_view> most_similar(std::string_view text, std::span<const std::string_view> candidates);

}  // namespace quorvex::cli::text
