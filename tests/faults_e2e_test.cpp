// Faults during a run, on loopback: the server is killed (SIGKILL) while a
// client walks its ports and is started again later. The client counts every
// unanswered tracer as lost, goes on walking while the server is gone, and
// counts answers again once it is back; its counts reconcile at the end.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "support/kernel_udp.hpp"
#include "support/process.hpp"
#include "support/quorvex_run.hpp"
#include "support/timed_reports.hpp"
#include "support/udp_peer.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr std::uint64_t key = 5170938476150093411u;
const std::string loopback = "127.0.0.1";
constexpr unsigned server_sessions = 4;
constexpr unsigned walkers = 2;
// A walker waits one second for each answer.
constexpr auto reply_timeout = 1s;
// Reports are stamped when they are computed; what was in flight at a change
// settles within this margin.
constexpr auto settle = 150ms;

Process start_server(std::uint16_t base_port) {
  return start_quorvex({.server = true, .key = key, .port = base_port, .sessions = server_sessions});
}

// Sends probes to every bouncer until each has answered once.
void wait_until_answering(std::uint16_t base_port) {
  UdpPeer peer(loopback);
  for (unsigned offset = 0; offset < server_sessions; ++offset) {
    const auto port = static_cast<std::uint16_t>(base_port + offset);
    bool up = false;
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
      const tracer::Tracer probe{.seq = static_cast<std::uint64_t>(attempt), .key = key};
      const auto bytes = probe.to_bytes();
      up = peer.request(bytes, loopback, port, 24, 50ms).has_value();
    }
    ASSERT_TRUE(up) << "no bouncer answers on port " << port;
  }
}

TEST(ServerKilled, TheClientCountsLossesWhileItIsGoneAndAnswersWhenItIsBack) {
  // While the server is down its ports are free, and the client goes on
  // sending to them: where the test may (root), it runs in a network
  // namespace of its own, so no other program can take those ports meanwhile.
  (void)enter_private_network();
  const std::uint16_t base_port = find_free_udp_ports(loopback, server_sessions, 61100, 62999).value_or(0);
  ASSERT_NE(base_port, 0) << "no free ports";
  auto server = std::make_unique<Process>(start_server(base_port));
  ASSERT_NO_FATAL_FAILURE(wait_until_answering(base_port));
  Process client = start_quorvex({.key = key, .port = base_port, .sessions = walkers, .client_mode = "parallel"});
  TimedReports reports;

  // Walking, and every tracer answered.
  ASSERT_TRUE(reports.read_until(client, [](const TimedReports& r) { return r.total("pkts_rcvd") >= 1000; }, 10s))
      << reports.describe() << client.output(Stream::Stderr);
  EXPECT_EQ(reports.total("pkts_lost"), 0u) << reports.describe();

  // The server dies without a word; the client sees only silence.
  const auto killed_at = system_clock::now();
  server->kill();
  server.reset();
  reports.read_for(client, 3s);
  const auto restarted_at = system_clock::now();
  server = std::make_unique<Process>(start_server(base_port));
  ASSERT_NO_FATAL_FAILURE(wait_until_answering(base_port));
  const auto answering_at = system_clock::now();
  reports.read_for(client, 2500ms);

  const auto down_lost = reports.sum("pkts_lost", killed_at, answering_at + reply_timeout + settle);
  const auto down_sent = reports.sum("pkts_sent", killed_at + settle, restarted_at);
  const auto down_rcvd = reports.sum("pkts_rcvd", killed_at + settle, restarted_at);
  const auto back_lost = reports.sum("pkts_lost", answering_at + reply_timeout + settle, system_clock::now());
  const auto back_rcvd = reports.sum("pkts_rcvd", answering_at + reply_timeout + settle, system_clock::now());
  const std::string story = fmt::format("killed, then down for {} ms\n{}",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(restarted_at - killed_at).count(),
                                        reports.describe());

  std::cout << fmt::format("server down: sent {} lost {} answered {}; back: answered {} lost {}\n", down_sent,
                           down_lost, down_rcvd, back_rcvd, back_lost);

  // While the server is gone, each walker loses about one tracer per second
  // and goes on to the next port: it never stops walking.
  EXPECT_EQ(down_rcvd, 0u) << story;
  EXPECT_GE(down_sent, 2 * walkers) << story;
  EXPECT_GE(down_lost, 3 * walkers) << story;
  EXPECT_LE(down_lost, 6 * walkers) << story;
  // Once it is back, answers are counted again and nothing more is lost.
  EXPECT_GE(back_rcvd, 100u) << story;
  EXPECT_EQ(back_lost, 0u) << story;

  // Every tracer sent is answered or lost, give or take one in flight per walker.
  const auto sent = reports.total("pkts_sent");
  const auto settled = reports.total("pkts_rcvd") + reports.total("pkts_lost");
  EXPECT_LE(settled, sent) << story;
  EXPECT_GE(settled + walkers, sent) << story;
  EXPECT_TRUE(reports.other_lines().empty()) << reports.other_lines().front();

  // Both end normally on Ctrl-C.
  for (Process* process : {&client, server.get()}) {
    ASSERT_TRUE(process->send_signal(SIGINT));
    const auto status = process->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exit(0)) << process->output(Stream::Stderr);
  }
  // A lost tracer is not a failure of the client: no ERROR line.
  EXPECT_EQ(client.output(Stream::Stderr).find("\"level\":\"ERROR\""), std::string::npos)
      << client.output(Stream::Stderr);
}

}  // namespace
}  // namespace quorvex::test
