// The aggregator as a user meets it, through the built server run as a
// child process on loopback ports: Ctrl-C ends the run with the summary of
// all counts (text modes only) and status 0; a closed standard output stops
// the reports while the run goes on.
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/quorvex_run.hpp"
#include "support/udp_peer.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string loopback = "127.0.0.1";
constexpr unsigned sessions = 3;
// Where these tests look for free ports of their own.
constexpr std::uint16_t scan_first = 44000;
constexpr std::uint16_t scan_last = 44999;
const std::string time_text = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

QuorvexArgs server_args(std::uint16_t base_port, const std::string& output_mode) {
  return {.server = true, .key = 7, .port = base_port, .sessions = sessions, .output_mode = output_mode};
}

// The program's own log filter.
const QuorvexEnv default_log{.rust_log = std::nullopt};

std::uint16_t free_base_port() {
  const auto base = find_free_udp_ports(loopback, sessions, scan_first, scan_last);
  return base.value_or(0);
}

TEST(AggregatorInterrupt, SummaryOfAllCountsInTextModesThenStatus0) {
  const std::string text_interrupt_event = " INFO quorvex::aggregator: CTRL+C, exiting\n";
  struct Case {
    std::string output_mode;
    std::string counted;  // how a report shows the three datagrams
    std::vector<std::string> last_lines;
    std::string interrupt_event;
  } cases[] = {
      {"standard",
       "pkts_rcvd: 3 ",
       {"Server summary:", time_text + " pkts_rcvd: 3 pkts_sent: 0 decode_error: 3"},
       text_interrupt_event},
      {"verbose",
       "pkts_rcvd: 3 ",
       {"Server summary:",
        time_text + " pkts_rcvd: 3 pkts_sent: 0 send_error: 0 invalid_key: 0 decode_error: 3 \\("
                    " icmp_port_unreachable: 0 icmp_host_unreachable: 0 icmp_network_unreachable: 0 recv_error: 0 \\)"},
       text_interrupt_event},
      // No summary in JSON mode: the last line is the last report.
      {"json",
       R"("pkts_rcvd":3,)",
       {R"(\{"timestamp":"[^"]+","pkts_rcvd":0,"pkts_sent":0,.*\})"},
       R"("level":"INFO","message":"CTRL+C, exiting","target":"quorvex::aggregator"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output_mode);
    const std::uint16_t base = free_base_port();
    ASSERT_NE(base, 0) << "no free ports";
    Process server = start_quorvex(server_args(base, c.output_mode), default_log);
    ASSERT_TRUE(server.wait_for_line(Stream::Stderr, "Starting server", 5s)) << server.output(Stream::Stderr);
    ASSERT_TRUE(server.next_line(Stream::Stdout, 5s)) << server.output(Stream::Stderr);

    // Three datagrams too short to be tracers: received and counted as
    // decode errors by the bouncer of the base port.
    UdpPeer peer;
    const std::vector<std::uint8_t> short_datagram{1, 2, 3, 4, 5};
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(peer.send_to(short_datagram, loopback, base));
    ASSERT_TRUE(server.wait_for_line(Stream::Stdout, c.counted, 5s)) << server.output(Stream::Stdout);
    // One more report after it, so the last one before the interrupt shows no growth.
    ASSERT_TRUE(server.next_line(Stream::Stdout, 5s));

    ASSERT_TRUE(server.send_signal(SIGINT));
    EXPECT_EQ(server.wait(5s), ExitStatus::exit(0));
    EXPECT_THAT(server.output(Stream::Stderr), HasSubstr(c.interrupt_event));
    const std::string& out = server.output(Stream::Stdout);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const auto lines = split_lines(out);
    ASSERT_GE(lines.size(), c.last_lines.size()) << out;
    for (std::size_t i = 0; i < c.last_lines.size(); ++i)
      EXPECT_THAT(lines[lines.size() - c.last_lines.size() + i], MatchesRegex(c.last_lines[i])) << out;
    if (c.output_mode == "json") {
      EXPECT_THAT(out, ::testing::Not(HasSubstr("summary")));
    }
  }
}

TEST(AggregatorOutput, ClosedStandardOutputStopsTheReportsWhileTheRunGoesOn) {
  const std::uint16_t base = free_base_port();
  ASSERT_NE(base, 0) << "no free ports";
  // The server's standard output is a pipe that `head` closes after two
  // lines; exec keeps the server at the child's pid.
  ProcessOptions options = quorvex_options(server_args(base, "standard"), default_log);
  options.args.insert(options.args.begin(), {"-c", R"(exec "$0" "$@" > >(head -n 2 > /dev/null))", QUORVEX_BINARY});
  Process server("/bin/bash", std::move(options));

  const auto failure = server.wait_for_line(Stream::Stderr, "failed printing to stdout", 5s);
  ASSERT_TRUE(failure) << server.output(Stream::Stderr);
  EXPECT_EQ(*failure, "failed printing to stdout: Broken pipe (os error 32)");
  EXPECT_THAT(server.output(Stream::Stderr),
              ::testing::ContainsRegex("\nthread 'tokio-runtime-worker' \\([0-9]+\\) panicked at src/report/output\\.cpp:"
                                       "[0-9]+:[0-9]+:\nfailed printing to stdout"));
  // The aggregator task has ended; the server keeps running.
  EXPECT_FALSE(server.wait(500ms).has_value());
  EXPECT_TRUE(server.running());
  EXPECT_THAT(server.output(Stream::Stderr), ::testing::Not(HasSubstr("Done")));
}

}  // namespace
}  // namespace quorvex::test
