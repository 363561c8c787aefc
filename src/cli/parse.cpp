// The parse step: reads the words of the command line from left to right the
// way the command-line parser the program's users know (clap 4) does, with its
// order of refusals: an option's value is read when the next option or the end
// is met, the first refusal or help/version request ends the reading, defaults
// are applied after the last word, and the required --key is checked last.
#include <array>
#include <vector>

#include "cli/cli.hpp"
#include "cli/options.hpp"
#include "cli/text.hpp"
#include "runtime/unicode.hpp"

namespace quorvex::cli {

namespace {

using options::Action;
using options::rows;

enum class Ident { Short, Long, Index };
enum class Source { CommandLine, Default };

// An argument (or the group) the parser has met, in the order it met them.
struct Matched {
  std::size_t id;
  Source source;
};

// An argument whose values are held back until the next option or the end.
struct Pending {
  std::size_t row;
  std::optional<Ident> ident;
  std::vector<std::string_view> values;
};

using Failure = std::optional<ParseExit>;

// What one word leaves behind: the end of the parse, or the option that waits
// for its value in the next word.
struct Step {
  Failure exit;
  std::optional<std::size_t> awaiting;
};

// Invalid UTF-8 sequences replaced by U+FFFD, as a lossy conversion does.
std::string lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const unicode::Decoded decoded = unicode::decode(bytes, pos);
    if (decoded.code == unicode::replacement_character) {
      out += "\xEF\xBF\xBD";
    } else {
      out += bytes.substr(pos, decoded.length);
    }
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

std::optional<std::size_t> find_long(std::string_view name) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].long_name.empty() && rows[i].long_name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_short(std::string_view flag) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].short_flag != '\0' && flag.size() == 1 && flag.front() == rows[i].short_flag) return i;
  }
  return std::nullopt;
}

class Parser {
 public:
  Parser(std::string bin_name, const TermStyle& style) : bin_name_(std::move(bin_name)), style_(style) {}

  ParseOutcome run(std::span<const std::string_view> words);

 private:
  Step long_word(std::string_view body);
  Step short_word(std::string_view body);
  Step option_value(std::size_t row, Ident ident, std::optional<std::string_view> attached);
  Step unknown_long(const std::string& name);
  Step unknown_short(std::string_view flag);
  Failure react(std::size_t row, std::optional<Ident> ident, Source source, std::vector<std::string_view> values);
  Failure resolve_pending();
  Failure store(std::size_t row, std::string_view value);
  ParseOutcome finish();

  bool contains(std::size_t id) const;
  bool remove(std::size_t id);
  void start(std::size_t id, Source source);
  std::vector<std::size_t> explicit_ids() const;

  text::Context error_context() const { return {bin_name_, style_.stderr_color}; }
  ParseExit usage_error(std::string message) const { return {Stream::Stderr, 2, std::move(message)}; }

  std::string bin_name_;
  TermStyle style_;
  Args args_;
  std::array<bool, options::declared_rows> has_value_{};
  std::vector<Matched> matched_;
  std::optional<Pending> pending_;
};

ParseOutcome Parser::run(std::span<const std::string_view> words) {
  bool trailing = false;  // after "--" every word is positional
  bool target_seen = false;
  std::optional<std::size_t> awaiting;
  for (const std::string_view word : words) {
    if (!trailing) {
      if (word == "--") {
        trailing = true;
        continue;
      }
      std::optional<Step> step;
      if (word.starts_with("--")) {
        step = long_word(word.substr(2));
      } else if (word.size() > 1 && word.front() == '-') {
        step = short_word(word.substr(1));
      }
      if (step) {
        if (step->exit) return std::move(*step->exit);
        awaiting = step->awaiting;
        continue;
      }
      if (awaiting) {
        pending_->values.push_back(word);
        awaiting.reset();
        continue;
      }
    }
    if (target_seen) {
      (void)resolve_pending();
      return usage_error(text::unexpected_argument(error_context(), lossy(word), std::nullopt, false, {}));
    }
    if (Failure failure = resolve_pending()) return std::move(*failure);
    pending_ = Pending{options::target, Ident::Index, {word}};
    target_seen = true;
  }
  if (Failure failure = resolve_pending()) return std::move(*failure);
  return finish();
}

ParseOutcome Parser::finish() {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].default_text == nullptr || contains(i)) continue;
    if (Failure failure = react(i, std::nullopt, Source::Default, {rows[i].default_text()})) return std::move(*failure);
  }
  if (!contains(options::key)) {
    std::vector<std::size_t> used;
    for (const Matched& matched : matched_) {
      if (matched.source == Source::CommandLine && matched.id != options::group_id) used.push_back(matched.id);
    }
    used.push_back(options::key);
    return usage_error(text::missing_required(error_context(), used));
  }
  for (std::size_t i = 0; i < options::declared_rows; ++i) {
    if (i != options::target && !has_value_[i]) return usage_error(text::missing_field(error_context(), rows[i].id));
  }
  return args_;
}

Step Parser::long_word(std::string_view body) {
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  std::optional<std::string_view> attached;
  if (equals != std::string_view::npos) attached = body.substr(equals + 1);

  if (!unicode::is_valid_utf8(name)) return unknown_long(lossy(name));
  const std::optional<std::size_t> row = find_long(name);
  if (!row) return unknown_long(std::string(name));
  if (rows[*row].takes_value()) return option_value(*row, Ident::Long, attached);
  if (attached) {
    // The usage line names what was given so far, apart from required
    // options, and the flag itself.
    std::vector<std::size_t> used;
    for (const Matched& matched : matched_) {
      if (matched.source == Source::CommandLine && (matched.id == options::group_id || !rows[matched.id].required)) {
        used.push_back(matched.id);
      }
    }
    used.push_back(*row);
    (void)resolve_pending();
    return {usage_error(text::unexpected_value(error_context(), lossy(*attached), *row, used)), std::nullopt};
  }
  return {react(*row, Ident::Long, Source::CommandLine, {}), std::nullopt};
}

Step Parser::short_word(std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    const unicode::Decoded decoded = unicode::decode(body, pos);
    const std::string_view flag = body.substr(pos, decoded.length);
    if (decoded.code == unicode::replacement_character && flag != "\xEF\xBF\xBD") {
      return unknown_short(lossy(body.substr(pos)));
    }
    pos += decoded.length;
    const std::optional<std::size_t> row = find_short(flag);
    if (!row) return unknown_short(flag);
    if (!rows[*row].takes_value()) {
      if (Failure failure = react(*row, Ident::Short, Source::CommandLine, {})) return {std::move(failure), std::nullopt};
      continue;
    }
    // The rest of the word is the value, after an optional "=".
    std::optional<std::string_view> attached;
    if (pos < body.size()) attached = body.substr(pos);
    if (attached && attached->starts_with('=')) attached->remove_prefix(1);
    return option_value(*row, Ident::Short, attached);
  }
  return {};
}

Step Parser::option_value(std::size_t row, Ident ident, std::optional<std::string_view> attached) {
  if (attached) return {react(row, ident, Source::CommandLine, {*attached}), std::nullopt};
  if (Failure failure = resolve_pending()) return {std::move(failure), std::nullopt};
  pending_ = Pending{row, ident, {}};
  return {std::nullopt, row};
}

Step Parser::unknown_long(const std::string& name) {
  (void)resolve_pending();
  std::vector<std::string_view> long_names;
  for (const options::Row& row : rows) {
    if (!row.long_name.empty()) long_names.push_back(row.long_name);
  }
  const std::optional<std::string_view> similar = text::most_similar(name, long_names);
  // The usage line then shows the suggested option as if it had been given.
  if (similar) start(*find_long(*similar), Source::CommandLine);
  const bool trailing_tip = !similar;
  return {usage_error(text::unexpected_argument(error_context(), "--" + name, similar, trailing_tip, explicit_ids())),
          std::nullopt};
}

// `flag`: the short flag as shown, without its dash.
Step Parser::unknown_short(std::string_view flag) {
  (void)resolve_pending();
  const std::string arg = fmt::format("-{}", flag);
  return {usage_error(text::unexpected_argument(error_context(), arg, std::nullopt, true, {})), std::nullopt};
}

Failure Parser::react(std::size_t row, std::optional<Ident> ident, Source source,
                      std::vector<std::string_view> values) {
  if (Failure failure = resolve_pending()) return failure;
  const options::Row& spec = rows[row];
  if (source == Source::CommandLine && spec.takes_value() && values.empty()) {
    return usage_error(text::invalid_value(error_context(), row, ""));
  }
  switch (spec.action) {
    case Action::Help:
      return ParseExit{Stream::Stdout, 0, text::help({bin_name_, style_.stdout_color}, ident != Ident::Short)};
    case Action::Version:
      return ParseExit{Stream::Stdout, 0, text::version_line()};
    case Action::SetTrue:
      if (values.empty()) values.push_back("true");
      [[fallthrough]];
    case Action::Set:
      if (remove(row)) return usage_error(text::used_twice(error_context(), row));
      start(row, source);
      for (const std::string_view value : values) {
        if (Failure failure = store(row, value)) return failure;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

Failure Parser::resolve_pending() {
  if (!pending_) return std::nullopt;
  Pending pending = std::move(*pending_);
  pending_.reset();
  return react(pending.row, pending.ident, Source::CommandLine, std::move(pending.values));
}

Failure Parser::store(std::size_t row, std::string_view value) {
  const text::Context context = error_context();
  const options::ValueParser parser = rows[row].parser;
  const bool utf8 = unicode::is_valid_utf8(value);
  const auto refused = [&](std::string_view reason) {
    return usage_error(text::invalid_value_reason(context, row, value, reason));
  };
  switch (parser) {
    case options::ValueParser::None:
      return std::nullopt;
    case options::ValueParser::Boolean:
      args_.server = value == "true";
      break;
    case options::ValueParser::OutputMode:
    case options::ValueParser::ClientMode: {
      const std::string shown = lossy(value);
      if (parser == options::ValueParser::OutputMode) {
        const auto mode = utf8 ? parse_output_mode(value) : std::nullopt;
        if (!mode) return usage_error(text::invalid_value(context, row, shown));
        args_.output_mode = *mode;
      } else {
        const auto mode = utf8 ? parse_client_mode(value) : std::nullopt;
        if (!mode) return usage_error(text::invalid_value(context, row, shown));
        args_.client_mode = *mode;
      }
      break;
    }
    case options::ValueParser::Key: {
      if (!utf8) return usage_error(text::invalid_utf8(context));
      const Parsed<std::uint64_t> key = parse_key(value);
      if (!key.value) return refused(key.reason);
      args_.key = *key.value;
      break;
    }
    case options::ValueParser::Port: {
      if (!utf8) return usage_error(text::invalid_utf8(context));
      const Parsed<std::uint16_t> number = parse_port(value);
      if (!number.value) return refused(number.reason);
      (row == options::base_port ? args_.base_port : args_.num_sessions) = *number.value;
      break;
    }
    case options::ValueParser::Interval: {
      if (!utf8) return usage_error(text::invalid_utf8(context));
      const Parsed<std::uint64_t> interval = parse_interval(value);
      if (!interval.value) return refused(interval.reason);
      args_.interval = *interval.value;
      break;
    }
    case options::ValueParser::Text:
      if (!utf8) return usage_error(text::invalid_utf8(context));
      args_.target = std::string(value);
      break;
  }
  has_value_[row] = true;
  return std::nullopt;
}

bool Parser::contains(std::size_t id) const {
  for (const Matched& matched : matched_) {
    if (matched.id == id) return true;
  }
  return false;
}

bool Parser::remove(std::size_t id) {
  for (auto it = matched_.begin(); it != matched_.end(); ++it) {
    if (it->id == id) {
      matched_.erase(it);
      return true;
    }
  }
  return false;
}

// Records that an argument was met; one given on the command line also marks
// its group as given.
void Parser::start(std::size_t id, Source source) {
  bool found = false;
  for (Matched& matched : matched_) {
    if (matched.id == id) {
      matched.source = source;
      found = true;
    }
  }
  if (!found) matched_.push_back({id, source});
  if (source == Source::CommandLine && options::in_group(id) && !contains(options::group_id)) {
    matched_.push_back({options::group_id, Source::CommandLine});
  }
}

std::vector<std::size_t> Parser::explicit_ids() const {
  std::vector<std::size_t> ids;
  for (const Matched& matched : matched_) {
    if (matched.source == Source::CommandLine) ids.push_back(matched.id);
  }
  return ids;
}

}  // namespace

ParseOutcome parse_args(std::span<const std::string_view> argv, const TermStyle& style) {
  Parser parser(program_name(argv), style);
  return parser.run(argv.empty() ? argv : argv.subspan(1));
}

}  // namespace quorvex::cli
