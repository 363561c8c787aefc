// The parse step over any command line: the input's bytes, split at NUL bytes,
// are the words of argv (argv[0] first), invalid UTF-8 included. Every outcome
// is either `Args` or an exit with its text; never a crash. Checked for each:
//   - an exit is help/version (status 0, standard output) or a usage error
//     (status 2, standard error, "error: " ... closing hint);
//   - every text is valid UTF-8 (malformed input is shown lossily);
//   - the coloured texts are the plain texts plus SGR sequences, and colours
//     change nothing else (checked for input without ESC bytes: the texts
//     quote words as given);
//   - accepted `Args` hold valid values and come back unchanged when written
//     out again as a canonical command line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "fuzz_support.hpp"

namespace {

namespace cli = quorvex::cli;

constexpr std::string_view closing_hint = "\n\nFor more information, try '--help'.\n";
constexpr std::string_view version_text = "quorvex 0.9.1-4e1b7a9\n";

std::vector<std::string_view> split_words(std::string_view input) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = input.find('\0', start);
    words.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return words;
}

void check_exit(const cli::ParseExit& exit, const std::string& note) {
  FUZZ_CHECK(fuzz::valid_utf8(exit.text), "text is valid UTF-8" + note);
  if (exit.status == 0) {
    FUZZ_CHECK(exit.stream == cli::Stream::Stdout, "help and version go to standard output" + note);
    FUZZ_CHECK(exit.text == version_text || exit.text.find("Usage: ") != std::string::npos,
               "status 0 is the version line or a help text" + note);
    FUZZ_CHECK(exit.text.ends_with('\n'), "help ends with a line end" + note);
  } else {
    FUZZ_CHECK(exit.status == 2, "usage errors end with status 2" + note);
    FUZZ_CHECK(exit.stream == cli::Stream::Stderr, "usage errors go to standard error" + note);
    FUZZ_CHECK(exit.text.starts_with("error: "), "an error text begins with error:" + note);
    FUZZ_CHECK(exit.text.ends_with(closing_hint), "an error text ends with the closing hint" + note);
  }
}

void check_args(const cli::Args& args, std::string_view program, const std::string& note) {
  FUZZ_CHECK(args.interval > 5, "an accepted interval is above 5 ms" + note);
  if (args.target) FUZZ_CHECK(fuzz::valid_utf8(*args.target), "an accepted target is valid UTF-8" + note);
  FUZZ_CHECK(fuzz::valid_utf8(args.debug()), "the debug form is valid UTF-8" + note);

  // The same values written as a canonical command line parse to the same Args.
  std::vector<std::string> words = {std::string(program),
                                    "--key",
                                    std::to_string(args.key),
                                    "--port",
                                    std::to_string(args.base_port),
                                    "--output_mode",
                                    std::string(cli::display_name(args.output_mode)),
                                    "--client_mode",
                                    std::string(cli::display_name(args.client_mode)),
                                    "--sessions",
                                    std::to_string(args.num_sessions),
                                    "--interval",
                                    std::to_string(args.interval)};
  if (args.server) words.push_back("--server");
  if (args.target) {
    words.push_back("--");
    words.push_back(*args.target);
  }
  const std::vector<std::string_view> views(words.begin(), words.end());
  const cli::ParseOutcome again = cli::parse_args(views, {});
  const auto* reparsed = std::get_if<cli::Args>(&again);
  FUZZ_CHECK(reparsed != nullptr, "the canonical command line is accepted" + note);
  FUZZ_CHECK(*reparsed == args, "the canonical command line gives the same Args" + note);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> argv = split_words(input);
  const std::string note = "\n  argv: " + fuzz::shown(input);

  const cli::ParseOutcome plain = cli::parse_args(argv, {false, false});
  const cli::ParseOutcome coloured = cli::parse_args(argv, {true, true});
  FUZZ_CHECK(plain.index() == coloured.index(), "colours do not change the outcome" + note);

  if (const auto* args = std::get_if<cli::Args>(&plain)) {
    FUZZ_CHECK(*args == std::get<cli::Args>(coloured), "colours do not change Args" + note);
    check_args(*args, argv.front(), note);
    return 0;
  }
  const auto& exit = std::get<cli::ParseExit>(plain);
  const auto& coloured_exit = std::get<cli::ParseExit>(coloured);
  check_exit(exit, note);
  FUZZ_CHECK(fuzz::valid_utf8(coloured_exit.text), "coloured text is valid UTF-8" + note);
  FUZZ_CHECK(coloured_exit.status == exit.status && coloured_exit.stream == exit.stream,
             "colours do not change status or stream" + note);
  // The texts quote the words as given; a word with an ESC of its own could
  // pass for styling, so the comparison needs input without one.
  if (input.find('\x1b') != std::string_view::npos) return 0;
  FUZZ_CHECK(exit.text.find('\x1b') == std::string::npos, "no escape sequences without colours" + note);
  FUZZ_CHECK(fuzz::without_sgr(coloured_exit.text) == exit.text,
             "the coloured text is the plain text with SGR sequences" + note + "\n  plain: " +
                 fuzz::shown(exit.text) + "\n  coloured: " + fuzz::shown(coloured_exit.text));
  return 0;
}
