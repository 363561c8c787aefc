// The command line as a user meets it: the built binary run as a child for
// help, version and refused command lines, which all end the process before
// anything else happens, with their stream and exit status.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

// This bound is handed to run_process for every child these tests start.
constexpr auto run_limit = 10s;

// Pipes are not terminals, so without CLICOLOR_FORCE the texts are plain.
RunResult run_program(const std::string& program, std::vector<std::string> args, EnvChanges env = {}) {
  ProcessOptions options{std::move(args)};
  // Clearing the colour and terminal variables with std::nullopt keeps the expected plain texts
  // independent of the environment the suite itself runs in.
  options.env = {{"NO_COLOR", std::nullopt},   {"CLICOLOR_FORCE", std::nullopt}, {"CLICOLOR", std::nullopt},
                 {"TERM", std::nullopt},       {"CI", std::nullopt},             {"RUST_LOG", std::nullopt},
                 {"TOKIO_WORKER_THREADS", std::nullopt}};
  // A test's own changes go after the clearing entries; ColoursFollowTheEnvironment needs its
  // values for these same names to take effect.
  options.env.insert(options.env.end(), env.begin(), env.end());
  return run_process(program, std::move(options), run_limit);
}

RunResult run(std::vector<std::string> args, EnvChanges env = {}) {
  return run_program(QUORVEX_BINARY, std::move(args), std::move(env));
}

// With nothing given, the usage line of the refusal shows only the required --key and the target,
// without [OPTIONS].
constexpr std::string_view missing_key =
    "error: the following required arguments were not provided:\n"
    "  --key <KEY>\n"
    "\n"
    "Usage: quorvex --key <KEY> [TARGET]\n"
    "\n"
    "For more information, try '--help'.\n";

TEST(CliEndToEndTest, HelpAndVersionGoToStandardOutputWithStatus0) {
  // The short and long help differ in their first line and in layout: the short one keeps each
  // description on the option's line, the long one indents it on the next line.
  const RunResult short_help = run({"-h"});
  EXPECT_EQ(short_help.status, ExitStatus::exit(0));
  EXPECT_EQ(short_help.err, "");
  EXPECT_TRUE(short_help.out.starts_with("Session generator\n\nUsage: quorvex [OPTIONS] --key <KEY> [TARGET]\n\n"))
      << short_help.out;
  EXPECT_TRUE(short_help.out.ends_with("\n  -V, --version                    Print version\n")) << short_help.out;

  const RunResult long_help = run({"--help"});
  EXPECT_EQ(long_help.status, ExitStatus::exit(0));
  EXPECT_EQ(long_help.err, "");
  EXPECT_TRUE(long_help.out.starts_with("Session generator for firewall testing\n\n")) << long_help.out;
  EXPECT_TRUE(long_help.out.ends_with("\n  -V, --version\n          Print version\n")) << long_help.out;

  for (const char* flag : {"-V", "--version"}) {
    const RunResult version = run({flag});
    EXPECT_EQ(version.status, ExitStatus::exit(0)) << flag;
    EXPECT_EQ(version.out, "quorvex 0.9.1-4e1b7a9\n") << flag;
    EXPECT_EQ(version.err, "") << flag;
  }
}

TEST(CliEndToEndTest, RefusedCommandLinesGoToStandardErrorWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Four kinds of refusal: the missing key, a value the interval parser rejects, a flag given
  // twice, and a 0xFF byte in the target, a byte that never occurs in UTF-8.
  const std::vector<Case> cases = {
      {{}, std::string(missing_key)},
      {{"--key", "1", "--interval", "5"},
       "error: invalid value '5' for '--interval <INTERVAL>': Interval must be larger than 5ms\n\n"
       "For more information, try '--help'.\n"},
      {{"--key", "1", "--server", "-s"},
       "error: the argument '--server' cannot be used multiple times\n\n"
       "Usage: quorvex [OPTIONS] --key <KEY> [TARGET]\n\nFor more information, try '--help'.\n"},
      {{"--key", "1", "host\xFF"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: quorvex [OPTIONS] --key <KEY> [TARGET]\n\nFor more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, ExitStatus::exit(2)) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(CliEndToEndTest, ColoursFollowTheEnvironment) {
  // Colour is forced although standard error is a pipe here.
  const RunResult forced = run({}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_EQ(forced.status, ExitStatus::exit(2));
  EXPECT_TRUE(forced.err.starts_with("\x1b[1m\x1b[31merror:\x1b[0m the following required arguments")) << forced.err;

  // Forcing colour leaves the version line unstyled.
  const RunResult forced_help = run({"-V"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_EQ(forced_help.out, "quorvex 0.9.1-4e1b7a9\n");

  // NO_COLOR outranks CLICOLOR_FORCE, so the refusal comes out as the plain text, byte for byte.
  const RunResult no_color = run({}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(no_color.err, missing_key);
}

TEST(CliEndToEndTest, RenamedExecutableChangesTheUsageLineOnly) {
  char dir_template[] = "/tmp/quorvex-cli-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so dir_template then holds the path of the directory it
  // created.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const std::filesystem::path renamed = dir / "qvx-renamed";
  // Running through the symlink changes the name the program is invoked by, while the binary that
  // runs stays the same.
  std::filesystem::create_symlink(QUORVEX_BINARY, renamed);

  const RunResult refused = run_program(renamed.string(), {});
  const RunResult version = run_program(renamed.string(), {"--version"});
  // Both results are taken first, so the directory is removed before any check runs.
  std::filesystem::remove_all(dir);

  EXPECT_EQ(refused.status, ExitStatus::exit(2));
  // Only the usage line takes the invoked name; the version line below still reads quorvex.
  EXPECT_NE(refused.err.find("\nUsage: qvx-renamed --key <KEY> [TARGET]\n"), std::string::npos) << refused.err;
  EXPECT_EQ(version.out, "quorvex 0.9.1-4e1b7a9\n");
}

TEST(CliEndToEndTest, HelpOnAClosedStandardOutputStillEndsWithStatus0) {
  // The shell closes the child's standard output before starting it.
  const RunResult result = run_program("/bin/sh", {"-c", "exec \"$0\" --help >&-", QUORVEX_BINARY});
  EXPECT_EQ(result.status, ExitStatus::exit(0));
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace quorvex::test
