// The program's start-up as a user meets it: exit statuses and what each
// stream carries, with the built binary run as a child process.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

constexpr auto run_limit = 10s;
const std::string timestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

RunResult run(std::vector<std::string> args,
              std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  ProcessOptions options{std::move(args)};
  // A known log set-up first; the test's own settings come after and win.
  options.env = {{"RUST_LOG", std::nullopt}, {"NO_COLOR", "1"}, {"TOKIO_WORKER_THREADS", std::nullopt}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  return run_process(QUORVEX_BINARY, std::move(options), run_limit);
}

void expect_lines(const std::string& text, const std::vector<std::string>& patterns) {
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), patterns.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << "line " << i << ": " << lines[i];
}

TEST(StartupTest, ClientWithoutTargetEndsWithStatus2) {
  const RunResult result = run({"--key", "1"});
  EXPECT_EQ(result.status, ExitStatus::exit(2));
  EXPECT_EQ(result.out, "");
  expect_lines(result.err, {
                               timestamp + R"(  INFO quorvex: https://quorvex\.dev - Quorvex)",
                               timestamp + R"(  INFO quorvex: Version="0\.9\.1-4e1b7a9")",
                               timestamp + R"( ERROR quorvex: Target must be specified for client mode\.)",
                           });
}

TEST(StartupTest, FilterOffHidesEveryLineButKeepsTheStatus) {
  const RunResult result = run({"--key", "1"}, {{"RUST_LOG", "off"}});
  EXPECT_EQ(result.status, ExitStatus::exit(2));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(StartupTest, ServerWithNoSessionsClosesAndPrintsDone) {
  const RunResult result = run({"--server", "--key", "1", "--sessions", "0"});
  EXPECT_EQ(result.status, ExitStatus::exit(0));
  EXPECT_EQ(result.out, "Done\n");
  const auto lines = split_lines(result.err);
  ASSERT_FALSE(lines.empty()) << result.err;
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(timestamp + "  INFO quorvex: A main task closed")))
      << result.err;
}

TEST(StartupTest, DebugFilterShowsParsedArgumentsFirst) {
  const RunResult result = run({"--server", "--key", "7", "--sessions", "0", "-i", "0006"}, {{"RUST_LOG", "debug"}});
  EXPECT_EQ(result.status, ExitStatus::exit(0));
  const auto lines = split_lines(result.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(
      lines.front(),
      std::regex(timestamp + R"( DEBUG quorvex: Args: Args \{ server: true, key: 7, base_port: 6000, )"
                             R"(output_mode: Standard, client_mode: Safe, num_sessions: 0, interval: 6, target: None \})")))
      << lines.front();
}

TEST(StartupTest, JsonModeWritesJsonLogLines) {
  const RunResult result = run({"--server", "--key", "1", "--sessions", "0", "-m", "json"});
  EXPECT_EQ(result.status, ExitStatus::exit(0));
  EXPECT_EQ(result.out, "Done\n");
  const auto lines = split_lines(result.err);
  ASSERT_GE(lines.size(), 2u) << result.err;
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\{"timestamp":")" + timestamp +
                                                    R"(","level":"INFO","Version":"0\.9\.1-4e1b7a9","target":"quorvex"\})")))
      << lines[1];
}

TEST(StartupTest, BadWorkerThreadsStopsTheStartBeforeTheCommandLine) {
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"0", R"("TOKIO_WORKER_THREADS" cannot be set to 0)"},
      {"four", R"("TOKIO_WORKER_THREADS" must be usize, error: invalid digit found in string, value: four)"},
      {"", R"("TOKIO_WORKER_THREADS" must be usize, error: cannot parse integer from empty string, value: )"},
      {"-1", R"("TOKIO_WORKER_THREADS" must be usize, error: invalid digit found in string, value: -1)"},
  };
  for (const auto& c : cases) {
    const RunResult result = run({"--help"}, {{"TOKIO_WORKER_THREADS", c.value}});
    EXPECT_EQ(result.status, ExitStatus::exit(101)) << c.value;
    EXPECT_EQ(result.out, "") << c.value;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(thread 'main' \(\d+\) panicked at src/runtime\.cpp:\d+:\d+:\n)")))
        << result.err;
    EXPECT_NE(result.err.find(c.message + "\n"), std::string::npos) << result.err;
  }
}

TEST(StartupTest, WorkerThreadsAcceptsPositiveNumbers) {
  for (const std::string value : {"1", "+3", "64"}) {
    const RunResult result = run({"--server", "--key", "1", "--sessions", "0"}, {{"TOKIO_WORKER_THREADS", value}});
    EXPECT_EQ(result.status, ExitStatus::exit(0)) << value << result.err;
    EXPECT_EQ(result.out, "Done\n") << value;
  }
}

}  // namespace
}  // namespace quorvex::test
