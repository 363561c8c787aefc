// The command line held as data: the command's name, version and two
// descriptions, and one row per argument in declaration order. The parse step,
// the help screens, the usage lines and the error texts are all derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/cli.hpp"

namespace quorvex::cli::options {

inline constexpr std::string_view command_name = "quorvex";
// The release and the commit it was cut from: CMakeLists.txt, the one place
// it is written, defines QUORVEX_VERSION.
inline constexpr std::string_view version = QUORVEX_VERSION;
inline constexpr std::string_view about = "Session generator";
inline constexpr std::string_view long_about = "Session generator for firewall testing";

// Set: one value per occurrence. SetTrue: a flag that yields true when present.
// Help and Version: the automatic arguments that print and end the parse.
enum class Action { Set, SetTrue, Help, Version };

// A default as the help screens show it, rendered from the typed default that
// `Args` starts with.
template <const auto& typed_default>
std::string default_text() {
  return fmt::format("{}", typed_default);
}

struct Row {
  char short_flag;              // the positional has neither a short flag nor a long name
  std::string_view long_name;
  std::string_view value_name;  // shown as <NAME> (or [NAME] for the optional positional)
  std::string_view help;
  std::string_view long_help;   // empty: the long help screen shows `help`
  Action action;
  std::string (*default_text)();                      // nullptr: no default shown
  std::span<const std::string_view> possible_values;  // the names of an enumerated row
  bool required;

  constexpr bool is_positional() const { return long_name.empty(); }
  constexpr bool takes_value() const { return action == Action::Set; }
};

// Positions in `rows`.
enum RowIndex : std::size_t { server, key, base_port, output_mode, client_mode, num_sessions, interval, target, help, version_flag };

// The eight declared rows, then the help and version flags that the parser
// adds after them.
inline constexpr std::array<Row, 10> rows{{
    {'s', "server", "", "Server mode", "", Action::SetTrue, nullptr, {}, false},
    {'k', "key", "KEY", "Key", "", Action::Set, nullptr, {}, true},
    {'p', "port", "BASE_PORT", "Base port", "", Action::Set, default_text<defaults::base_port>, {}, false},
    {'m', "output_mode", "OUTPUT_MODE", "Output mode", "", Action::Set, default_text<defaults::output_mode>,
     output_mode_names, false},
    {'c', "client_mode", "CLIENT_MODE", "Client mode", "", Action::Set, default_text<defaults::client_mode>,
     client_mode_names, false},
    {'n', "sessions", "NUM_SESSIONS", "Number of sessions", "", Action::Set, default_text<defaults::num_sessions>, {},
     false},
    {'i', "interval", "INTERVAL", "Reporting interval in ms", "", Action::Set, default_text<defaults::interval>, {},
     false},
    {'\0', "", "TARGET", "Target / ListenAddress", "", Action::Set, nullptr, {}, false},
    {'h', "help", "", "Print help (see more with '--help')", "Print help (see a summary with '-h')", Action::Help,
     nullptr, {}, false},
    {'V', "version", "", "Print version", "", Action::Version, nullptr, {}, false},
}};

// The declared rows form the group `Args`: any of them may be given together
// and none is required by it.
inline constexpr std::size_t declared_rows = 8;

constexpr bool in_group(std::size_t row) { return row < declared_rows; }

}  // namespace quorvex::cli::options
