// The command line held as data: the command's name, version and two
// descriptions, and one row per argument in declaration order. The parse step,
// the help screens, the usage lines and the error texts are all derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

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

// Which value parser turns an argument's text into its field's value.
enum class ValueParser { None, Boolean, Key, Port, OutputMode, ClientMode, Interval, Text };

struct Row {
  std::string_view id;          // the Args field the value goes to
  char short_flag;              // '\0': none
  std::string_view long_name;   // empty: none; with no short flag either, the row is positional
  std::string_view value_name;  // shown as <NAME> (or [NAME] for the optional positional)
  std::string_view help;
  std::string_view long_help;   // empty: the long help screen shows `help`
  Action action;
  std::string_view (*default_text)();  // nullptr: no default
  bool required;
  ValueParser parser;

  constexpr bool is_positional() const { return short_flag == '\0' && long_name.empty(); }
  constexpr bool takes_value() const { return action == Action::Set; }
};

// The default texts, each rendered once from the typed default on first use.
std::string_view default_server_text();
std::string_view default_base_port_text();
std::string_view default_output_mode_text();
std::string_view default_client_mode_text();
std::string_view default_num_sessions_text();
std::string_view default_interval_text();

// Positions in `rows`.
enum RowIndex : std::size_t { server, key, base_port, output_mode, client_mode, num_sessions, interval, target, help, version_flag };

// The eight declared rows, then the help and version flags that the parser
// adds after them.
inline constexpr std::array<Row, 10> rows{{
    {"server", 's', "server", "", "Server mode", "", Action::SetTrue, default_server_text, false, ValueParser::Boolean},
    {"key", 'k', "key", "KEY", "Key", "", Action::Set, nullptr, true, ValueParser::Key},
    {"base_port", 'p', "port", "BASE_PORT", "Base port", "", Action::Set, default_base_port_text, false,
     ValueParser::Port},
    {"output_mode", 'm', "output_mode", "OUTPUT_MODE", "Output mode", "", Action::Set, default_output_mode_text, false,
     ValueParser::OutputMode},
    {"client_mode", 'c', "client_mode", "CLIENT_MODE", "Client mode", "", Action::Set, default_client_mode_text, false,
     ValueParser::ClientMode},
    {"num_sessions", 'n', "sessions", "NUM_SESSIONS", "Number of sessions", "", Action::Set, default_num_sessions_text,
     false, ValueParser::Port},
    {"interval", 'i', "interval", "INTERVAL", "Reporting interval in ms", "", Action::Set, default_interval_text, false,
     ValueParser::Interval},
    {"target", '\0', "", "TARGET", "Target / ListenAddress", "", Action::Set, nullptr, false, ValueParser::Text},
    {"help", 'h', "help", "", "Print help (see more with '--help')", "Print help (see a summary with '-h')",
     Action::Help, nullptr, false, ValueParser::None},
    {"version", 'V', "version", "", "Print version", "", Action::Version, nullptr, false, ValueParser::None},
}};

// The declared rows form the group `Args`: any of them may be given together
// and none is required by it. The id after the last row stands for the group.
inline constexpr std::size_t declared_rows = 8;
inline constexpr std::size_t group_id = rows.size();

constexpr bool in_group(std::size_t id) { return id < declared_rows; }

// The accepted names of an enumerated row, in the order of its variants;
// empty for the other rows.
std::span<const std::string_view> possible_values(std::size_t row);

}  // namespace quorvex::cli::options
