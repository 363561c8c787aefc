// The parsed command line: `Args` with its two enumerations, the value parsers
// of the options, and the parse step that turns the process's arguments into
// `Args` or ends the process with the parser's help, version or error text.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace quorvex::cli {

enum class OutputMode { Standard, Verbose, JSON };
enum class ClientMode { Parallel, Safe, Sequential };

// The command-line names, in the order of the variants.
inline constexpr std::array<std::string_view, 3> output_mode_names{"standard", "verbose", "json"};
inline constexpr std::array<std::string_view, 3> client_mode_names{"parallel", "safe", "sequential"};

// The display name is the command-line name ("json"); the debug name is the
// variant's name ("JSON").
std::string_view display_name(OutputMode mode);
std::string_view debug_name(OutputMode mode);
std::string_view display_name(ClientMode mode);
std::string_view debug_name(ClientMode mode);

// The typed defaults of the options; the help screens show them as text.
namespace defaults {
inline constexpr bool server = false;
inline constexpr std::uint16_t base_port = 6000;
inline constexpr OutputMode output_mode = OutputMode::Standard;
inline constexpr ClientMode client_mode = ClientMode::Safe;
inline constexpr std::uint16_t num_sessions = 1;
inline constexpr std::uint64_t interval = 1000;  // milliseconds
}  // namespace defaults

struct Args {
  bool server = defaults::server;
  std::uint64_t key = 0;
  std::uint16_t base_port = defaults::base_port;
  OutputMode output_mode = defaults::output_mode;
  ClientMode client_mode = defaults::client_mode;
  std::uint16_t num_sessions = defaults::num_sessions;
  std::uint64_t interval = defaults::interval;
  std::optional<std::string> target;

  // Args { server: false, key: 1, base_port: 6000, output_mode: Standard, ... target: None }
  std::string debug() const;

  // Reads the process's arguments. On a help or version request, or a refused
  // command line, writes the parser's text and ends the process (status 0 or 2).
  static Args parse(int argc, char** argv);

  bool operator==(const Args&) const = default;
};

// A value parser's outcome: the value, or the reason it was refused.
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string reason;  // empty when accepted
};

// --key: a decimal unsigned 64-bit number, an optional leading "+".
Parsed<std::uint64_t> parse_key(std::string_view text);
// --port and --sessions: a decimal number (optional sign) from 0 to 65535.
Parsed<std::uint16_t> parse_port(std::string_view text);
// --interval: a decimal unsigned 64-bit number of milliseconds above 5.
Parsed<std::uint64_t> parse_interval(std::string_view text);
// --output_mode and --client_mode: exactly one of the command-line names.
std::optional<OutputMode> parse_output_mode(std::string_view text);
std::optional<ClientMode> parse_client_mode(std::string_view text);

// The environment variables that decide whether the parser's texts are
// coloured; a variable that is not set is nullopt.
struct ColorEnv {
  std::optional<std::string_view> no_color = std::nullopt;
  std::optional<std::string_view> clicolor_force = std::nullopt;
  std::optional<std::string_view> clicolor = std::nullopt;
  std::optional<std::string_view> term = std::nullopt;
  std::optional<std::string_view> ci = std::nullopt;
};

bool color_enabled(const ColorEnv& env, bool is_terminal);

// Whether each output stream gets colours.
struct TermStyle {
  bool stdout_color = false;
  bool stderr_color = false;
};

TermStyle term_style_of_process();

enum class Stream { Stdout, Stderr };

// How a parse ends when it yields no `Args`: the text, the stream it goes to
// and the exit status.
struct ParseExit {
  Stream stream = Stream::Stderr;
  int status = 2;
  std::string text;

  bool operator==(const ParseExit&) const = default;
};

using ParseOutcome = std::variant<Args, ParseExit>;

// argv[0] is the path the program was invoked by; every entry is raw bytes.
ParseOutcome parse_args(std::span<const std::string_view> argv, const TermStyle& style);

namespace detail {
// Writes the display name; width, fill and alignment are ignored.
struct DisplayNameFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return std::find(ctx.begin(), ctx.end(), '}'); }
  template <typename Mode, typename Context>
  auto format(Mode mode, Context& ctx) const {
    const std::string_view name = display_name(mode);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
}  // namespace detail

}  // namespace quorvex::cli

template <>
struct fmt::formatter<quorvex::cli::OutputMode> : quorvex::cli::detail::DisplayNameFormatter {};
template <>
struct fmt::formatter<quorvex::cli::ClientMode> : quorvex::cli::detail::DisplayNameFormatter {};
