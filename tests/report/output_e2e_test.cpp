// Standard output as a user meets it, through the built server on loopback:
// a reader that stops reading delays only the reports, never the answers;
// Ctrl-C ends the run with status 0 whatever becomes of standard output.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/quorvex_run.hpp"
#include "support/timed_reports.hpp"
#include "support/udp_peer.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string loopback = "127.0.0.1";
// Server ports of these tests: above the ephemeral range, where no client
// socket lands, and apart from the other tests' ports.
constexpr std::uint16_t scan_first = 64000;
constexpr std::uint16_t scan_last = 64499;
// The smallest pipe Linux makes: a few report lines fill it.
constexpr int small_pipe = 4096;

// Two workers each: the aggregator then shares its worker with most of the
// server's bouncers, as it does with any worker count.
constexpr unsigned workers = 2;

// Waits until every port of the server's range is bound.
bool bound(std::uint16_t base, unsigned sessions) {
  const auto give_up = Clock::now() + 5s;
  for (unsigned i = 0; i < sessions; ++i) {
    while (udp_port_free(loopback, static_cast<std::uint16_t>(base + i))) {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  return true;
}

// Waits up to `limit` for the child to end without reading its output, so a
// child that could only end once its reader reads again does not end here.
bool ends_without_reading(Process& process, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (process.running()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(StalledStandardOutput, DelaysOnlyTheReportsAndCtrlCStillEndsTheRun) {
  constexpr unsigned sessions = 8;
  constexpr auto measured = 2s;
  constexpr auto stalled = 4s;
  const auto base = find_free_udp_ports(loopback, sessions, scan_first, scan_last);
  ASSERT_TRUE(base) << "no free ports";
  // A report every 6 ms into a pipe of one page: a reader that stops fills it
  // within half a second.
  ProcessOptions server_options = quorvex_options(
      {.server = true, .key = 5, .port = *base, .sessions = sessions, .interval_ms = 6}, {.worker_threads = workers});
  server_options.stdout_pipe_size = small_pipe;
  Process server(QUORVEX_BINARY, std::move(server_options));
  ASSERT_TRUE(bound(*base, sessions)) << server.output(Stream::Stderr);
  Process client = start_quorvex({.key = 5, .port = *base, .sessions = sessions, .client_mode = "parallel"},
                                 {.worker_threads = workers});

  // The client's reports over a span, the server's standard output read
  // between them or not at all.
  TimedReports answers;
  const auto read_client_until = [&](Clock::time_point end, bool read_server) {
    return answers.read_until(
        client,
        [&](const TimedReports&) {
          if (read_server) server.poll_output();
          return Clock::now() >= end;
        },
        std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()) + 2s);
  };
  const auto answered = [&](const TimedReports& reports) {
    server.poll_output();
    return reports.total("pkts_rcvd") > 0;
  };
  ASSERT_TRUE(answers.read_until(client, answered, 5s)) << client.output(Stream::Stderr);

  const auto unstalled_from = std::chrono::system_clock::now();
  ASSERT_TRUE(read_client_until(Clock::now() + measured, true));
  const auto stalled_from = std::chrono::system_clock::now();
  ASSERT_TRUE(read_client_until(Clock::now() + stalled, false));
  const auto stalled_to = std::chrono::system_clock::now();

  // The answers go on at about the same rate while nobody reads the server's
  // reports, and none is lost.
  const double unstalled_rate =
      static_cast<double>(answers.sum("pkts_rcvd", unstalled_from, stalled_from)) / measured.count();
  const double stalled_rate =
      static_cast<double>(answers.sum("pkts_rcvd", stalled_from, stalled_to)) / stalled.count();
  EXPECT_GT(unstalled_rate, 0) << answers.describe();
  EXPECT_GE(stalled_rate, unstalled_rate / 2) << answers.describe();
  EXPECT_EQ(answers.sum("pkts_lost", stalled_from, stalled_to), 0u) << answers.describe();

  // Read again, the server's reports resume: the queued ones, then new ones.
  TimedReports reports;
  EXPECT_TRUE(reports.read_until(
      server, [&](const TimedReports& r) { return !r.all().empty() && r.all().back().at > stalled_to; }, 5s))
      << server.output(Stream::Stderr);
  EXPECT_THAT(reports.other_lines(), ::testing::IsEmpty());

  // Stalled again, the server still ends at once on Ctrl-C, with status 0.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server.send_signal(SIGINT));
  EXPECT_TRUE(ends_without_reading(server, 2s));
  EXPECT_EQ(server.wait(5s), ExitStatus::exit(0)) << server.output(Stream::Stderr);
  EXPECT_THAT(server.output(Stream::Stderr), HasSubstr(R"("message":"CTRL+C, exiting","target":"quorvex::aggregator")"));
}

TEST(ClosedStandardOutput, CtrlCBeforeTheFirstReportStillEndsTheRunWithStatus0) {
  const auto base = find_free_udp_ports(loopback, 1, scan_first, scan_last);
  ASSERT_TRUE(base) << "no free ports";
  // The aggregator's DEBUG lines tell when it has taken the bouncer's block,
  // so that Ctrl-C has a summary to write; the first report is far away.
  Process server =
      start_quorvex({.server = true, .key = 5, .port = *base, .interval_ms = 60000, .output_mode = std::nullopt},
                    {.rust_log = "info,quorvex::aggregator=debug", .worker_threads = workers});
  ASSERT_TRUE(server.wait_for_line(Stream::Stderr, "Bouncer counters received", 5s)) << server.output(Stream::Stderr);
  server.close_output(Stream::Stdout);

  ASSERT_TRUE(server.send_signal(SIGINT));
  EXPECT_EQ(server.wait(2s), ExitStatus::exit(0)) << server.output(Stream::Stderr);
  EXPECT_THAT(server.output(Stream::Stderr), HasSubstr(" INFO quorvex::aggregator: CTRL+C, exiting\n"));
  EXPECT_THAT(server.output(Stream::Stderr), Not(HasSubstr("panicked")));
}

}  // namespace
}  // namespace quorvex::test
