/*
 * Tests the logging library at two levels. Pure pieces are checked directly against fixed
 * expectations: the debug quoting of strings, the parsing of filter directives and level names,
 * the text and JSON line formats (always with one fixed time), and the NO_COLOR switch. The
 * installed logger can be installed only once per process and writes to the real standard error,
 * so each of its tests runs its body in a forked child through run_in_child. The parent collects
 * the child's standard error and exit status, and without_timestamps checks and strips the
 * 27-character stamp from each line before the lines are compared.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "support/allocations.hpp"


namespace {

namespace log = quorvex::log;
namespace target = quorvex::log::target;
using log::Level;
using namespace std::string_view_literals;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The debug form of strings

struct QuotedCase {
  // Raw input. It may hold malformed UTF-8 or an embedded NUL; the one case with a NUL is built
  // with the sv literal, so the bytes after the NUL are kept.
  std::string_view text;
  // The whole expected output, including the surrounding double quotes.
  std::string_view expected;
};

TEST(DebugQuoted, EscapesLikeTheDebugFormOfAString) {
  const QuotedCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"mpsc bounded channel requires buffer > 0", R"("mpsc bounded channel requires buffer > 0")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"it's", R"("it's")"},
      {"tab\tcr\rlf\nnul\0end"sv, R"("tab\tcr\rlf\nnul\0end")"},
      {"\x01\x1b[31m\x7f", R"("\u{1}\u{1b}[31m\u{7f}")"},
      {"c1\xC2\x85\xC2\x9F", R"("c1\u{85}\u{9f}")"},
      {"nbsp\xC2\xA0zwsp\xE2\x80\x8B", R"("nbsp\u{a0}zwsp\u{200b}")"},
      {"\xEF\xBB\xBF\xE2\x80\xA8", R"("\u{feff}\u{2028}")"},
      {"e\xCC\x81", R"("e\u{301}")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD\""},
      {"\xCD\xB8\xEE\x80\x80", R"("\u{378}\u{e000}")"},
      {"a\xFF" "b\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // On failure the raw input is printed next to the mismatch.
    EXPECT_EQ(log::debug_quoted(c.text), c.expected) << "input: " << c.text;
  }
}

// ---------------------------------------------------------------------------
// The filter

constexpr std::string_view level_reason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";

// One probe event: its level and target, and whether the filter must let it through.
struct Shown {
  Level level;
  std::string_view target;
  bool shown;
};

struct FilterCase {
  std::string directives;
  // Each notice ends with a newline; an empty string means that no directive was rejected.
  std::string notices;
  // The most verbose level any directive could allow. A target given alone allows every level, so
  // "verbose" or "6" gives Trace even though nothing matches it.
  Level max_level;
  std::vector<Shown> events;
};

// The cases contrast on purpose. With "info,quorvex::aggregator=debug", max_level is Debug, yet
// debug events from the root target stay hidden. With "quorvex=debug,quorvex::aggregator=warn", an
// aggregator INFO event is hidden because the longer target prefix decides.
TEST(Filter, DirectivesDecideWhichEventsAreShown) {
  const FilterCase cases[] = {
      // No directive: INFO and above everywhere.
      {"", "", Level::Info,
       {{Level::Info, target::main, true}, {Level::Debug, target::main, false},
        {Level::Error, target::aggregator, true}, {Level::Warn, target::client, true}}},
      {"debug", "", Level::Debug,
       {{Level::Debug, target::main, true}, {Level::Debug, target::server, true}, {Level::Trace, target::main, false}}},
      {"info,quorvex::aggregator=debug", "", Level::Debug,
       {{Level::Debug, target::aggregator, true}, {Level::Debug, target::main, false},
        {Level::Debug, target::output, false}, {Level::Info, target::client, true}}},
      // Only the client module: nothing matches the root module's events.
      {"quorvex::quorvex_client=debug", "", Level::Debug,
       {{Level::Error, target::main, false}, {Level::Debug, target::client, true}, {Level::Info, target::server, false}}},
      // A word that is no level is a target; it matches none of ours.
      {"verbose", "", Level::Trace, {{Level::Error, target::main, false}, {Level::Error, target::aggregator, false}}},
      {"quorvex=verbose", fmt::format("ignoring `quorvex=verbose`: {}\n", level_reason), Level::Info,
       {{Level::Info, target::main, true}, {Level::Debug, target::main, false}}},
      {"OFF", "", Level::Off, {{Level::Error, target::main, false}}},
      // The longest matching target decides, also when it is less verbose.
      {"quorvex=debug,quorvex::aggregator=warn", "", Level::Debug,
       {{Level::Info, target::aggregator, false}, {Level::Warn, target::aggregator, true},
        {Level::Debug, target::client, true}}},
      // Targets match as plain prefixes; a target alone allows every level.
      {"quorv=trace", "", Level::Trace, {{Level::Trace, target::server, true}}},
      {"quorvex::output", "", Level::Trace, {{Level::Trace, target::output, true}, {Level::Error, target::main, false}}},
      // A later directive for the same target replaces the earlier one.
      {"debug,info", "", Level::Info, {{Level::Debug, target::main, false}, {Level::Info, target::main, true}}},
      {"4", "", Level::Debug, {{Level::Debug, target::main, true}, {Level::Trace, target::main, false}}},
      {"quorvex=+05", "", Level::Trace, {{Level::Trace, target::main, true}}},
      {"6", "", Level::Trace, {{Level::Error, target::main, false}}},
      {",,Warn,,", "", Level::Warn, {{Level::Warn, target::main, true}, {Level::Info, target::main, false}}},
      {"quorvex=", "", Level::Trace, {{Level::Trace, target::main, true}}},
      // Span conditions never hold and value conditions need a span, yet
      // such directives still replace the default.
      {"quorvex[worker]=debug", "", Level::Off, {{Level::Error, target::main, false}}},
      {"quorvex[]", "", Level::Off, {{Level::Error, target::main, false}}},
      {"quorvex[{key=1}]=debug,info", "", Level::Info,
       {{Level::Debug, target::main, false}, {Level::Info, target::main, true}}},
      // Bad directives are skipped with a notice each.
      {"=debug", "ignoring `=debug`: invalid filter directive\n", Level::Info, {{Level::Info, target::main, true}}},
      {"quorvex=debug=trace,a[b]c,[{}]",
       fmt::format("ignoring `quorvex=debug=trace`: {}\n"
                   "ignoring `a[b]c`: invalid filter directive\n"
                   "ignoring `[{{}}]`: invalid filter directive\n",
                   level_reason),
       Level::Info, {{Level::Info, target::main, true}}},
      {"quorvex[{x=(}]=debug",
       "ignoring `quorvex[{x=(}]=debug`: invalid field filter: error parsing regex `(`: unclosed group\n", Level::Info,
       {{Level::Info, target::main, true}}},
      // The list is split at every comma first: "b}]=debug" is a target.
      {"[{a,b}]=debug", "ignoring `[{a`: invalid filter directive\n", Level::Debug,
       {{Level::Info, target::main, false}}},
      {"\xE2\x86\x92x", "ignoring `\xE2\x86\x92x`: invalid filter directive\n", Level::Info,
       {{Level::Info, target::main, true}}},
      {"caf\xC3\xA9,a b", "", Level::Trace, {{Level::Error, target::main, false}}},
      // Blanks are not removed: a leading one shifts where the directive is
      // cut, a trailing one stays part of the target or level.
      {" quorvex=debug", fmt::format("ignoring ` quorvex=debug`: {}\n", level_reason), Level::Info,
       {{Level::Info, target::main, true}}},
      {"quorvex=debug ", fmt::format("ignoring `quorvex=debug `: {}\n", level_reason), Level::Info,
       {{Level::Info, target::main, true}}},
      {"  ", "ignoring `  `: invalid filter directive\n", Level::Info, {{Level::Info, target::main, true}}},
  };
  for (const auto& c : cases) {
    // Every failure names the directive string it came from.
    SCOPED_TRACE("RUST_LOG=" + c.directives);
    std::string notices;
    // Bad directives do not throw; parse appends one notice each to this string and goes on with
    // the rest.
    const log::Filter filter = log::Filter::parse(c.directives, notices);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(filter.max_level(), c.max_level);
    // No case names a field, so the filter never needs an event's fields to decide.
    EXPECT_FALSE(filter.depends_on_fields());
    for (const auto& event : c.events) {
      // The cheap check by level and target alone. Without field directives, it must agree with
      // the full check on the next line.
      EXPECT_EQ(filter.target_enabled(event.level, event.target), event.shown)
          << static_cast<int>(event.level) << " " << event.target;
      EXPECT_EQ(filter.event_enabled(event.level, event.target, true, {}), event.shown)
          << static_cast<int>(event.level) << " " << event.target;
    }
  }
}

// A field directive makes the decision depend on the event itself, so the cheap check may only say
// "maybe".
TEST(Filter, DirectiveNamingFieldsMatchesOnlyEventsWithThem) {
  std::string notices;
  // The info default stays in force for events that lack the Version field.
  const log::Filter filter = log::Filter::parse("info,quorvex[{Version}]=debug", notices);
  EXPECT_EQ(notices, "");
  EXPECT_TRUE(filter.depends_on_fields());
  EXPECT_EQ(filter.max_level(), Level::Debug);
  const log::Field version[] = {{"Version", "0.9.1-4e1b7a9"}};
  // Debug passes the cheap check because some event at this target could carry Version.
  EXPECT_TRUE(filter.target_enabled(Level::Debug, target::main));  // may be shown
  // The third argument says whether the event has a message; here it has none, but its Version
  // field matches the directive.
  EXPECT_TRUE(filter.event_enabled(Level::Debug, target::main, false, version));
  // Without Version, only the info default applies, so Debug is hidden.
  EXPECT_FALSE(filter.event_enabled(Level::Debug, target::main, true, {}));
  EXPECT_TRUE(filter.event_enabled(Level::Info, target::main, true, {}));

  // {message} is matched by the message flag, not by the field list, as the next two lines show.
  const log::Filter by_message = log::Filter::parse("quorvex::aggregator[{message}]=debug", notices);
  EXPECT_TRUE(by_message.event_enabled(Level::Debug, target::aggregator, true, {}));
  // With no default directive here, an event lacking a message matches nothing.
  EXPECT_FALSE(by_message.event_enabled(Level::Debug, target::aggregator, false, version));
  // Trace is above the directive's Debug, so it fails before any field is considered.
  EXPECT_FALSE(by_message.target_enabled(Level::Trace, target::aggregator));
}

// Names are case-insensitive. Numbers 0 to 5 may carry a plus sign and leading zeros. A trailing
// blank, a negative number, a lone sign, a value above 5 or a number that overflows gives no
// level.
TEST(Filter, LevelNames) {
  const std::pair<std::string_view, std::optional<Level>> cases[] = {
      {"off", Level::Off},     {"ERROR", Level::Error}, {"Warn", Level::Warn},  {"info", Level::Info},
      {"dEbUg", Level::Debug}, {"TRACE", Level::Trace}, {"0", Level::Off},      {"5", Level::Trace},
      {"+3", Level::Info},     {"003", Level::Info},    {"6", std::nullopt},    {"-1", std::nullopt},
      {"verbose", std::nullopt}, {"info ", std::nullopt}, {"+", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(log::parse_level(text), level) << text;
  }
}

// ---------------------------------------------------------------------------
// Text and JSON lines

const auto fixed_time = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + 8h + 30min + 250ms;
// The stamp of fixed_time: UTC, six fractional digits and a trailing Z.
constexpr std::string_view fixed_stamp = "2025-06-01T08:30:00.250000Z";

// Formats one event at fixed_time, so whole lines can be compared byte for byte.
std::string text_line(bool colours, const log::Event& event) {
  log::Buffer out;
  log::format_text_line(out, fixed_time, colours, event);
  return fmt::to_string(out);
}

// Same as text_line for the JSON form, which takes no colour switch.
std::string json_line(const log::Event& event) {
  log::Buffer out;
  log::format_json_line(out, fixed_time, event);
  return fmt::to_string(out);
}

TEST(TextLine, Timestamps) {
  using std::chrono::sys_days;
  using std::chrono::year;
  // Fractions are truncated, not rounded: 23:59:59 plus 999999999ns prints .999999 and never
  // carries into the next day.
  const std::pair<std::chrono::system_clock::time_point, std::string_view> cases[] = {
      {fixed_time, fixed_stamp},
      {sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999999999ns, "2024-02-29T23:59:59.999999Z"},
      {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{year{2000} / 1 / 1} + 1us, "2000-01-01T00:00:00.000001Z"},
  };
  for (const auto& [time, expected] : cases) {
    log::Buffer out;
    log::append_timestamp(out, time);
    EXPECT_EQ(fmt::to_string(out), expected);
  }
}

// With no message, the fields follow the target directly. The level is padded to five characters,
// which gives two spaces after the stamp. In colour the stamp, target and separators are dim, the
// level is green and the field name is italic.
TEST(TextLine, VersionEventWithAndWithoutColours) {
  const log::Field fields[] = {{"Version", "0.9.1-4e1b7a9"}};
  const log::Event event{Level::Info, target::main, std::nullopt, fields};
  EXPECT_EQ(text_line(false, event), "2025-06-01T08:30:00.250000Z  INFO quorvex: Version=\"0.9.1-4e1b7a9\"\n");
  EXPECT_EQ(text_line(true, event),
            "\x1b[2m2025-06-01T08:30:00.250000Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mquorvex\x1b[0m\x1b[2m:\x1b[0m \x1b[3mVersion\x1b[0m\x1b[2m=\x1b[0m\"0.9.1-4e1b7a9\"\n");
}

// The message comes first, then the fields in order. A Display value and an integer are printed
// bare, and a string is printed in debug form with its quotes and escapes.
TEST(TextLine, MessageThenFieldsByKind) {
  const log::Field fields[] = {
      {"listen_addr", log::Display{"0.0.0.0:5000"}}, {"base_port", std::uint64_t{5000}}, {"key", "k\"1\x1b"}};
  const log::Event event{Level::Debug, target::server, "Starting bouncer", fields};
  EXPECT_EQ(text_line(false, event),
            "2025-06-01T08:30:00.250000Z DEBUG quorvex::quorvex_server: Starting bouncer "
            "listen_addr=0.0.0.0:5000 base_port=5000 key=\"k\\\"1\\u{1b}\"\n");
  EXPECT_EQ(text_line(true, event),
            "\x1b[2m2025-06-01T08:30:00.250000Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
            "\x1b[2mquorvex::quorvex_server\x1b[0m\x1b[2m:\x1b[0m Starting bouncer "
            "\x1b[3mlisten_addr\x1b[0m\x1b[2m=\x1b[0m0.0.0.0:5000 "
            "\x1b[3mbase_port\x1b[0m\x1b[2m=\x1b[0m5000 "
            "\x1b[3mkey\x1b[0m\x1b[2m=\x1b[0m\"k\\\"1\\u{1b}\"\n");
}

TEST(TextLine, LevelsAndTheirColours) {
  // The padded text name, its SGR colour code, and the unpadded name used in JSON.
  const std::tuple<Level, std::string_view, std::string_view, std::string_view> cases[] = {
      {Level::Trace, "TRACE", "35", "TRACE"}, {Level::Debug, "DEBUG", "34", "DEBUG"},
      {Level::Info, " INFO", "32", "INFO"},   {Level::Warn, " WARN", "33", "WARN"},
      {Level::Error, "ERROR", "31", "ERROR"},
  };
  for (const auto& [level, padded, colour, json_name] : cases) {
    const log::Event event{level, target::output, "m", {}};
    EXPECT_EQ(text_line(false, event), fmt::format("{} {} quorvex::output: m\n", fixed_stamp, padded));
    EXPECT_EQ(text_line(true, event),
              fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{}\x1b[0m \x1b[2mquorvex::output\x1b[0m\x1b[2m:\x1b[0m m\n",
                          fixed_stamp, colour, padded));
    // JSON keys come in a fixed order: timestamp, level, message, and target last. The doubled
    // braces are escapes for fmt.
    EXPECT_EQ(json_line(event), fmt::format(R"({{"timestamp":"{}","level":"{}","message":"m","target":"quorvex::output"}})"
                                            "\n",
                                            fixed_stamp, json_name));
  }
}

TEST(TextLine, MessageEscapesTerminalControls) {
  const log::Event event{Level::Error, target::client,
                         "host \x1b[31mevil\x07\x08\x0c\x7f c1\xC2\x80\xC2\x9F nbsp\xC2\xA0 tab\tnl\n caf\xC3\xA9", {}};
  EXPECT_EQ(text_line(false, event),
            "2025-06-01T08:30:00.250000Z ERROR quorvex::quorvex_client: "
            "host \\x1b[31mevil\\x07\\x08\\x0c\\x7f c1\\u{80}\\u{9f} nbsp\xC2\xA0 tab\tnl\n caf\xC3\xA9\n");
}

TEST(TextLine, EventWithoutMessageOrFields) {
  // The separator after the target is written even when nothing follows it.
  EXPECT_EQ(text_line(false, {Level::Info, target::main, std::nullopt, {}}),
            "2025-06-01T08:30:00.250000Z  INFO quorvex: \n");
  const log::Field fields[] = {{"a", std::uint64_t{1}}};
  // An empty message still takes its slot, so two spaces come before the first field.
  EXPECT_EQ(text_line(false, {Level::Info, target::main, "", fields}), "2025-06-01T08:30:00.250000Z  INFO quorvex:  a=1\n");
}

// The keys of a JSON object in the order they appear, duplicates included.
std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  int depth = 0;
  const auto parsed = nlohmann::json::parse(text, [&](int level, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    depth = level;
    // Keys of the outermost object arrive at depth 1; nested keys are skipped.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) keys.push_back(value.get<std::string>());
    // Returning true keeps every value, so the full document is still built.
    return true;
  });
  // Any parse error throws out of parse rather than reaching this check.
  EXPECT_TRUE(parsed.is_object());
  return keys;
}

// A missing message means no message key at all, and the fields sit between level and target.
TEST(JsonLine, VersionEvent) {
  const log::Field fields[] = {{"Version", "0.9.1-4e1b7a9"}};
  EXPECT_EQ(json_line({Level::Info, target::main, std::nullopt, fields}),
            R"({"timestamp":"2025-06-01T08:30:00.250000Z","level":"INFO","Version":"0.9.1-4e1b7a9","target":"quorvex"})"
            "\n");
}

// A field named target is written unchanged, so the key appears twice, with the event's own target
// last.
TEST(JsonLine, FieldsAtTopLevelAndTargetKeyTwice) {
  const log::Field fields[] = {
      {"target", "198.18.0.1"}, {"base_port", std::uint64_t{5000}}, {"output_mode", log::Display{"json"}}};
  const std::string line = json_line({Level::Info, target::client, "Starting client", fields});
  EXPECT_EQ(line,
            R"({"timestamp":"2025-06-01T08:30:00.250000Z","level":"INFO","message":"Starting client",)"
            R"("target":"198.18.0.1","base_port":5000,"output_mode":"json","target":"quorvex::quorvex_client"})"
            "\n");
  EXPECT_EQ(keys_in_order(line), (std::vector<std::string>{"timestamp", "level", "message", "target", "base_port",
                                                           "output_mode", "target"}));
  const auto parsed = nlohmann::json::parse(line);
  // A uint64 field becomes a JSON number, while a Display field becomes a string.
  EXPECT_TRUE(parsed["base_port"].is_number_unsigned());
  EXPECT_EQ(parsed["base_port"].get<std::uint64_t>(), 5000u);
  EXPECT_EQ(parsed["output_mode"], "json");
}

TEST(JsonLine, StringsEscapedAsJsonRequires) {
  const std::string message(
      "quote\" back\\ nl\n cr\r tab\t bs\b ff\f nul\0 us\x1f esc\x1b del\x7f caf\xC3\xA9 c1\xC2\x85 "
      "u64 18446744073709551615"sv);
  const log::Field fields[] = {{"big", std::uint64_t{18446744073709551615u}}, {"text", "a\x01" "b"}};
  const std::string line = json_line({Level::Warn, target::aggregator, message, fields});
  EXPECT_EQ(line,
            R"({"timestamp":"2025-06-01T08:30:00.250000Z","level":"WARN","message":"quote\" back\\ nl\n cr\r tab\t )"
            R"(bs\b ff\f nul\u0000 us\u001f esc\u001b del)"
            "\x7f caf\xC3\xA9 c1\xC2\x85"
            R"( u64 18446744073709551615","big":18446744073709551615,"text":"a\u0001b","target":"quorvex::aggregator"})"
            "\n");
  const auto parsed = nlohmann::json::parse(line);
  // The parser reproduces the original message, NUL included.
  EXPECT_EQ(parsed["message"].get<std::string>(), message);
  EXPECT_EQ(parsed["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parsed["text"], "a\x01" "b");
}

TEST(JsonLine, MalformedUtf8BecomesReplacementCharacter) {
  const std::string line = json_line({Level::Info, target::main, "bad\xFF\xC3", {}});
  // Each of the two bad bytes gives its own replacement character.
  EXPECT_EQ(nlohmann::json::parse(line)["message"], "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The argument is the value of NO_COLOR. Unset or empty keeps colours on, as does a value that is
// not valid UTF-8. Any other non-empty value, even "0" or a blank, turns them off.
TEST(ColourSwitch, NoColorSetToNonEmptyTextTurnsColoursOff) {
  EXPECT_TRUE(log::colours_enabled(nullptr));
  EXPECT_TRUE(log::colours_enabled(""));
  EXPECT_TRUE(log::colours_enabled("\xFF"));
  EXPECT_FALSE(log::colours_enabled("1"));
  EXPECT_FALSE(log::colours_enabled("0"));
  EXPECT_FALSE(log::colours_enabled(" "));
}

// ---------------------------------------------------------------------------
// The installed logger, in a child process: install() works once per process
// and writes to the real standard error.

struct ChildResult {
  // 137, for example, means the child was killed by SIGKILL, as happens at the deadline.
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // what the child wrote on standard error
};

// Forks, points the child's standard error into a pipe, sets the given environment, runs body
// there and reads everything the child writes until it ends or 20 seconds pass.
ChildResult run_in_child(const std::vector<std::pair<const char*, const char*>>& env,
                         const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    ::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("RUST_LOG");
    ::unsetenv("NO_COLOR");
    for (const auto& [name, value] : env) ::setenv(name, value, 1);
    try {
      // Exit code 3 marks an exception that escaped body. _exit skips the inherited atexit
      // handlers and static destructors.
      body();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fds[0], POLLIN, 0};
    // A timeout or error of poll simply tries again until the deadline.
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
    // A return of zero means every write end is closed, normally because the child has exited.
    if (got <= 0) break;
    result.err.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  // A child still running at the deadline is killed, so waitpid cannot block forever.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Whether `text` has the shape 2025-06-01T08:30:00.250000Z.
bool is_timestamp(std::string_view text) {
  // Each 'd' stands for any digit; every other character must match exactly.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Checks the timestamp at the front of each line and returns the lines without it.
std::vector<std::string> without_timestamps(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // A final newline moves start to the end, so no empty last line is produced.
    start = end + 1;
    // substr clamps a short line, so such a line fails this check instead of throwing.
    EXPECT_TRUE(is_timestamp(std::string_view(line).substr(0, 27))) << line;
    lines.push_back(line.size() >= 27 ? line.substr(27) : line);
  }
  return lines;
}

// The arguments of a filtered macro are never evaluated, so the counter is still zero when the
// INFO line prints it.
TEST(InstalledLogger, DefaultFilterSkipsDebugWithoutEvaluatingItsArguments) {
  const auto result = run_in_child({{"NO_COLOR", "1"}}, [] {
    log::install(false);
    int evaluations = 0;
    const auto evaluate = [&] { return ++evaluations; };
    LOG_DEBUG(target::main, "hidden {}", evaluate());
    LOG_INFO(target::main, "shown after {} evaluations", evaluations);
    log::event(Level::Info, target::main, std::nullopt, {{"Version", "0.9.1-4e1b7a9"}});
    // A width of -1 fails at formatting time. The line is dropped, and logging goes on, as the
    // ERROR line shows.
    LOG_INFO(target::main, "bad width {:{}}", "x", -1);  // fails to format: dropped
    LOG_ERROR(target::aggregator, "still logging");
  });
  // Zero also shows that no exception left the body.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(without_timestamps(result.err),
            (std::vector<std::string>{"  INFO quorvex: shown after 0 evaluations",
                                      "  INFO quorvex: Version=\"0.9.1-4e1b7a9\"",
                                      " ERROR quorvex::aggregator: still logging"}));
}

// Notices are written before any event, and the valid directive after the bad one still takes
// effect.
TEST(InstalledLogger, NoticesComeFirstAndBadUtf8CountsAsUnset) {
  auto result = run_in_child({{"RUST_LOG", "quorvex=verbose,debug"}, {"NO_COLOR", "1"}}, [] {
    log::install(false);
    LOG_DEBUG(target::main, "Args: {}", "...");
  });
  EXPECT_EQ(result.status, 0);
  const std::string notice = fmt::format("ignoring `quorvex=verbose`: {}\n", level_reason);
  ASSERT_EQ(result.err.substr(0, notice.size()), notice);
  EXPECT_EQ(without_timestamps(result.err.substr(notice.size())),
            std::vector<std::string>{" DEBUG quorvex: Args: ..."});

  // A value that is not valid UTF-8 is ignored as a whole, without a notice, so the INFO default
  // applies.
  result = run_in_child({{"RUST_LOG", "debug\xFF"}, {"NO_COLOR", "1"}}, [] {
    log::install(false);
    LOG_DEBUG(target::main, "hidden");
    LOG_INFO(target::main, "shown");
  });
  EXPECT_EQ(without_timestamps(result.err), std::vector<std::string>{"  INFO quorvex: shown"});
}

// Colours depend only on NO_COLOR, not on whether standard error is a terminal; here it is a pipe.
TEST(InstalledLogger, ColoursUnlessNoColorIsNonEmptyEvenIntoAPipe) {
  const auto body = [] {
    log::install(false);
    LOG_INFO(target::main, "A main task closed");
  };
  for (const char* no_color : {static_cast<const char*>(nullptr), ""}) {
    std::vector<std::pair<const char*, const char*>> env;
    if (no_color != nullptr) env.emplace_back("NO_COLOR", no_color);
    const auto result = run_in_child(env, body);
    EXPECT_TRUE(result.err.starts_with("\x1b[2m")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\x1b[2m:\x1b[0m A main task closed\n")) << result.err;
  }
}

// NO_COLOR is unset, yet no escape byte appears. Of the two target keys, the parser keeps the
// later one, the event's own target.
TEST(InstalledLogger, JsonLayerNeverColours) {
  const auto result = run_in_child({}, [] {
    log::install(true);
    log::event(Level::Info, target::client, "Starting client", {{"target", "localhost"}});
  });
  ASSERT_TRUE(result.err.ends_with("\n"));
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  const auto parsed = nlohmann::json::parse(result.err);
  EXPECT_EQ(parsed["level"], "INFO");
  EXPECT_EQ(parsed["message"], "Starting client");
  EXPECT_EQ(parsed["target"], "quorvex::quorvex_client");
}

// The second install throws, and the first logger stays in place to log that error in text form.
TEST(InstalledLogger, SecondInstallFails) {
  const auto result = run_in_child({{"NO_COLOR", "1"}}, [] {
    log::install(false);
    try {
      log::install(true);
    } catch (const std::runtime_error& error) {
      LOG_ERROR(target::main, "{}", error.what());
    }
  });
  EXPECT_EQ(without_timestamps(result.err),
            std::vector<std::string>{" ERROR quorvex: failed to set global default subscriber"});
}

// The write failures are swallowed. Nothing reaches the parent's pipe, because fd 2 no longer
// points there, and the exit status stays 0.
TEST(InstalledLogger, ClosedStandardErrorLosesLinesQuietly) {
  const auto result = run_in_child({}, [] {
    log::install(false);
    int broken[2];
    if (::pipe(broken) != 0) ::_exit(4);
    ::close(broken[0]);
    ::dup2(broken[1], 2);  // writes now fail with EPIPE
    LOG_INFO(target::main, "lost in a broken pipe");
    ::close(2);  // and now with EBADF
    LOG_INFO(target::main, "lost on a closed descriptor");
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// Runs once for each format, with standard error on /dev/null so that the writes succeed. The
// first round grows the buffers; the next 1000 rounds, with filtered and shown events alike, must
// not change the allocation count, and exit code 5 reports that they did.
TEST(InstalledLogger, EventsAllocateNothingOnceTheBuffersHaveGrown) {
  for (const bool json : {false, true}) {
    const auto result = run_in_child({{"RUST_LOG", "info,quorvex::aggregator=debug"}}, [json] {
      log::install(json);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      const auto log_some = [](int round) {
        LOG_INFO(target::main, "round {} of a run of {} events", round, "many");
        LOG_DEBUG(target::main, "filtered {}", round);
        LOG_DEBUG(target::aggregator, "Walker counters received");
        log::event(Level::Info, target::client, "Starting client",
                   {{"target", "198.18.0.1"}, {"base_port", std::uint64_t{5000}}, {"output_mode", log::Display{"json"}}});
      };
      log_some(0);
      const std::size_t before = quorvex::test::program_allocations();
      for (int round = 1; round <= 1000; ++round) log_some(round);
      if (quorvex::test::program_allocations() != before) ::_exit(5);
    });
    EXPECT_EQ(result.status, 0) << (json ? "JSON" : "text");
  }
}

// The long padding makes each line big enough that an unsynchronised write would be likely to
// split it. Equal sizes and equal sets together mean that each expected line appears exactly once
// and intact.
TEST(InstalledLogger, LinesOfConcurrentThreadsNeverInterleave) {
  constexpr int threads = 8;
  constexpr int lines_per_thread = 250;
  const auto result = run_in_child({{"NO_COLOR", "1"}}, [] {
    log::install(false);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t] {
        for (int i = 0; i < lines_per_thread; ++i) {
          // The message is a temporary string, built fresh for every line.
          log::event(Level::Info, target::client, fmt::format("worker {} line {}", t, i),
                     {{"padding", std::string_view("0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghij")}});
        }
      });
    }
    for (auto& worker : workers) worker.join();
  });
  EXPECT_EQ(result.status, 0);
  std::set<std::string> expected;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < lines_per_thread; ++i) {
      expected.insert(fmt::format("  INFO quorvex::quorvex_client: worker {} line {} "
                                  "padding=\"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghij\"",
                                  t, i));
    }
  }
  const auto lines = without_timestamps(result.err);
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

}  // namespace
