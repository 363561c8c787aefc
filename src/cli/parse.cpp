// The parse step: reads the words of the command line from left to right the
// way the command-line parser the program's users know (clap 4) does, with its
// order of refusals: an option's value is read when the next option or the end
// is met, the first refusal or help/version request ends the reading, and the
// required --key is checked last. Options not given keep the defaults `Args`
// starts with.
#include <algorithm>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "cli/options.hpp"
#include "cli/text.hpp"
#include "text/unicode.hpp"

namespace quorvex::cli {

namespace {

using options::Action;
using options::rows;

// How an argument was named: help asked by its short flag shows the short help.
enum class Ident { Short, Long, Position };

// An argument whose value is held back until the next option or the end.
struct Pending {
  std::size_t row;
  Ident ident;
  std::optional<std::string_view> value;
};

using Failure = std::optional<ParseExit>;

// Invalid UTF-8 sequences replaced by U+FFFD, as a lossy conversion does.
std::string lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const unicode::Decoded decoded = unicode::decode(bytes, pos);
    const bool invalid = decoded.code == unicode::replacement_character;
    out += invalid ? unicode::replacement_utf8 : bytes.substr(pos, decoded.length);
    pos += decoded.length;
  }
  return out;
}

// The last component of the invoked path when it is a file name in valid
// UTF-8 ("." components and trailing slashes do not count); else the command name.
std::string program_name(std::span<const std::string_view> argv) {
  std::optional<std::string_view> last;
  if (!argv.empty()) {
    std::string_view path = argv.front();
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      if (!part.empty() && part != ".") last = part;
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
  }
  if (!last || *last == ".." || !unicode::is_valid_utf8(*last)) return std::string(options::command_name);
  return std::string(*last);
}

// The option whose `field` (its long name or its short flag) is `key`.
std::optional<std::size_t> find_option(auto field, auto key) {
  const auto it = std::ranges::find(rows, key, field);
  if (it == rows.end() || it->is_positional()) return std::nullopt;
  return static_cast<std::size_t>(it - rows.begin());
}

class Parser {
 public:
  Parser(std::string bin_name, const TermStyle& style) : bin_name_(std::move(bin_name)), style_(style) {}

  ParseOutcome run(std::span<const std::string_view> words);

 private:
  Failure long_word(std::string_view body);
  Failure short_word(std::string_view body);
  Failure option_value(std::size_t row, Ident ident, std::optional<std::string_view> attached);
  Failure unknown_long(const std::string& name);
  Failure react(std::size_t row, Ident ident, std::optional<std::string_view> value);
  Failure resolve_pending();
  Failure store(std::size_t row, std::string_view value);

  bool given(std::size_t row) const { return std::ranges::find(given_, row) != given_.end(); }
  text::Context error_context() const { return {bin_name_, style_.stderr_color}; }
  ParseExit usage_error(std::string message) const { return {Stream::Stderr, 2, std::move(message)}; }

  std::string bin_name_;
  TermStyle style_;
  Args args_;
  // The arguments met so far, each once, in the order they were met.
  std::vector<std::size_t> given_;
  std::optional<Pending> pending_;
};

ParseOutcome Parser::run(std::span<const std::string_view> words) {
  bool trailing = false;  // after "--" every word is positional
  bool target_seen = false;
  for (const std::string_view word : words) {
    if (!trailing) {
      if (word == "--") {
        trailing = true;
        continue;
      }
      if (word.starts_with("--") || (word.size() > 1 && word.front() == '-')) {
        Failure failure = word.starts_with("--") ? long_word(word.substr(2)) : short_word(word.substr(1));
        if (failure) return std::move(*failure);
        continue;
      }
      if (pending_ && !pending_->value) {
        pending_->value = word;
        continue;
      }
    }
    if (target_seen) return usage_error(text::unexpected_argument(error_context(), lossy(word), std::nullopt, false, {}));
    if (Failure failure = resolve_pending()) return std::move(*failure);
    pending_ = Pending{options::target, Ident::Position, word};
    target_seen = true;
  }
  if (Failure failure = resolve_pending()) return std::move(*failure);
  if (!given(options::key)) return usage_error(text::missing_required(error_context(), given_));
  return args_;
}

Failure Parser::long_word(std::string_view body) {
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  std::optional<std::string_view> attached;
  if (equals != std::string_view::npos) attached = body.substr(equals + 1);

  if (!unicode::is_valid_utf8(name)) return unknown_long(lossy(name));
  const std::optional<std::size_t> row = find_option(&options::Row::long_name, name);
  if (!row) return unknown_long(std::string(name));
  if (rows[*row].takes_value()) return option_value(*row, Ident::Long, attached);
  if (attached) return usage_error(text::unexpected_value(error_context(), lossy(*attached), *row, given_));
  return react(*row, Ident::Long, std::nullopt);
}

Failure Parser::short_word(std::string_view body) {
  // An unknown flag is shown with its dash and, for an invalid sequence, the rest of the word.
  const auto unknown = [this](std::string_view flag) {
    return usage_error(text::unexpected_argument(error_context(), fmt::format("-{}", flag), std::nullopt, true, {}));
  };
  for (std::size_t pos = 0; pos < body.size();) {
    const unicode::Decoded decoded = unicode::decode(body, pos);
    const std::string_view flag = body.substr(pos, decoded.length);
    if (decoded.code == unicode::replacement_character && flag != unicode::replacement_utf8) {
      return unknown(lossy(body.substr(pos)));
    }
    pos += decoded.length;
    const auto row = flag.size() == 1 ? find_option(&options::Row::short_flag, flag.front()) : std::nullopt;
    if (!row) return unknown(flag);
    if (rows[*row].takes_value()) {
      // The rest of the word is the value, after an optional "=".
      std::optional<std::string_view> attached;
      if (pos < body.size()) attached = body.substr(body[pos] == '=' ? pos + 1 : pos);
      return option_value(*row, Ident::Short, attached);
    }
    if (Failure failure = react(*row, Ident::Short, std::nullopt)) return failure;
  }
  return std::nullopt;
}

// A value attached to the option's word is read at once; otherwise the option
// waits for its value in the next word.
Failure Parser::option_value(std::size_t row, Ident ident, std::optional<std::string_view> attached) {
  if (attached) return react(row, ident, attached);
  if (Failure failure = resolve_pending()) return failure;
  pending_ = Pending{row, ident, std::nullopt};
  return std::nullopt;
}

Failure Parser::unknown_long(const std::string& name) {
  // An option that waited for its value is read first: the usage line names it.
  (void)resolve_pending();
  std::vector<std::string_view> long_names;
  for (const options::Row& row : rows) {
    if (!row.is_positional()) long_names.push_back(row.long_name);
  }
  const std::optional<std::string_view> similar = text::most_similar(name, long_names);
  // The usage line then shows the suggested option as if it had been given.
  if (similar) {
    const std::size_t row = *find_option(&options::Row::long_name, *similar);
    if (!given(row)) given_.push_back(row);
  }
  return usage_error(
      text::unexpected_argument(error_context(), fmt::format("--{}", name), similar, !similar, given_));
}

Failure Parser::react(std::size_t row, Ident ident, std::optional<std::string_view> value) {
  if (Failure failure = resolve_pending()) return failure;
  switch (rows[row].action) {
    case Action::Help:
      return ParseExit{Stream::Stdout, 0, text::help({bin_name_, style_.stdout_color}, ident != Ident::Short)};
    case Action::Version:
      return ParseExit{Stream::Stdout, 0, text::version_line()};
    case Action::Set:
      if (!value) return usage_error(text::invalid_value(error_context(), row, ""));
      break;
    case Action::SetTrue:
      value = "true";
      break;
  }
  if (given(row)) return usage_error(text::used_twice(error_context(), row));
  given_.push_back(row);
  return store(row, *value);
}

Failure Parser::resolve_pending() {
  if (!pending_) return std::nullopt;
  const Pending pending = *std::exchange(pending_, std::nullopt);
  return react(pending.row, pending.ident, pending.value);
}

// Turns an argument's text into its field's value.
Failure Parser::store(std::size_t row, std::string_view value) {
  const text::Context context = error_context();
  const auto set_number = [&](auto& field, const auto& parsed) -> Failure {
    if (!parsed.value) return usage_error(text::invalid_value_reason(context, row, value, parsed.reason));
    field = *parsed.value;
    return std::nullopt;
  };
  const auto set_mode = [&](auto& field, const auto& mode) -> Failure {
    if (!mode) return usage_error(text::invalid_value(context, row, lossy(value)));
    field = *mode;
    return std::nullopt;
  };
  // The names of the modes are matched byte for byte, so invalid UTF-8 is
  // just another unknown name; every other text must be valid UTF-8.
  if (row == options::output_mode) return set_mode(args_.output_mode, parse_output_mode(value));
  if (row == options::client_mode) return set_mode(args_.client_mode, parse_client_mode(value));
  if (!unicode::is_valid_utf8(value)) return usage_error(text::invalid_utf8(context));
  switch (row) {
    case options::server: args_.server = value == "true"; break;
    case options::key: return set_number(args_.key, parse_key(value));
    case options::base_port: return set_number(args_.base_port, parse_port(value));
    case options::num_sessions: return set_number(args_.num_sessions, parse_port(value));
    case options::interval: return set_number(args_.interval, parse_interval(value));
    case options::target: args_.target = std::string(value); break;
  }
  return std::nullopt;
}

}  // namespace

ParseOutcome parse_args(std::span<const std::string_view> argv, const TermStyle& style) {
  Parser parser(program_name(argv), style);
  return parser.run(argv.empty() ? argv : argv.subspan(1));
}

}  // namespace quorvex::cli
