// The server behind a router that rejects some of its answers with ICMP
// errors: each kind of error must be counted exactly once per rejected
// answer, in its own counter, while the answers the router lets through keep
// going out. Runs in network namespaces of its own; needs root, `ip netns`
// and `nft`.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/lab_network.hpp"
#include "support/process.hpp"
#include "support/report_totals.hpp"
#include "support/udp_peer.hpp"
#include "tracer.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using tracer::Tracer;

constexpr std::uint64_t server_key = 4242;
constexpr std::uint16_t server_port = 7000;
constexpr std::uint16_t rejected_port = 40001;  // the router rejects answers to this client port
constexpr std::uint16_t passed_port = 40002;
constexpr int rejected_answers = 25;  // one at a time
constexpr int bursts = 4;
constexpr int burst_pairs = 25;  // rejected and passed datagrams back to back

std::vector<std::uint8_t> wire(const Tracer& tracer) {
  const auto bytes = tracer.to_bytes();
  return {bytes.begin(), bytes.end()};
}

struct RejectCase {
  const char* name;
  const char* icmp_type;  // as nft names it
  const char* counter;
  const char* event;  // the message, with the bouncer id left out
};

void PrintTo(const RejectCase& reject, std::ostream* out) { *out << reject.name; }

const std::vector<std::string> all_unreachable_counters = {"icmp_port_unreachable", "icmp_host_unreachable",
                                                           "icmp_network_unreachable"};

class ServerLab : public ::testing::TestWithParam<RejectCase> {
 protected:
  void SetUp() override {
    if (auto reason = LabNetwork::unavailable_reason()) GTEST_SKIP() << *reason;
    lab_.emplace();
    lab_->spread_packet_processing();
  }
  void TearDown() override { lab_.reset(); }

  std::optional<LabNetwork> lab_;
};

TEST_P(ServerLab, CountsEachRejectedAnswerOnceInItsCounter) {
  const RejectCase& reject = GetParam();
  const LabNetwork& lab = *lab_;
  Process server("ip", {.args = LabNetwork::exec_args(lab.server(), QUORVEX_BINARY,
                                                      {"--server", "--key", std::to_string(server_key), "--port",
                                                       std::to_string(server_port), "--sessions", "1",
                                                       "--interval", "100", "--output_mode", "json",
                                                       LabNetwork::server_ip}),
                        .env = {{"RUST_LOG", "debug"}}});
  UdpPeer rejected = udp_peer_in_netns(lab.client(), LabNetwork::client_ip, rejected_port);
  UdpPeer passed = udp_peer_in_netns(lab.client(), LabNetwork::client_ip, passed_port);
  const auto answered = [&](std::uint64_t seq, std::chrono::milliseconds timeout = 1s) {
    return passed.request(wire(Tracer{.seq = seq, .key = server_key}), LabNetwork::server_ip, server_port, 24, timeout)
        .has_value();
  };

  // The bouncer binds after the server has started.
  std::uint64_t probes = 0;
  for (int attempt = 0; attempt < 50 && probes == 0; ++attempt) probes += answered(1, 100ms);
  ASSERT_EQ(probes, 1u) << "the server does not answer: " << server.output(Stream::Stderr);

  lab.run_in(lab.router(), {"nft", "add", "table", "ip", "lab"});
  lab.run_in(lab.router(), {"nft", "add", "chain", "ip", "lab", "forward", "{ type filter hook forward priority 0 ; }"});
  lab.run_in(lab.router(), {"nft", "add", "rule", "ip", "lab", "forward", "ip", "daddr", LabNetwork::client_ip, "udp",
                            "dport", std::to_string(rejected_port), "reject", "with", "icmp", "type", reject.icmp_type});

  // Rejected and passed answers interleaved: the ICMP errors must neither be
  // lost nor cost a passed answer.
  for (int round = 0; round < rejected_answers; ++round) {
    ASSERT_FALSE(rejected.send_to(wire(Tracer{.seq = 1000u + round, .key = server_key}), LabNetwork::server_ip,
                                  server_port));
    ASSERT_TRUE(answered(2000u + round)) << "round " << round;
    server.poll_output();
  }
  // The same back to back: errors now come back while the bouncer is busy
  // with the next datagrams, also between its receive and its send.
  for (int burst = 0; burst < bursts; ++burst) {
    for (int pair = 0; pair < burst_pairs; ++pair) {
      const auto seq = static_cast<std::uint64_t>(10000 + burst * burst_pairs + pair);
      ASSERT_FALSE(rejected.send_to(wire(Tracer{.seq = seq, .key = server_key}), LabNetwork::server_ip, server_port));
      ASSERT_FALSE(passed.send_to(wire(Tracer{.seq = seq, .key = server_key}), LabNetwork::server_ip, server_port));
    }
    int answers = 0;
    while (answers < burst_pairs && passed.receive(2s).has_value()) ++answers;
    ASSERT_EQ(answers, burst_pairs) << "burst " << burst;
    server.poll_output();
  }
  EXPECT_FALSE(rejected.receive(200ms).has_value());

  const int all_rejected = rejected_answers + bursts * burst_pairs;
  const std::uint64_t received = probes + 2 * all_rejected;
  ReportTotals totals;
  ASSERT_TRUE(totals.read_until(
      server,
      [&](const ReportTotals& t) { return t["pkts_rcvd"] >= received && t[reject.counter] >= all_rejected; }, 10s))
      << totals.describe();
  ASSERT_TRUE(totals.read_reports(server, 3, 5s));  // nothing more comes
  EXPECT_EQ(totals["pkts_rcvd"], received) << totals.describe();
  EXPECT_EQ(totals["pkts_sent"], received);
  for (const auto& counter : all_unreachable_counters)
    EXPECT_EQ(totals[counter], counter == reject.counter ? all_rejected : 0u) << counter;
  for (const char* counter : {"invalid_key", "decode_error", "recv_error", "send_error"})
    EXPECT_EQ(totals[counter], 0u) << counter;

  std::string bouncer_id;
  int events = 0;
  for (const auto& line : split_lines(server.output(Stream::Stderr))) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    const std::string message = event.value("message", "");
    if (message.starts_with("Starting bouncer id ")) bouncer_id = message.substr(20);
    if (message.find("unreachable") == std::string::npos) continue;
    EXPECT_EQ(message, fmt::format("Bouncer id {} {}", bouncer_id, reject.event));
    EXPECT_EQ(event.value("level", ""), "DEBUG");
    ++events;
  }
  EXPECT_EQ(events, all_rejected);
}

INSTANTIATE_TEST_SUITE_P(
    RejectedBy, ServerLab,
    ::testing::Values(RejectCase{"PortUnreachable", "port-unreachable", "icmp_port_unreachable",
                                 "port unreachable on recv_from(): Connection refused (os error 111)"},
                      RejectCase{"HostUnreachable", "host-unreachable", "icmp_host_unreachable",
                                 "host unreachable on recv_from(): No route to host (os error 113)"},
                      RejectCase{"NetworkUnreachable", "net-unreachable", "icmp_network_unreachable",
                                 "network unreachable on recv_from(): Network is unreachable (os error 101)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvex::test
