// Faults in the network during a run, between the built client and server on
// either side of a router made of network namespaces (198.18.0.0/15):
//   - the router starts dropping every tracer (an nftables rule) and later
//     stops: the client shows losses only while the rule stands, and the
//     server receives nothing meanwhile;
//   - the client's route disappears: each failed send is logged
//     ("Walker {} send_to() error: ...") and counted nowhere, and the client
//     counts answers again once the route is back.
// Needs root, `ip netns` and `nft`; skipped elsewhere. The namespaces are
// removed whatever happens (LabNetwork).
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/lab_network.hpp"
#include "support/process.hpp"
#include "support/quorvex_run.hpp"
#include "support/timed_reports.hpp"
#include "support/udp_peer.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr std::uint64_t key = 11400714819323198485u;
constexpr std::uint16_t base_port = 6000;
constexpr unsigned server_sessions = 4;
constexpr unsigned walkers = 2;
constexpr auto reply_timeout = 1s;  // a walker's wait for each answer
// Reports are stamped when they are computed; what was in flight at a change
// settles within this margin.
constexpr auto settle = 200ms;

class FaultLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = LabNetwork::unavailable_reason()) GTEST_SKIP() << *reason;
    lab_ = std::make_unique<LabNetwork>();
    server_ = std::make_unique<Process>(start_quorvex_in(
        lab_->server(),
        {.server = true, .key = key, .port = base_port, .sessions = server_sessions, .target = LabNetwork::server_ip}));
    ASSERT_NO_FATAL_FAILURE(wait_until_answering());
    client_ = std::make_unique<Process>(start_quorvex_in(lab_->client(), {.key = key,
                                                                          .port = base_port,
                                                                          .sessions = walkers,
                                                                          .client_mode = "parallel",
                                                                          .target = LabNetwork::server_ip}));
    ASSERT_TRUE(client_reports_.read_until(
        *client_, [](const TimedReports& r) { return r.total("pkts_rcvd") >= 200; }, 10s))
        << client_reports_.describe() << client_->output(Stream::Stderr);
  }

  void TearDown() override {
    // Both end normally on Ctrl-C, whatever the fault did to them.
    for (Process* process : {client_.get(), server_.get()}) {
      if (process == nullptr) continue;
      EXPECT_TRUE(process->send_signal(SIGINT));
      const auto status = process->wait(5s);
      EXPECT_TRUE(status && *status == ExitStatus::exit(0)) << process->output(Stream::Stderr);
    }
    client_.reset();
    server_.reset();
    lab_.reset();  // removes the namespaces, also after a failed assertion
  }

  // Probes every bouncer from the client's side until each has answered.
  void wait_until_answering() {
    UdpPeer peer = udp_peer_in_netns(lab_->client(), LabNetwork::client_ip);
    for (unsigned offset = 0; offset < server_sessions; ++offset) {
      const auto port = static_cast<std::uint16_t>(base_port + offset);
      bool up = false;
      for (int attempt = 0; attempt < 100 && !up; ++attempt) {
        const tracer::Tracer probe{.seq = static_cast<std::uint64_t>(attempt), .key = key};
        const auto bytes = probe.to_bytes();
        up = peer.request(bytes, LabNetwork::server_ip, port, 24, 50ms).has_value();
      }
      ASSERT_TRUE(up) << "no bouncer answers on port " << port << "\n" << server_->output(Stream::Stderr);
    }
  }

  // Runs a command in a namespace; returns the moments just before and just
  // after it took effect.
  std::pair<system_clock::time_point, system_clock::time_point> change(const std::string& netns,
                                                                        const std::vector<std::string>& command) {
    const auto before = system_clock::now();
    lab_->run_in(netns, command);
    return {before, system_clock::now()};
  }

  std::unique_ptr<LabNetwork> lab_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> client_;
  TimedReports client_reports_;
};

TEST_F(FaultLab, LossesShowOnlyWhileTheRouterDrops) {
  const std::string ports = fmt::format("{}-{}", base_port, base_port + server_sessions - 1);
  lab_->run_in(lab_->router(), {"nft", "add", "table", "inet", "fault"});
  lab_->run_in(lab_->router(), {"nft", "add", "chain", "inet", "fault", "forward",
                                "{ type filter hook forward priority 0; policy accept; }"});
  const auto [added_before, added] =
      change(lab_->router(), {"nft", "add", "rule", "inet", "fault", "forward", "ip", "daddr", LabNetwork::server_ip,
                              "udp", "dport", ports, "drop"});
  client_reports_.read_for(*client_, 3s);
  const auto [removed, removed_after] = change(lab_->router(), {"nft", "delete", "table", "inet", "fault"});
  client_reports_.read_for(*client_, 3s);
  const auto end = system_clock::now();
  TimedReports server_reports;
  server_reports.read_for(*server_, 300ms);  // what the server printed meanwhile

  const auto& c = client_reports_;
  const std::uint64_t lost_before = c.sum("pkts_lost", system_clock::time_point{}, added_before);
  const std::uint64_t rcvd_during = c.sum("pkts_rcvd", added + settle, removed);
  const std::uint64_t sent_during = c.sum("pkts_sent", added + settle, removed);
  const std::uint64_t lost_during = c.sum("pkts_lost", added_before, removed_after + reply_timeout + settle);
  const std::uint64_t lost_after = c.sum("pkts_lost", removed_after + reply_timeout + settle, end);
  const std::uint64_t rcvd_after = c.sum("pkts_rcvd", removed_after + reply_timeout + settle, end);
  const std::uint64_t server_rcvd_during = server_reports.sum("pkts_rcvd", added + settle, removed);
  const std::string story = "client:\n" + c.describe() + "server:\n" + server_reports.describe();
  std::cout << fmt::format("rule for {} ms: lost before {}, during {} (sent {}, answered {}), after {} (answered {})\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(removed - added).count(),
                           lost_before, lost_during, sent_during, rcvd_during, lost_after, rcvd_after);

  EXPECT_EQ(lost_before, 0u) << story;
  // While the rule stands: nothing reaches the server, no answer comes back,
  // each walker loses about one tracer per second and keeps walking.
  EXPECT_EQ(server_rcvd_during, 0u) << story;
  EXPECT_EQ(rcvd_during, 0u) << story;
  EXPECT_GE(sent_during, 2 * walkers) << story;
  EXPECT_GE(lost_during, 3 * walkers) << story;
  EXPECT_LE(lost_during, 5 * walkers) << story;
  // Once it is gone, every tracer is answered again.
  EXPECT_EQ(lost_after, 0u) << story;
  EXPECT_GE(rcvd_after, 100u) << story;
  const auto settled = c.total("pkts_rcvd") + c.total("pkts_lost");
  EXPECT_LE(settled, c.total("pkts_sent")) << story;
  EXPECT_GE(settled + walkers, c.total("pkts_sent")) << story;
}

TEST_F(FaultLab, SendErrorsAreLoggedAndCountedNowhereWhileTheRouteIsGone) {
  const auto [deleted_before, deleted] = change(lab_->client(), {"ip", "route", "del", "default"});
  client_reports_.read_for(*client_, 1s);
  const auto [restored, restored_after] =
      change(lab_->client(), {"ip", "route", "add", "default", "via", LabNetwork::router_client_ip});
  client_reports_.read_for(*client_, 2500ms);
  const auto end = system_clock::now();

  const auto& c = client_reports_;
  const std::string story = c.describe();
  // While the route is gone every send fails at once: nothing is sent,
  // answered or lost as far as the counters go.
  const std::uint64_t sent_during = c.sum("pkts_sent", deleted + settle, restored);
  const std::uint64_t rcvd_during = c.sum("pkts_rcvd", deleted + settle, restored);
  const std::uint64_t rcvd_after = c.sum("pkts_rcvd", restored_after + settle, end);
  std::size_t reports_during = 0;
  for (const auto& report : c.all()) reports_during += report.at > deleted + settle && report.at <= restored;
  EXPECT_EQ(sent_during, 0u) << story;
  EXPECT_EQ(rcvd_during, 0u) << story;
  EXPECT_EQ(c.total("pkts_lost"), 0u) << story;
  // The reports go on meanwhile, one per interval.
  EXPECT_GE(reports_during, static_cast<std::size_t>((restored - deleted - settle) / 100ms) - 2) << story;
  // Once the route is back the walkers are answered again.
  EXPECT_GE(rcvd_after, 100u) << story;
  EXPECT_LE(c.total("pkts_rcvd"), c.total("pkts_sent")) << story;
  EXPECT_GE(c.total("pkts_rcvd") + walkers, c.total("pkts_sent")) << story;

  // Each failed send logged its ERROR, only while the route was gone.
  client_->poll_output();
  static const std::regex send_error(R"(Walker (\d+) send_to\(\) error: Network is unreachable \(os error 101\))");
  std::size_t errors = 0;
  std::set<std::string> walker_ids;
  for (const auto& line : split_lines(client_->output(Stream::Stderr))) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    const std::string message = event.value("message", "");
    if (message.find("send_to()") == std::string::npos) continue;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, send_error)) << message;
    EXPECT_EQ(event.value("level", ""), "ERROR") << line;
    EXPECT_EQ(event.value("target", ""), "quorvex::quorvex_client") << line;
    const auto at = parse_utc_timestamp(event.value("timestamp", ""));
    ASSERT_TRUE(at) << line;
    EXPECT_GE(*at, deleted_before) << line;
    EXPECT_LE(*at, restored_after) << line;
    walker_ids.insert(match[1]);
    ++errors;
  }
  std::cout << fmt::format("route gone for {} ms: {} send errors logged by {} walkers, {} reports meanwhile\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(restored - deleted).count(), errors,
                           walker_ids.size(), reports_during);
  EXPECT_GE(errors, walkers);
  EXPECT_EQ(walker_ids.size(), walkers);
}

// A firewall on the client's own host refuses one port: each send to it fails
// at once (EPERM). The tracer holds its walker for the reply timeout, as one
// dropped on the wire would: one ERROR line a second, not as many as the
// walker can fail, and in Safe mode one failed walk a second, each reported.
TEST_F(FaultLab, ARefusedPortCostsItsWalkerTimeNotTheLog) {
  constexpr auto watched = 2500ms;
  ASSERT_TRUE(client_->send_signal(SIGINT));
  ASSERT_EQ(client_->wait(5s), ExitStatus::exit(0));
  lab_->run_in(lab_->client(), {"nft", "add", "table", "ip", "lab"});
  lab_->run_in(lab_->client(), {"nft", "add", "chain", "ip", "lab", "output", "{ type filter hook output priority 0 ; }"});
  lab_->run_in(lab_->client(), {"nft", "add", "rule", "ip", "lab", "output", "udp", "dport",
                                std::to_string(base_port + 1), "drop"});
  client_ = std::make_unique<Process>(start_quorvex_in(
      lab_->client(),
      {.key = key, .port = base_port, .sessions = 1, .client_mode = "safe", .target = LabNetwork::server_ip}));
  TimedReports reports;
  reports.read_for(*client_, watched);

  std::size_t send_errors = 0;
  std::size_t failed_walks = 0;
  for (const auto& line : split_lines(client_->output(Stream::Stderr))) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    const std::string message = event.value("message", "");
    if (message.ends_with(" send_to() error: Operation not permitted (os error 1)")) ++send_errors;
    if (message == "Walker 1/1 failed walk with 1 drops") ++failed_walks;
  }
  // About one of each a second: a handful, where a walker failing as fast as
  // it can wrote tens of thousands.
  EXPECT_GE(send_errors, 2u) << client_->output(Stream::Stderr);
  EXPECT_LE(send_errors, 4u);
  EXPECT_GE(failed_walks, 1u) << client_->output(Stream::Stderr);
  EXPECT_LE(failed_walks, 3u);
  // The ports that are not refused are answered, one tracer each per walk.
  EXPECT_GE(reports.total("pkts_rcvd"), 2 * failed_walks) << reports.describe();
  EXPECT_EQ(reports.total("pkts_lost"), 0u) << reports.describe();
}

}  // namespace
}  // namespace quorvex::test
