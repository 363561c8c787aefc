// Standard output as a user meets it, through the built server on loopback:
// a reader that stops reading delays only the reports, never the answers;
// Ctrl-C ends the run with status 0 whatever becomes of standard output.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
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

// ---------------------------------------------------------------- a terminal

// A terminal shows itself writable while any room is left, so the write of a
// line blocks once its reader stops (an SSH session that hangs) or is paused
// (Ctrl-S). Both of the server's streams go to one; datagrams of the wrong
// size make an ERROR line each. The client, on pipes, counts the answers.
class StalledTerminal : public ::testing::Test {
 protected:
  static constexpr unsigned sessions = 8;

  void SetUp() override {
    const auto found = find_free_udp_ports(loopback, sessions, scan_first, scan_last);
    ASSERT_TRUE(found) << "no free ports";
    base_ = *found;
  }

  void start(std::uint64_t interval_ms, const std::string& output_mode) {
    ProcessOptions options = quorvex_options({.server = true,
                                              .key = 9,
                                              .port = base_,
                                              .sessions = sessions,
                                              .interval_ms = interval_ms,
                                              .output_mode = output_mode},
                                             {.worker_threads = workers});
    options.terminal = true;
    server_.emplace(QUORVEX_BINARY, std::move(options));
    ASSERT_TRUE(bound(base_, sessions));
    client_.emplace(start_quorvex(
        {.key = 9, .port = base_, .sessions = sessions, .interval_ms = 250, .client_mode = "parallel"},
        {.worker_threads = workers}));
    ASSERT_TRUE(answers_.read_until(*client_, [](const TimedReports& r) { return r.total("pkts_rcvd") > 0; }, 5s))
        << client_->output(Stream::Stderr);
  }

  // Reads the client's reports for `span`, sending datagrams of the wrong
  // size to the server meanwhile, one every `bad_every`, to its ports in turn
  // (so that no port's receive buffer overflows); returns when it started.
  SystemTime answer_for(std::chrono::milliseconds span, std::chrono::microseconds bad_every) {
    const SystemTime from = std::chrono::system_clock::now();
    const auto end = Clock::now() + span;
    auto next_bad = Clock::now();
    unsigned sent = 0;
    EXPECT_TRUE(answers_.read_until(
        *client_,
        [&](const TimedReports&) {
          for (; Clock::now() >= next_bad; next_bad += bad_every)
            (void)peer_.send_to(short_datagram_, loopback, static_cast<std::uint16_t>(base_ + sent++ % sessions));
          return Clock::now() >= end;
        },
        span + 2s));
    return from;
  }

  // Every port answered within its second: nothing lost, answers all along.
  void expect_answered_since(SystemTime from) {
    const SystemTime to = std::chrono::system_clock::now();
    EXPECT_EQ(answers_.sum("pkts_lost", from, to), 0u) << answers_.describe();
    EXPECT_GT(answers_.sum("pkts_rcvd", from, to), 1000u) << answers_.describe();
    for (const TimedReport& report : answers_.all()) {
      if (report.at > from) {
        EXPECT_GT(report["pkts_rcvd"], 0u) << answers_.describe();
      }
    }
  }

  // Ctrl-C ends the server at once, with status 0, whatever the terminal does.
  void expect_ctrl_c_ends_at_once() {
    const auto sent = Clock::now();
    ASSERT_TRUE(server_->send_signal(SIGINT));
    EXPECT_TRUE(ends_without_reading(*server_, 1s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    EXPECT_LT(took, 500ms);
    EXPECT_EQ(server_->wait(5s), ExitStatus::exit(0));
  }

  std::uint16_t base_ = 0;
  std::optional<Process> server_;
  std::optional<Process> client_;
  TimedReports answers_;
  UdpPeer peer_{loopback};
  const std::vector<std::uint8_t> short_datagram_ = std::vector<std::uint8_t>(27, 0);
};

TEST_F(StalledTerminal, NeverReadItStopsNeitherTheAnswersNorCtrlC) {
  // Verbose reports every 6 ms and an ERROR line every 100 ms fill the
  // terminal's few kilobytes within a second.
  start(6, "verbose");
  (void)answer_for(1s, 100ms);
  expect_answered_since(answer_for(4s, 100ms));
  expect_ctrl_c_ends_at_once();
}

TEST_F(StalledTerminal, PausedWithCtrlSItHoldsTheLinesAndSaysHowManyLogLinesItDropped) {
  start(100, "standard");
  EXPECT_THAT(server_->read_terminal(2s), HasSubstr("Starting server"));
  server_->type_on_terminal("\x13");
  // More ERROR lines than wait for a paused reader (15000 in 3 s): the rest
  // are dropped.
  expect_answered_since(answer_for(3s, 200us));

  // Resumed, the terminal shows the lines that waited, then the notice of the
  // dropped ones, then reports again.
  server_->type_on_terminal("\x11");
  const std::string notice = "log lines dropped: standard error was not read";
  std::string shown;
  const auto shows = [&](const std::string& text, std::size_t from) {
    const auto give_up = Clock::now() + 10s;
    while (Clock::now() < give_up && shown.find(text, from) == std::string::npos) shown += server_->read_terminal(200ms);
    return shown.find(text, from);
  };
  const std::size_t notice_at = shows(notice, 0);
  ASSERT_NE(notice_at, std::string::npos) << shown.substr(shown.size() > 2000 ? shown.size() - 2000 : 0);
  EXPECT_THAT(shown, ::testing::ContainsRegex(" ERROR quorvex: [0-9]+ " + notice));
  EXPECT_LT(shown.find("deserialization failed"), notice_at);
  EXPECT_NE(shows("pkts_rcvd: ", notice_at), std::string::npos);

  server_->type_on_terminal("\x13");
  expect_ctrl_c_ends_at_once();
}

}  // namespace
}  // namespace quorvex::test
