/*
 * Turns the process's words into `Args`, or writes a help, version or usage-error text and ends
 * the process with its status. `Args::parse` gathers argv as views, takes the colour style from
 * the environment and from whether each stream is a terminal, and hands both to `parse_args`. The
 * value parsers return either a value or the message to report. Mode names are looked up by
 * position, so each name array must follow the order of its enum.
 */
#include "cli/cli.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include <unistd.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/streams.hpp"
#include "text/decimal.hpp"

namespace quorvex::cli {

namespace {

// Indexed by the mode's numeric value, like the command-line name arrays, so the order here must
// match the enum declarations.
constexpr std::array<std::string_view, 3> output_mode_debug_names{"Standard", "Verbose", "JSON"};
constexpr std::array<std::string_view, 3> client_mode_debug_names{"Parallel", "Safe", "Sequential"};

// The variant whose command-line name is the whole of `text`.
template <typename Mode>
std::optional<Mode> match_name(std::string_view text, std::span<const std::string_view> names) {
  // Only an exact match of the whole word counts, so a prefix or differently cased name is
  // refused. The position found becomes the enum value: the second name gives the mode with value
  // 1.
  const auto it = std::ranges::find(names, text);
  if (it == names.end()) return std::nullopt;
  return static_cast<Mode>(it - names.begin());
}

std::optional<std::string_view> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::string_view display_name(OutputMode mode) { return output_mode_names[static_cast<std::size_t>(mode)]; }
std::string_view debug_name(OutputMode mode) { return output_mode_debug_names[static_cast<std::size_t>(mode)]; }
std::string_view display_name(ClientMode mode) { return client_mode_names[static_cast<std::size_t>(mode)]; }
std::string_view debug_name(ClientMode mode) { return client_mode_debug_names[static_cast<std::size_t>(mode)]; }

std::string Args::debug() const {
  const std::string shown_target = target ? fmt::format("Some({})", log::debug_quoted(*target)) : "None";
  return fmt::format(
      "Args {{ server: {}, key: {}, base_port: {}, output_mode: {}, client_mode: {}, num_sessions: {}, "
      "interval: {}, target: {} }}",
      server, key, base_port, debug_name(output_mode), debug_name(client_mode), num_sessions, interval,
      shown_target);
}

Args Args::parse(int argc, char** argv) {
  std::vector<std::string_view> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  ParseOutcome outcome = parse_args(words, term_style_of_process());
  // `outcome` is local, so its `Args` can be moved out rather than copied.
  if (Args* args = std::get_if<Args>(&outcome)) return std::move(*args);

  const ParseExit& exit = std::get<ParseExit>(outcome);
  // A text that cannot be written does not change the status.
  if (exit.stream == Stream::Stdout) {
    (void)runtime::write_stdout(exit.text);
  } else {
    runtime::write_stderr(exit.text);
  }
  runtime::exit_process(exit.status);
}

Parsed<std::uint64_t> parse_key(std::string_view text) {
  const auto reading = decimal::read(text);
  if (reading.error) return {std::nullopt, std::string(decimal::error_text(*reading.error))};
  return {reading.value, {}};
}

Parsed<std::uint16_t> parse_port(std::string_view text) {
  constexpr std::int64_t lowest = std::numeric_limits<std::uint16_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::uint16_t>::max();
  // Reading signed lets a negative port get the range message instead of a syntax error: "-1"
  // gives "-1 is not in 0..=65535".
  const auto reading = decimal::read_signed(text);
  if (reading.error) return {std::nullopt, std::string(decimal::error_text(*reading.error))};
  if (reading.value < lowest || reading.value > highest) {
    return {std::nullopt, fmt::format("{} is not in {}..={}", reading.value, lowest, highest)};
  }
  return {static_cast<std::uint16_t>(reading.value), {}};
}

Parsed<std::uint64_t> parse_interval(std::string_view text) {
  constexpr std::uint64_t largest_refused = 5;
  const auto reading = decimal::read(text);
  // A read error and a too-small value share one message: "5" is refused and "6" is accepted.
  if (reading.error || reading.value <= largest_refused) {
    return {std::nullopt, "Interval must be larger than 5ms"};
  }
  return {reading.value, {}};
}

std::optional<OutputMode> parse_output_mode(std::string_view text) {
  return match_name<OutputMode>(text, output_mode_names);
}

std::optional<ClientMode> parse_client_mode(std::string_view text) {
  return match_name<ClientMode>(text, client_mode_names);
}

bool color_enabled(const ColorEnv& env, bool is_terminal) {
  // The checks run in priority order. A non-empty NO_COLOR beats everything, and CLICOLOR_FORCE
  // other than "0" turns colours on even without a terminal. Only after those can CLICOLOR=0
  // switch them off.
  if (env.no_color && !env.no_color->empty()) return false;
  if (env.clicolor_force && *env.clicolor_force != "0") return true;
  // CLICOLOR=0 turns colours off; any other CLICOLOR, like CI, turns them on for a terminal.
  if (env.clicolor == "0") return false;
  const bool term_has_color = env.term && *env.term != "dumb";
  // With TERM=dumb, colours still come on for a terminal when CLICOLOR or CI is set.
  return is_terminal && (term_has_color || env.clicolor || env.ci);
}

TermStyle term_style_of_process() {
  const ColorEnv env{env_var("NO_COLOR"), env_var("CLICOLOR_FORCE"), env_var("CLICOLOR"), env_var("TERM"),
                     env_var("CI")};
  // Each stream is judged separately, so piping standard output into a file leaves standard error
  // coloured on a terminal.
  return {color_enabled(env, ::isatty(STDOUT_FILENO) == 1), color_enabled(env, ::isatty(STDERR_FILENO) == 1)};
}

}  // namespace quorvex::cli
