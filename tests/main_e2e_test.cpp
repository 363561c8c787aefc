// The program's start-up as a user meets it: exit statuses and what each
// stream carries, the descriptors and threads the runtime needs, with the
// built binary run as a child process.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.hpp"
#include "support/quorvex_run.hpp"
#include "support/udp_peer.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

constexpr auto run_limit = 10s;
const std::string timestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

RunResult run(std::vector<std::string> args, EnvChanges env = {}) {
  // A known log set-up first; the test's own settings come after and win.
  ProcessOptions options{.args = std::move(args), .env = QuorvexEnv{.rust_log = std::nullopt}.changes()};
  options.env.emplace_back("TOKIO_WORKER_THREADS", std::nullopt);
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
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(thread 'main' \(\d+\) panicked at src/main\.cpp:\d+:\d+:\n)")))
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

// ---------------------------------------------------------------- descriptors and threads

const std::string loopback = "127.0.0.1";
// Above the kernel's ephemeral ports, apart from the other tests' ranges.
constexpr std::uint16_t scan_first = 64000;
constexpr std::uint16_t scan_last = 64999;
constexpr std::uint64_t test_key = 11;

// The sanitizer build's type checks find out whether memory is readable by
// writing it into a pipe: in a process out of descriptors they report errors
// that are not there and end it. Runs at the open-file limit are for the
// plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizers_need_descriptors = true;
#else
constexpr bool sanitizers_need_descriptors = false;
#endif

bool prlimit_available() {
  try {
    return run_process("prlimit", {.args = {"--version"}}, run_limit).status == ExitStatus::exit(0);
  } catch (const std::runtime_error&) {
    return false;
  }
}

// quorvex run by `prlimit` with an open-file limit of `limit` (soft and hard).
// Descriptors this test process inherited (from ctest or a shell) are set to
// close on exec first: the child would hold them under its limit.
ProcessOptions limited(unsigned limit, unsigned workers, const std::vector<std::string>& args) {
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  const std::string nofile = std::to_string(limit);
  ProcessOptions options{{"--nofile=" + nofile + ":" + nofile, "--", QUORVEX_BINARY}};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = QuorvexEnv{.rust_log = "error", .worker_threads = workers}.changes();
  return options;
}

QuorvexArgs server_args(std::uint16_t base_port, unsigned sessions) {
  return {.server = true,
          .key = test_key,
          .port = base_port,
          .sessions = sessions,
          .interval_ms = 1000,
          .output_mode = std::nullopt};
}

// True once every port of the server's range is bound; false when the server
// ends (or takes too long) first.
bool wait_until_bound(Process& server, std::uint16_t base_port, unsigned sessions) {
  const auto give_up = std::chrono::steady_clock::now() + run_limit;
  for (unsigned i = 0; i < sessions;) {
    if (!udp_port_free(loopback, static_cast<std::uint16_t>(base_port + i))) {
      ++i;
      continue;
    }
    if (!server.running() || std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Every worker's event loop is made with the runtime: a process without the
// descriptors for them ends before its command line is read, whatever that
// asks for. With one worker and 7 descriptors only the signal pipe is missing.
TEST(StartupTest, RuntimeWithoutDescriptorsFailsBeforeTheCommandLine) {
  if (sanitizers_need_descriptors) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  if (!prlimit_available()) GTEST_SKIP() << "no prlimit";
  const struct {
    unsigned limit;
    unsigned workers;
    std::vector<std::string> args;
  } cases[] = {
      {4, 2, {"--version"}},
      {7, 1, {"--version"}},
      {7, 1, server_args(scan_first, 1).command_line()},
  };
  const std::regex diagnostic(
      R"(\nthread 'main' \(\d+\) panicked at src/main\.cpp:\d+:\d+:\n)"
      R"(Failed building the Runtime: Os \{ code: 24, kind: Uncategorized, message: "Too many open files" \}\n)"
      R"(note: this program records no backtraces\n)");
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.limit) + " descriptors, " + c.args.front();
    const RunResult result = run_process("prlimit", limited(c.limit, c.workers, c.args), run_limit);
    EXPECT_EQ(result.status, ExitStatus::exit(101)) << label;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_TRUE(std::regex_match(result.err, diagnostic)) << label << "\n" << result.err;
  }
}

// N sessions with W workers need an open-file hard limit of N + 3W + 5 (as
// the README says): at that limit the server binds every port and answers;
// one below, its last socket cannot be made and it ends with status 1.
TEST(StartupTest, SessionsAndWorkersFitTheOpenFileLimit) {
  if (sanitizers_need_descriptors) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  if (!prlimit_available()) GTEST_SKIP() << "no prlimit";
  constexpr unsigned sessions = 50;
  const auto base_port = find_free_udp_ports(loopback, sessions, scan_first, scan_last);
  ASSERT_TRUE(base_port.has_value());
  const auto last_port = static_cast<std::uint16_t>(*base_port + sessions - 1);
  const auto request = tracer::Tracer{.seq = 1, .key = test_key, .payload = 2}.to_bytes();
  for (const unsigned workers : {1u, 12u}) {
    const unsigned limit = sessions + 3 * workers + 5;
    const std::string label = std::to_string(workers) + " workers, limit " + std::to_string(limit);
    {
      Process server("prlimit", limited(limit, workers, server_args(*base_port, sessions).command_line()));
      ASSERT_TRUE(wait_until_bound(server, *base_port, sessions)) << label << server.output(Stream::Stderr);
      EXPECT_TRUE(UdpPeer().request(request, loopback, last_port, 24, 2s).has_value()) << label;
      EXPECT_TRUE(server.running()) << label << server.output(Stream::Stderr);
    }  // killed here, its ports free again
    const RunResult short_one =
        run_process("prlimit", limited(limit - 1, workers, server_args(*base_port, sessions).command_line()), run_limit);
    EXPECT_EQ(short_one.status, ExitStatus::exit(1)) << label << " - 1";
    EXPECT_NE(short_one.err.find("Too many open files (os error 24)"), std::string::npos) << short_one.err;
  }
}

TEST(StartupTest, WorkerThreadsCarryTheWorkerName) {
  constexpr unsigned workers = 3;
  const auto port = find_free_udp_ports(loopback, 1, scan_first, scan_last);
  ASSERT_TRUE(port.has_value());
  Process server = start_quorvex(server_args(*port, 1), {.worker_threads = workers});
  ASSERT_TRUE(server.wait_for_line(Stream::Stderr, "Starting server", run_limit)) << server.output(Stream::Stderr);

  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, names.emplace_back());
  }
  // Linux keeps the first 15 bytes of "tokio-runtime-worker".
  EXPECT_EQ(std::count(names.begin(), names.end(), "tokio-runtime-w"), workers) << testing::PrintToString(names);
}

}  // namespace
}  // namespace quorvex::test
