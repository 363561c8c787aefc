// The command line: value parsers, the parse step and its order of refusals,
// the help, version and error texts byte for byte, colours, and the debug and
// display forms of the parsed arguments.
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/text.hpp"

namespace quorvex::cli {

// Readable failure messages for the parse outcomes.
void PrintTo(const Args& args, std::ostream* out) { *out << args.debug(); }
// gtest finds these overloads by argument-dependent lookup, because they sit in the namespace of
// Args and ParseExit, and uses them to print the values of a failed EXPECT_EQ.
void PrintTo(const ParseExit& exit, std::ostream* out) {
  *out << (exit.stream == Stream::Stdout ? "stdout" : "stderr") << " status " << exit.status << ":\n" << exit.text;
}

namespace {

using namespace std::string_view_literals;

// The argv starts with the program path, as a real process receives it; HelpTest varies this path
// to check which name the usage line shows.
ParseOutcome parse_from(std::string_view program, std::initializer_list<std::string_view> words,
                        TermStyle style = {}) {
  std::vector<std::string_view> argv{program};
  argv.insert(argv.end(), words.begin(), words.end());
  return parse_args(argv, style);
}

// The program name here is quorvex, so every expected usage line below names quorvex.
ParseOutcome parse(std::initializer_list<std::string_view> words, TermStyle style = {}) {
  return parse_from("quorvex", words, style);
}

// Gives one text for either outcome, the debug form of Args or an exit's stream, status and text,
// for use in failure messages.
std::string describe(const ParseOutcome& outcome) {
  if (const Args* args = std::get_if<Args>(&outcome)) return args->debug();
  const ParseExit& exit = std::get<ParseExit>(outcome);
  return fmt::format("{} status {}:\n{}", exit.stream == Stream::Stdout ? "stdout" : "stderr", exit.status,
                     exit.text);
}

// Every usage error expected in these tests goes to standard error with status 2.
ParseExit stderr_exit(std::string text) { return {Stream::Stderr, 2, std::move(text)}; }

// ------------------------------------------------------------------ value parsers

struct NumberCase {
  // In each table that sets a reason, value is std::nullopt exactly when reason is non-empty.
  std::string_view text;
  std::optional<std::uint64_t> value;
  std::string_view reason;
};

TEST(ValueParserTest, KeyReadsTheWholeUnsignedRange) {
  // A key takes one leading '+' and leading zeros, but no '-', space, hex prefix or separator;
  // 18446744073709551615 is 2^64 - 1, the largest std::uint64_t, so one more overflows.
  const NumberCase cases[] = {
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615ULL, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      // Overflow is found digit by digit, before the bad character.
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
  };
  for (const NumberCase& c : cases) {
    const Parsed<std::uint64_t> parsed = parse_key(c.text);
    EXPECT_EQ(parsed.value, c.value) << c.text;
    EXPECT_EQ(parsed.reason, c.reason) << c.text;
  }
}

TEST(ValueParserTest, PortAndSessionsReadSignedThenCheckTheRange) {
  // Text is read as a signed 64-bit number before the range check, so '-0' gives 0 and '-1'
  // reaches the range message, while only numbers outside the signed range get a parse error.
  // -9223372036854775808 is the signed minimum: it parses and then fails the range, whereas one
  // less is too small to parse.
  const NumberCase cases[] = {
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"080", 80, ""},
      {"+6000", 6000, ""},
      {"-0", 0, ""},
      {"65536", std::nullopt, "65536 is not in 0..=65535"},
      {"+065536", std::nullopt, "65536 is not in 0..=65535"},
      {"-1", std::nullopt, "-1 is not in 0..=65535"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"1e3", std::nullopt, "invalid digit found in string"},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      {"-9223372036854775808", std::nullopt, "-9223372036854775808 is not in 0..=65535"},
  };
  for (const NumberCase& c : cases) {
    // The sessions count is read by the same parser, as the '--sessions' refusal in RefusedValues
    // shows.
    const Parsed<std::uint16_t> parsed = parse_port(c.text);
    EXPECT_EQ(parsed.value, c.value) << c.text;
    EXPECT_EQ(parsed.reason, c.reason) << c.text;
  }
}

TEST(ValueParserTest, IntervalAcceptsAboveFiveWithOneReasonForEveryRefusal) {
  // 6 is the smallest accepted interval, and the largest std::uint64_t is still accepted.
  const NumberCase cases[] = {
      {"6", 6, ""},
      {"+6", 6, ""},
      {"0006", 6, ""},
      {"1000", 1000, ""},
      {"18446744073709551615", 18446744073709551615ULL, ""},
  };
  for (const NumberCase& c : cases) {
    const Parsed<std::uint64_t> parsed = parse_interval(c.text);
    EXPECT_EQ(parsed.value, c.value) << c.text;
    EXPECT_EQ(parsed.reason, "") << c.text;
  }
  // Every refusal gives the same reason, whether the text is too small, malformed or overflowing;
  // '+005' is refused for its value, not its form, since '+6' is accepted.
  for (const std::string_view refused :
       {"5"sv, "0"sv, ""sv, "+005"sv, " 6"sv, "6 "sv, "6ms"sv, "1e3"sv, "-6"sv, "+"sv, "-"sv, "0x10"sv,
        "18446744073709551616"sv}) {
    const Parsed<std::uint64_t> parsed = parse_interval(refused);
    EXPECT_EQ(parsed.value, std::nullopt) << refused;
    EXPECT_EQ(parsed.reason, "Interval must be larger than 5ms") << refused;
  }
}

TEST(ValueParserTest, EnumerationsMatchTheirNamesExactly) {
  // Names match exactly and case-sensitively, with no trimming and no prefixes.
  EXPECT_EQ(parse_output_mode("standard"), OutputMode::Standard);
  EXPECT_EQ(parse_output_mode("verbose"), OutputMode::Verbose);
  EXPECT_EQ(parse_output_mode("json"), OutputMode::JSON);
  EXPECT_EQ(parse_client_mode("parallel"), ClientMode::Parallel);
  EXPECT_EQ(parse_client_mode("safe"), ClientMode::Safe);
  EXPECT_EQ(parse_client_mode("sequential"), ClientMode::Sequential);
  for (const std::string_view refused : {"JSON"sv, "Json"sv, "js"sv, " json"sv, "json "sv, ""sv}) {
    EXPECT_EQ(parse_output_mode(refused), std::nullopt) << refused;
  }
  for (const std::string_view refused : {"Safe"sv, "SAFE"sv, "saf"sv, "safe\n"sv}) {
    EXPECT_EQ(parse_client_mode(refused), std::nullopt) << refused;
  }
}

TEST(ValueParserTest, DisplayNamesIgnoreWidthAndDebugNamesAreTheVariants) {
  // The display form writes the lower-case name and ignores width, alignment and fill in the
  // format spec; debug_name gives the variant name, whose case can differ (JSON against json).
  EXPECT_EQ(fmt::format("[{}]", OutputMode::JSON), "[json]");
  EXPECT_EQ(fmt::format("[{:>10}]", OutputMode::Verbose), "[verbose]");
  EXPECT_EQ(fmt::format("[{:*<12}]", ClientMode::Sequential), "[sequential]");
  EXPECT_EQ(debug_name(OutputMode::JSON), "JSON");
  EXPECT_EQ(debug_name(ClientMode::Parallel), "Parallel");
  EXPECT_EQ(display_name(ClientMode::Safe), "safe");
}

// ------------------------------------------------------------------ parse step

Args with_key(std::uint64_t key) {
  // All other fields keep their defaults, which DebugFormOfArgs spells out: port 6000, standard
  // output, safe client, one session, interval 1000 and no target.
  Args args;
  args.key = key;
  return args;
}

TEST(ParseTest, AcceptedCommandLines) {
  struct Case {
    std::initializer_list<std::string_view> words;
    Args expected;
  };
  // Applies one change to a key-1 Args, so each case states only how it differs from the defaults.
  const auto args = [](auto change) {
    Args a = with_key(1);
    change(a);
    return a;
  };
  // The forms covered: a separate value, a value attached to a short option (-k1), '=' after a
  // short or a long name, bundled short flags ending in a valued one (-sk1), and a target before
  // the options or after '--'. An empty word and a lone '-' are taken as targets, and after '--'
  // even '--help' is a target rather than a request.
  const Case cases[] = {
      {{"--key", "1"}, with_key(1)},
      {{"-k1"}, with_key(1)},
      {{"-k=1"}, with_key(1)},
      {{"--key=1"}, with_key(1)},
      {{"--key", "+1"}, with_key(1)},
      {{"-k", "0"}, with_key(0)},
      {{"-sk1"}, args([](Args& a) { a.server = true; })},
      {{"--server", "-k", "1", "host"}, args([](Args& a) { a.server = true, a.target = "host"; })},
      {{"-k", "1", "-p", "080", "-n", "0"}, args([](Args& a) { a.base_port = 80, a.num_sessions = 0; })},
      {{"-k", "1", "--port=0", "--sessions=65535"}, args([](Args& a) { a.base_port = 0, a.num_sessions = 65535; })},
      {{"-k", "1", "-m", "json", "-c", "parallel"},
       args([](Args& a) { a.output_mode = OutputMode::JSON, a.client_mode = ClientMode::Parallel; })},
      {{"-k", "1", "--output_mode=verbose", "-csequential"},
       args([](Args& a) { a.output_mode = OutputMode::Verbose, a.client_mode = ClientMode::Sequential; })},
      {{"-k", "1", "-i", "+6"}, args([](Args& a) { a.interval = 6; })},
      {{"-k", "1", "--interval", "0006"}, args([](Args& a) { a.interval = 6; })},
      {{"-k", "1", "-i18446744073709551615"}, args([](Args& a) { a.interval = 18446744073709551615ULL; })},
      {{"-k", "1", ""}, args([](Args& a) { a.target = ""; })},
      {{"-k", "1", "-"}, args([](Args& a) { a.target = "-"; })},
      {{"-k", "1", "--", "-5"}, args([](Args& a) { a.target = "-5"; })},
      {{"host", "-k", "1"}, args([](Args& a) { a.target = "host"; })},
      {{"-k", "1", "--", "--help"}, args([](Args& a) { a.target = "--help"; })},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parse(c.words);
    // ASSERT_TRUE ends the test on an exit outcome, so std::get below is never reached with the
    // wrong alternative.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << describe(outcome);
    EXPECT_EQ(std::get<Args>(outcome), c.expected) << describe(outcome);
  }
}

TEST(ParseTest, DebugFormOfArgs) {
  // An unset target prints as None, a set one as Some around its debug-quoted string.
  EXPECT_EQ(with_key(1).debug(),
            "Args { server: false, key: 1, base_port: 6000, output_mode: Standard, client_mode: Safe, "
            "num_sessions: 1, interval: 1000, target: None }");
  Args args;
  args.server = true;
  args.key = 18446744073709551615ULL;
  args.base_port = 0;
  args.output_mode = OutputMode::JSON;
  args.client_mode = ClientMode::Sequential;
  args.num_sessions = 65535;
  args.interval = 6;
  // The quote, the backslash, the tab and the newline each come out as a two-character escape
  // inside the quotes.
  args.target = "a\"b\\c\td\n";
  EXPECT_EQ(args.debug(),
            "Args { server: true, key: 18446744073709551615, base_port: 0, output_mode: JSON, "
            "client_mode: Sequential, num_sessions: 65535, interval: 6, target: Some(\"a\\\"b\\\\c\\td\\n\") }");
  // An empty target is still Some, distinct from the unset None.
  args.target = "";
  EXPECT_TRUE(args.debug().ends_with("target: Some(\"\") }"));
}

// ------------------------------------------------------------------ help and version

constexpr std::string_view short_help =
    "Session generator\n"
    "\n"
    "Usage: quorvex [OPTIONS] --key <KEY> [TARGET]\n"
    "\n"
    "Arguments:\n"
    "  [TARGET]  Target / ListenAddress\n"
    "\n"
    "Options:\n"
    "  -s, --server                     Server mode\n"
    "  -k, --key <KEY>                  Key\n"
    "  -p, --port <BASE_PORT>           Base port [default: 6000]\n"
    "  -m, --output_mode <OUTPUT_MODE>  Output mode [default: standard] [possible values: standard, verbose, json]\n"
    "  -c, --client_mode <CLIENT_MODE>  Client mode [default: safe] [possible values: parallel, safe, sequential]\n"
    "  -n, --sessions <NUM_SESSIONS>    Number of sessions [default: 1]\n"
    "  -i, --interval <INTERVAL>        Reporting interval in ms [default: 1000]\n"
    "  -h, --help                       Print help (see more with '--help')\n"
    "  -V, --version                    Print version\n";

// Blank lines inside an entry keep the entry's indentation.
constexpr std::string_view long_help =
    "Session generator for firewall testing\n"
    "\n"
    "Usage: quorvex [OPTIONS] --key <KEY> [TARGET]\n"
    "\n"
    "Arguments:\n"
    "  [TARGET]\n"
    "          Target / ListenAddress\n"
    "\n"
    "Options:\n"
    "  -s, --server\n"
    "          Server mode\n"
    "\n"
    "  -k, --key <KEY>\n"
    "          Key\n"
    "\n"
    "  -p, --port <BASE_PORT>\n"
    "          Base port\n"
    "          \n"
    "          [default: 6000]\n"
    "\n"
    "  -m, --output_mode <OUTPUT_MODE>\n"
    "          Output mode\n"
    "          \n"
    "          [default: standard]\n"
    "          [possible values: standard, verbose, json]\n"
    "\n"
    "  -c, --client_mode <CLIENT_MODE>\n"
    "          Client mode\n"
    "          \n"
    "          [default: safe]\n"
    "          [possible values: parallel, safe, sequential]\n"
    "\n"
    "  -n, --sessions <NUM_SESSIONS>\n"
    "          Number of sessions\n"
    "          \n"
    "          [default: 1]\n"
    "\n"
    "  -i, --interval <INTERVAL>\n"
    "          Reporting interval in ms\n"
    "          \n"
    "          [default: 1000]\n"
    "\n"
    "  -h, --help\n"
    "          Print help (see a summary with '-h')\n"
    "\n"
    "  -V, --version\n"
    "          Print version\n";

TEST(HelpTest, HelpAndVersionGoToStandardOutputWithStatus0) {
  // All three expected exits go to standard output with status 0.
  const ParseExit short_exit{Stream::Stdout, 0, std::string(short_help)};
  const ParseExit long_exit{Stream::Stdout, 0, std::string(long_help)};
  const ParseExit version_exit{Stream::Stdout, 0, "quorvex 0.9.1-4e1b7a9\n"};
  struct Case {
    std::initializer_list<std::string_view> words;
    // This refers to the exits declared above, which outlive the cases array.
    const ParseExit& expected;
  };
  // '-hV' shows the earlier letter of a bundle winning, and '--help --interval 3' shows a request
  // ending the parse before a refused value is read, the opposite of '-i 3 --help' in
  // RefusedValues.
  const Case cases[] = {
      {{"-h"}, short_exit},
      {{"--help"}, long_exit},
      {{"-V"}, version_exit},
      {{"--version"}, version_exit},
      // Flags combine; the first request met wins, --key is not needed.
      {{"-sh"}, short_exit},
      {{"-hV"}, short_exit},
      {{"--version", "--help"}, version_exit},
      {{"--help", "--interval", "3"}, long_exit},
      {{"--help", "--bogus"}, long_exit},
      {{"-k", "1", "host", "-h"}, short_exit},
  };
  // parse runs a second time only to build the failure message.
  for (const Case& c : cases) EXPECT_EQ(parse(c.words), ParseOutcome(c.expected)) << describe(parse(c.words));
}

TEST(HelpTest, UsageLineShowsTheFileNameTheProgramWasInvokedBy) {
  struct Case {
    std::string_view program;
    std::string_view shown;
  };
  // The shown name is the last path component once trailing separators and '.' are dropped; valid
  // UTF-8 passes through, while a name with malformed bytes, or a path with no usable name ('/',
  // '..', empty), falls back to quorvex.
  const Case cases[] = {
      {"/usr/local/bin/qvx", "qvx"},
      {"./build/quorvex-test", "quorvex-test"},
      {"tools/qvx/", "qvx"},
      {"tools/qvx/.", "qvx"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"/opt/\xFF\xFE", "quorvex"},
      {"/", "quorvex"},
      {"..", "quorvex"},
      {"", "quorvex"},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parse_from(c.program, {"-h"});
    const std::string& text = std::get<ParseExit>(outcome).text;
    // find rather than starts_with, because the usage line follows the help's first paragraph.
    EXPECT_NE(text.find(fmt::format("Usage: {} [OPTIONS] --key <KEY> [TARGET]\n", c.shown)), std::string::npos)
        << c.program << "\n" << text;
    // The version line always names the command.
    EXPECT_EQ(std::get<ParseExit>(parse_from(c.program, {"-V"})).text, "quorvex 0.9.1-4e1b7a9\n");
  }
  // Without even the program path the command name stands in.
  const std::vector<std::string_view> none;
  // An empty argv is accepted and then refused for the missing key, with quorvex named in the
  // usage line.
  EXPECT_TRUE(std::get<ParseExit>(parse_args(none, {})).text.ends_with(
      "\n\nUsage: quorvex --key <KEY> [TARGET]\n\nFor more information, try '--help'.\n"));
}

// ------------------------------------------------------------------ usage errors

constexpr std::string_view closing = "\n\nFor more information, try '--help'.\n";
// Most refusals end with this usage line; the cases below pick, error by error, either this one,
// group_usage, or a line listing the arguments given.
constexpr std::string_view general_usage = "\n\nUsage: quorvex [OPTIONS] --key <KEY> [TARGET]";
constexpr std::string_view group_usage =
    "\n\nUsage: quorvex <--server|--key <KEY>|--port <BASE_PORT>|--output_mode <OUTPUT_MODE>|"
    "--client_mode <CLIENT_MODE>|--sessions <NUM_SESSIONS>|--interval <INTERVAL>|TARGET>";

// The refusal is assembled as the message, then any tip or usage text, then the closing hint; rest
// carries its own leading line breaks.
std::string error(std::string_view message, std::string_view rest = {}) {
  return fmt::format("error: {}{}{}", message, rest, closing);
}

struct ErrorCase {
  std::initializer_list<std::string_view> words;
  std::string expected;
};

void expect_errors(std::span<const ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    const ParseOutcome outcome = parse(c.words);
    // Each case must refuse with status 2 on standard error and exactly the expected text.
    EXPECT_EQ(outcome, ParseOutcome(stderr_exit(c.expected))) << describe(outcome);
  }
}

TEST(UsageErrorTest, RefusedValues) {
  // The value is quoted as typed ('+005', '+070000') while the range reason prints the parsed
  // number (70000); '-k=' gives an empty key value rather than taking '=' as one.
  const ErrorCase cases[] = {
      {{"--key", "1", "--interval", "5"},
       error("invalid value '5' for '--interval <INTERVAL>': Interval must be larger than 5ms")},
      {{"-k1", "-i+005"}, error("invalid value '+005' for '--interval <INTERVAL>': Interval must be larger than 5ms")},
      {{"-k1", "--interval=-6"},
       error("invalid value '-6' for '--interval <INTERVAL>': Interval must be larger than 5ms")},
      {{"-k", "0x10"}, error("invalid value '0x10' for '--key <KEY>': invalid digit found in string")},
      {{"--key=18446744073709551616"},
       error("invalid value '18446744073709551616' for '--key <KEY>': number too large to fit in target type")},
      {{"--key="}, error("invalid value '' for '--key <KEY>': cannot parse integer from empty string")},
      {{"-k=", "-s"}, error("invalid value '' for '--key <KEY>': cannot parse integer from empty string")},
      {{"-k1", "-p", "65536"}, error("invalid value '65536' for '--port <BASE_PORT>': 65536 is not in 0..=65535")},
      {{"-k1", "--port=-1"}, error("invalid value '-1' for '--port <BASE_PORT>': -1 is not in 0..=65535")},
      {{"-k1", "-n", "+070000"},
       error("invalid value '+070000' for '--sessions <NUM_SESSIONS>': 70000 is not in 0..=65535")},
      // A refused value is reported although --key is missing, and before a later help request.
      {{"-i", "3"}, error("invalid value '3' for '--interval <INTERVAL>': Interval must be larger than 5ms")},
      {{"-i", "3", "--help"}, error("invalid value '3' for '--interval <INTERVAL>': Interval must be larger than 5ms")},
      {{"-k1", "-m", "JSON"},
       error("invalid value 'JSON' for '--output_mode <OUTPUT_MODE>'", "\n  [possible values: standard, verbose, json]")},
      {{"-k1", "-c", "Safe"},
       error("invalid value 'Safe' for '--client_mode <CLIENT_MODE>'",
             "\n  [possible values: parallel, safe, sequential]\n\n  tip: a similar value exists: 'safe'")},
      {{"-k1", "--output_mode=jsn"},
       error("invalid value 'jsn' for '--output_mode <OUTPUT_MODE>'",
             "\n  [possible values: standard, verbose, json]\n\n  tip: a similar value exists: 'json'")},
      {{"-k1", "-m", "x\xFFy"},
       error("invalid value 'x\xEF\xBF\xBDy' for '--output_mode <OUTPUT_MODE>'",
             "\n  [possible values: standard, verbose, json]")},
  };
  // A similar-value tip appears only when most_similar finds a name, so 'Safe' and 'jsn' get one
  // and 'JSON' does not; a bad byte in an enumeration value is shown as U+FFFD in an invalid-value
  // error, while in the places InvalidUtf8 covers it refuses the whole command line.
  expect_errors(cases);
}

TEST(UsageErrorTest, MissingValuesAndMissingKey) {
  // A known option or '--' right after an option that needs a value leaves that option without
  // one, and an empty '=' value counts as missing for an enumeration, whereas '--key=' above is an
  // empty invalid value.
  const ErrorCase cases[] = {
      {{"-k"}, error("a value is required for '--key <KEY>' but none was supplied")},
      {{"--port", "--key", "1"}, error("a value is required for '--port <BASE_PORT>' but none was supplied")},
      {{"--key", "-s"}, error("a value is required for '--key <KEY>' but none was supplied")},
      {{"--key", "--", "1"}, error("a value is required for '--key <KEY>' but none was supplied")},
      {{"-k1", "-m"},
       error("a value is required for '--output_mode <OUTPUT_MODE>' but none was supplied",
             "\n  [possible values: standard, verbose, json]")},
      {{"-k1", "--client_mode="},
       error("a value is required for '--client_mode <CLIENT_MODE>' but none was supplied",
             "\n  [possible values: parallel, safe, sequential]")},
      {{},
       error("the following required arguments were not provided:\n  --key <KEY>",
             "\n\nUsage: quorvex --key <KEY> [TARGET]")},
      // The usage line names what was given, in the order it was read.
      {{"-p", "5", "-s", "host"},
       error("the following required arguments were not provided:\n  --key <KEY>",
             "\n\nUsage: quorvex --key <KEY> --port <BASE_PORT> --server <TARGET>")},
  };
  expect_errors(cases);
}

TEST(UsageErrorTest, RepeatedAndUnexpectedArguments) {
  const std::string general = std::string(general_usage);
  const std::string grouped = std::string(group_usage);
  // Repeats are refused whatever the mix of spellings (--port then -p). An unknown long option
  // gets a similar-name tip when one is close enough and otherwise a tip to pass it after '--'.
  // '-1' after --port is reported as an unknown argument, not taken as the port, and a second
  // target is refused without any tip.
  const ErrorCase cases[] = {
      {{"-k1", "--port", "1", "-p", "2"},
       error("the argument '--port <BASE_PORT>' cannot be used multiple times", general)},
      {{"-s", "-k1", "--server"}, error("the argument '--server' cannot be used multiple times", general)},
      {{"--key=1", "--key=1"}, error("the argument '--key <KEY>' cannot be used multiple times", general)},
      {{"-k1", "--prot", "5"},
       error("unexpected argument '--prot' found", "\n\n  tip: a similar argument exists: '--port'" + grouped)},
      {{"--sesion"},
       error("unexpected argument '--sesion' found", "\n\n  tip: a similar argument exists: '--sessions'" + grouped)},
      {{"--num_sessions", "5"},
       error("unexpected argument '--num_sessions' found",
             "\n\n  tip: a similar argument exists: '--sessions'" + grouped)},
      {{"-k1", "--client-mode=safe"},
       error("unexpected argument '--client-mode' found",
             "\n\n  tip: a similar argument exists: '--client_mode'" + grouped)},
      {{"--base_port", "5"},
       error("unexpected argument '--base_port' found",
             "\n\n  tip: to pass '--base_port' as a value, use '-- --base_port'" + general)},
      {{"--hlep"},
       error("unexpected argument '--hlep' found",
             "\n\n  tip: a similar argument exists: '--help'\n\nUsage: quorvex --key <KEY> --help [TARGET]")},
      // A value waiting for the next option is read before the unknown option is reported.
      {{"--key", "1", "--bogus"},
       error("unexpected argument '--bogus' found", "\n\n  tip: to pass '--bogus' as a value, use '-- --bogus'" + grouped)},
      {{"--bogus"}, error("unexpected argument '--bogus' found", "\n\n  tip: to pass '--bogus' as a value, use '-- --bogus'" + general)},
      {{"-k1", "-x"}, error("unexpected argument '-x' found", "\n\n  tip: to pass '-x' as a value, use '-- -x'" + general)},
      {{"-k1", "--port", "-1"},
       error("unexpected argument '-1' found", "\n\n  tip: to pass '-1' as a value, use '-- -1'" + general)},
      {{"-s\xFFz"},
       error("unexpected argument '-\xEF\xBF\xBDz' found",
             "\n\n  tip: to pass '-\xEF\xBF\xBDz' as a value, use '-- -\xEF\xBF\xBDz'" + general)},
      {{"-k1", "a", "b"}, error("unexpected argument 'b' found", general)},
      {{"-k1", "a", "--", "-b"}, error("unexpected argument '-b' found", general)},
      {{"--server=x"},
       error("unexpected value 'x' for '--server' found; no more were expected",
             "\n\nUsage: quorvex --key <KEY> --server [TARGET]")},
      {{"--key", "1", "--server=x"},
       error("unexpected value 'x' for '--server' found; no more were expected",
             "\n\nUsage: quorvex --key <KEY> --server [TARGET]")},
      {{"--key=1", "--server="}, error("unexpected value '' for '--server' found; no more were expected", grouped)},
  };
  expect_errors(cases);
}

TEST(UsageErrorTest, InvalidUtf8) {
  // One text for every case, naming no argument, whether the malformed bytes sit in the target, a
  // key value, a short option's attached value or a long option's '=' value.
  const std::string refusal = error("invalid UTF-8 was detected in one or more arguments", general_usage);
  for (const auto words : {std::initializer_list<std::string_view>{"-k1", "ho\xC3st"},
                           std::initializer_list<std::string_view>{"--key", "\xFF"},
                           std::initializer_list<std::string_view>{"-k1", "-p\x80"},
                           std::initializer_list<std::string_view>{"-k1", "--interval=6\xF0\x9F"}}) {
    // Each word list stays alive for its whole iteration, since the loop variable holds the
    // initializer_list itself.
    const ParseOutcome outcome = parse(words);
    EXPECT_EQ(outcome, ParseOutcome(stderr_exit(refusal))) << describe(outcome);
  }
}

// ------------------------------------------------------------------ colours

TEST(ColorTest, DecisionFollowsTheEnvironmentThenTheTerminal) {
  struct Case {
    ColorEnv env;
    bool terminal;
    bool color;
  };
  // The cases pin down this order: a non-empty NO_COLOR turns colour off even when forced, while
  // an empty one is ignored; CLICOLOR_FORCE set, even empty, turns it on off a terminal and
  // outranks CLICOLOR=0, but '0' does not force; on a terminal, a TERM other than 'dumb' or a set
  // CLICOLOR or CI turns it on, while CLICOLOR=0 keeps it off despite TERM; off a terminal nothing
  // else does.
  const Case cases[] = {
      {{}, false, false},
      {{.term = "xterm"}, true, true},
      {{.term = "xterm"}, false, false},
      {{.term = "dumb"}, true, false},
      {{}, true, false},
      {{.clicolor = "1"}, true, true},
      {{.clicolor = ""}, true, true},
      {{.ci = ""}, true, true},
      {{.clicolor = "0", .term = "xterm"}, true, false},
      {{.clicolor_force = "1"}, false, true},
      {{.clicolor_force = ""}, false, true},
      {{.clicolor_force = "0", .term = "xterm"}, false, false},
      {{.clicolor_force = "1", .clicolor = "0"}, false, true},
      {{.no_color = "1", .clicolor_force = "1", .term = "xterm"}, true, false},
      {{.no_color = "", .term = "xterm"}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(color_enabled(c.env, c.terminal), c.color)
        << "NO_COLOR=" << c.env.no_color.value_or("<unset>") << " CLICOLOR_FORCE="
        << c.env.clicolor_force.value_or("<unset>") << " CLICOLOR=" << c.env.clicolor.value_or("<unset>")
        << " TERM=" << c.env.term.value_or("<unset>") << " terminal=" << c.terminal;
  }
}

TEST(ColorTest, EachStreamIsStyledOnItsOwn) {
  // stdout_color styles only the help, and stderr_color only the error texts, so help with only
  // stderr colour is the plain short help.
  const std::string help = std::get<ParseExit>(parse({"-h"}, {.stdout_color = true})).text;
  EXPECT_TRUE(help.starts_with("Session generator\n\n\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mquorvex\x1b[0m [OPTIONS] "
                               "\x1b[1m--key\x1b[0m <KEY> [TARGET]\n\n\x1b[1m\x1b[4mArguments:\x1b[0m\n"
                               "  [TARGET]  Target / ListenAddress\n\n\x1b[1m\x1b[4mOptions:\x1b[0m\n"
                               "  \x1b[1m-s\x1b[0m, \x1b[1m--server\x1b[0m                     Server mode\n"
                               "  \x1b[1m-k\x1b[0m, \x1b[1m--key\x1b[0m <KEY>                  Key\n"))
      << help;
  EXPECT_EQ(std::get<ParseExit>(parse({"-h"}, {.stderr_color = true})).text, short_help);

  // The offending value, the possible values, the tip and the closing '--help' each get their own
  // escape sequences.
  EXPECT_EQ(std::get<ParseExit>(parse({"-k1", "-c", "Safe"}, {.stderr_color = true})).text,
            "\x1b[1m\x1b[31merror:\x1b[0m invalid value '\x1b[33mSafe\x1b[0m' for "
            "'\x1b[1m--client_mode <CLIENT_MODE>\x1b[0m'\n"
            "  [possible values: \x1b[32mparallel\x1b[0m, \x1b[32msafe\x1b[0m, \x1b[32msequential\x1b[0m]\n\n"
            "  \x1b[32mtip:\x1b[0m a similar value exists: '\x1b[32msafe\x1b[0m'\n\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
  EXPECT_EQ(std::get<ParseExit>(parse({"-x"}, {.stderr_color = true})).text,
            "\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33m-x\x1b[0m' found\n\n"
            "  \x1b[32mtip:\x1b[0m to pass '\x1b[33m-x\x1b[0m' as a value, use '\x1b[32m-- -x\x1b[0m'\n\n"
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mquorvex\x1b[0m [OPTIONS] \x1b[1m--key\x1b[0m <KEY> [TARGET]\n\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
  // The missing --key is styled like the possible values and tips, and the usage line's --key like
  // the other option names.
  EXPECT_EQ(std::get<ParseExit>(parse({}, {.stderr_color = true})).text,
            "\x1b[1m\x1b[31merror:\x1b[0m the following required arguments were not provided:\n"
            "  \x1b[32m--key <KEY>\x1b[0m\n\n"
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mquorvex\x1b[0m \x1b[1m--key\x1b[0m <KEY> [TARGET]\n\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
}

// ------------------------------------------------------------------ similarity

TEST(SimilarityTest, JaroMatchesTheReferenceValues) {
  struct Case {
    std::string_view a;
    std::string_view b;
    double expected;
  };
  // Equal strings score 1.0, even both empty, and a score is 0.0 when one string is empty or
  // nothing matches. 'martha'/'marhta' has 6 matches and one transposition: (6/6 + 6/6 + 5/6) / 3
  // = 0.9444. Case counts: 'Safe'/'safe' match 3 of 4 characters, (3/4 + 3/4 + 3/3) / 3 = 0.8333.
  const Case cases[] = {
      {"", "", 1.0},
      {"", "json", 0.0},
      {"a", "a", 1.0},
      {"a", "b", 0.0},
      {"martha", "marhta", 0.9444444444444445},
      {"dixon", "dicksonx", 0.7666666666666666},
      {"jones", "johnson", 0.7904761904761904},
      {"Safe", "safe", 0.8333333333333334},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(text::jaro(c.a, c.b), c.expected, 1e-12) << c.a << " / " << c.b;

  const std::string_view names[] = {"standard", "verbose", "json"};
  // 'jsno' against 'json' has 4 matches and one transposition, (1 + 1 + 3/4) / 3 = 0.9167; 'JSON'
  // shares no letter with any lower-case name, so each of its scores is 0.0.
  EXPECT_EQ(text::most_similar("jsno", names), "json");
  EXPECT_EQ(text::most_similar("JSON", names), std::nullopt);
  const std::string_view equal[] = {"abc", "abc"};
  // With equal scores the later name is returned: the data() pointer shows it is the second entry
  // and not just an equal string.
  EXPECT_EQ(text::most_similar("abd", equal)->data(), equal[1].data());
}

}  // namespace
}  // namespace quorvex::cli
