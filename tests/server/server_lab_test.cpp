// The server behind a router that rejects some of its answers with ICMP
// errors, and on a host that cannot send some of them: each failed answer
// and each error must be counted exactly once, in its own counter, while the
// answers that can go out keep going out. Runs in network namespaces of its
// own; needs root, `ip netns` and `nft`.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/lab_network.hpp"
#include "support/process.hpp"
#include "support/quorvex_run.hpp"
#include "support/report_totals.hpp"
#include "support/udp_peer.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using tracer::Tracer;

constexpr std::uint64_t server_key = 4242;
constexpr std::uint16_t server_port = 7000;
constexpr std::uint16_t rejected_port = 40001;  // answers to this client port are rejected
constexpr std::uint16_t passed_port = 40002;
constexpr int rejected_answers = 25;  // one at a time
constexpr int bursts = 4;
constexpr int burst_pairs = 25;  // rejected and passed datagrams back to back
constexpr int failed_answers = 20;

std::vector<std::uint8_t> wire(const Tracer& tracer) {
  const auto bytes = tracer.to_bytes();
  return {bytes.begin(), bytes.end()};
}

const std::vector<std::string> all_unreachable_counters = {"icmp_port_unreachable", "icmp_host_unreachable",
                                                           "icmp_network_unreachable"};
const std::vector<std::string> all_error_counters = {"recv_error", "send_error", "icmp_port_unreachable",
                                                     "icmp_host_unreachable", "icmp_network_unreachable"};

// A counter of /proc/net/snmp in a namespace: `group` "Ip", "Udp", ...
std::uint64_t snmp_counter(const std::string& netns, std::string_view group, std::string_view name) {
  const auto result = run_process("ip", {.args = LabNetwork::exec_args(netns, "cat", {"/proc/net/snmp"})}, 5s);
  const std::string prefix = std::string(group) + ": ";
  std::vector<std::string> rows;
  for (const auto& line : split_lines(result.out))
    if (line.starts_with(prefix)) rows.push_back(line.substr(prefix.size()));
  if (rows.size() < 2) throw std::runtime_error("no " + prefix + "rows in /proc/net/snmp: " + result.err);
  std::istringstream names(rows[0]), numbers(rows[1]);
  std::string field;
  for (std::uint64_t number = 0; names >> field && numbers >> number;)
    if (field == name) return number;
  throw std::runtime_error(fmt::format("no {}{} in /proc/net/snmp", prefix, name));
}

// The server, one bouncer on server_port, running in the lab's server
// namespace and answering a peer in the client namespace.
class LabServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = LabNetwork::unavailable_reason()) GTEST_SKIP() << *reason;
    lab_.emplace();
    lab_->spread_packet_processing();
    // Every ICMP error this host sends to itself must be sent: no rate limits.
    lab_->run_in(lab_->server(), {"sysctl", "-qw", "net.ipv4.icmp_ratelimit=0", "net.ipv4.icmp_msgs_per_sec=1000000",
                                  "net.ipv4.icmp_msgs_burst=1000000"});
    server_.emplace(start_quorvex_in(
        lab_->server(), {.server = true, .key = server_key, .port = server_port, .target = LabNetwork::server_ip},
        {.rust_log = "debug"}));
    passed_.emplace(udp_peer_in_netns(lab_->client(), LabNetwork::client_ip, passed_port));
    // The bouncer binds after the server has started.
    for (int attempt = 0; attempt < 50 && probes_ == 0; ++attempt) probes_ += answered(1, 100ms);
    ASSERT_EQ(probes_, 1u) << "the server does not answer: " << server_->output(Stream::Stderr);
  }
  void TearDown() override {
    passed_.reset();
    server_.reset();
    lab_.reset();
  }

  bool answered(std::uint64_t seq, std::chrono::milliseconds timeout = 1s) {
    return passed_->request(wire(Tracer{.seq = seq, .key = server_key}), LabNetwork::server_ip, server_port, 24, timeout)
        .has_value();
  }

  // An nft rule in a chain of its own, in `netns`: `hook` "output" or "forward".
  void add_rule(const std::string& netns, const std::string& hook, std::vector<std::string> rule) const {
    lab_->run_in(netns, {"nft", "add", "table", "ip", "lab"});
    lab_->run_in(netns, {"nft", "add", "chain", "ip", "lab", hook,
                         fmt::format("{{ type filter hook {} priority 0 ; }}", hook)});
    rule.insert(rule.begin(), {"nft", "add", "rule", "ip", "lab", hook});
    lab_->run_in(netns, rule);
  }

  // Reads reports until `done` holds, then a few more, in which nothing may
  // be counted any more.
  ReportTotals settled_totals(const std::function<bool(const ReportTotals&)>& done) {
    ReportTotals totals;
    EXPECT_TRUE(totals.read_until(*server_, done, 10s)) << totals.describe();
    EXPECT_TRUE(totals.read_reports(*server_, 3, 5s));
    return totals;
  }

  // The bouncer's error events: their level and message without "Bouncer
  // id N ".
  std::vector<std::string> error_events() {
    server_->poll_output();
    std::string prefix;
    std::vector<std::string> events;
    for (const auto& line : split_lines(server_->output(Stream::Stderr))) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object()) continue;
      const std::string message = event.value("message", "");
      if (const auto id = bouncer_id(message)) prefix = "Bouncer id " + *id + " ";
      const bool error = message.find(" unreachable on ") != std::string::npos ||
                         message.find(" error on ") != std::string::npos;
      if (!prefix.empty() && error && message.starts_with(prefix))
        events.push_back(event.value("level", "") + " " + message.substr(prefix.size()));
    }
    return events;
  }

  std::optional<LabNetwork> lab_;
  std::optional<Process> server_;
  std::optional<UdpPeer> passed_;
  std::uint64_t probes_ = 0;
};

// ---------------------------------------------------------------- ICMP errors from the router

struct RejectCase {
  const char* name;
  const char* icmp_type;  // as nft names it
  const char* counter;
  const char* event;  // level, kind and error text; the call is recv_from() or send_to()
};

void PrintTo(const RejectCase& reject, std::ostream* out) { *out << reject.name; }

class ServerLab : public LabServer, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ServerLab, CountsEachRejectedAnswerOnceInItsCounter) {
  const RejectCase& reject = GetParam();
  const LabNetwork& lab = *lab_;
  UdpPeer rejected = udp_peer_in_netns(lab.client(), LabNetwork::client_ip, rejected_port);
  add_rule(lab.router(), "forward",
           {"ip", "daddr", LabNetwork::client_ip, "udp", "dport", std::to_string(rejected_port), "reject", "with",
            "icmp", "type", reject.icmp_type});

  // Rejected and passed answers interleaved: the ICMP errors must neither be
  // lost nor cost a passed answer.
  for (int round = 0; round < rejected_answers; ++round) {
    ASSERT_FALSE(rejected.send_to(wire(Tracer{.seq = 1000u + round, .key = server_key}), LabNetwork::server_ip,
                                  server_port));
    ASSERT_TRUE(answered(2000u + round)) << "round " << round;
    server_->poll_output();
  }
  // The same back to back: errors now come back while the bouncer is busy
  // with the next datagrams, also between its receive and its send.
  for (int burst = 0; burst < bursts; ++burst) {
    for (int pair = 0; pair < burst_pairs; ++pair) {
      const auto seq = static_cast<std::uint64_t>(10000 + burst * burst_pairs + pair);
      ASSERT_FALSE(rejected.send_to(wire(Tracer{.seq = seq, .key = server_key}), LabNetwork::server_ip, server_port));
      ASSERT_FALSE(passed_->send_to(wire(Tracer{.seq = seq, .key = server_key}), LabNetwork::server_ip, server_port));
    }
    int answers = 0;
    while (answers < burst_pairs && passed_->receive(2s).has_value()) ++answers;
    ASSERT_EQ(answers, burst_pairs) << "burst " << burst;
    server_->poll_output();
  }
  EXPECT_FALSE(rejected.receive(200ms).has_value());

  const int all_rejected = rejected_answers + bursts * burst_pairs;
  const std::uint64_t received = probes_ + 2 * all_rejected;
  const ReportTotals totals = settled_totals(
      [&](const ReportTotals& t) { return t["pkts_rcvd"] >= received && t[reject.counter] >= all_rejected; });
  EXPECT_EQ(totals["pkts_rcvd"], received) << totals.describe();
  EXPECT_EQ(totals["pkts_sent"], received);
  for (const auto& counter : all_unreachable_counters)
    EXPECT_EQ(totals[counter], counter == reject.counter ? all_rejected : 0u) << counter;
  for (const char* counter : {"invalid_key", "decode_error", "recv_error", "send_error"})
    EXPECT_EQ(totals[counter], 0u) << counter;

  // Each error is logged under the call that met its report.
  const std::string event = reject.event;
  const std::string on_receive = fmt::format(fmt::runtime(event), "recv_from()");
  const std::string on_send = fmt::format(fmt::runtime(event), "send_to()");
  const auto events = error_events();
  EXPECT_EQ(events.size(), static_cast<std::size_t>(all_rejected));
  for (const auto& logged : events) EXPECT_TRUE(logged == on_receive || logged == on_send) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    RejectedBy, ServerLab,
    ::testing::Values(RejectCase{"PortUnreachable", "port-unreachable", "icmp_port_unreachable",
                                 "DEBUG port unreachable on {}: Connection refused (os error 111)"},
                      RejectCase{"HostUnreachable", "host-unreachable", "icmp_host_unreachable",
                                 "DEBUG host unreachable on {}: No route to host (os error 113)"},
                      RejectCase{"NetworkUnreachable", "net-unreachable", "icmp_network_unreachable",
                                 "DEBUG network unreachable on {}: Network is unreachable (os error 101)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- answers this host cannot send

// A firewall rule on the server's own output that rejects an answer fails
// its send and also sends an ICMP error back to the bouncer, quoting the
// answer: one failed answer, counted once, as the send's error.
struct OwnRejectCase {
  const char* name;
  const char* icmp_type;  // as nft names it
};

void PrintTo(const OwnRejectCase& reject, std::ostream* out) { *out << reject.name; }

class ServerLabOwnReject : public LabServer, public ::testing::WithParamInterface<OwnRejectCase> {};

TEST_P(ServerLabOwnReject, CountsEachRejectedAnswerOnceAsASendError) {
  const LabNetwork& lab = *lab_;
  UdpPeer rejected = udp_peer_in_netns(lab.client(), LabNetwork::client_ip, rejected_port);
  add_rule(lab.server(), "output",
           {"ip", "daddr", LabNetwork::client_ip, "udp", "sport", std::to_string(server_port), "udp", "dport",
            std::to_string(rejected_port), "reject", "with", "icmp", "type", GetParam().icmp_type});

  // One at a time, then back to back; a passed answer after each shows that
  // the rejected ones before it were handled.
  for (int round = 0; round < failed_answers / 2; ++round) {
    ASSERT_FALSE(rejected.send_to(wire(Tracer{.seq = 1000u + round, .key = server_key}), LabNetwork::server_ip,
                                  server_port));
    ASSERT_TRUE(answered(2000u + round)) << "round " << round;
  }
  for (int round = 0; round < failed_answers / 2; ++round)
    ASSERT_FALSE(rejected.send_to(wire(Tracer{.seq = 3000u + round, .key = server_key}), LabNetwork::server_ip,
                                  server_port));
  ASSERT_TRUE(answered(4000));

  const std::uint64_t received = probes_ + failed_answers + failed_answers / 2 + 1;
  const ReportTotals totals = settled_totals([&](const ReportTotals& t) { return t["pkts_sent"] >= received; });
  EXPECT_EQ(totals["pkts_rcvd"], received) << totals.describe();
  EXPECT_EQ(totals["pkts_sent"], received);
  for (const auto& counter : all_error_counters)
    EXPECT_EQ(totals[counter], counter == "send_error" ? failed_answers : 0u) << counter;
  EXPECT_EQ(error_events(),
            std::vector<std::string>(failed_answers, "ERROR error on send_to(): Operation not permitted (os error 1)"));
}

INSTANTIATE_TEST_SUITE_P(RejectedBy, ServerLabOwnReject,
                         ::testing::Values(OwnRejectCase{"AdminProhibited", "admin-prohibited"},
                                           OwnRejectCase{"PortUnreachable", "port-unreachable"}),
                         [](const auto& info) { return std::string(info.param.name); });

using ServerLabFailures = LabServer;

// With no route back every send of an answer fails at once, with an errno
// (ENETUNREACH) that ICMP errors use too: after one more try, which a late
// report of an ICMP error would need, it is the send's own failure, counted
// once as a send error.
TEST_F(ServerLabFailures, AnAnswerWithNoRouteBackIsTriedTwiceAndCountedOnceAsASendError) {
  const LabNetwork& lab = *lab_;
  // The tracers still come in: no reverse-path check on them.
  lab.run_in(lab.server(), {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.s0.rp_filter=0"});
  lab.run_in(lab.server(), {"ip", "route", "del", "default"});
  const std::uint64_t no_routes_before = snmp_counter(lab.server(), "Ip", "OutNoRoutes");

  for (int round = 0; round < failed_answers; ++round)
    ASSERT_FALSE(passed_->send_to(wire(Tracer{.seq = 1000u + round, .key = server_key}), LabNetwork::server_ip,
                                  server_port));

  const std::uint64_t received = probes_ + failed_answers;
  const ReportTotals totals = settled_totals([&](const ReportTotals& t) { return t["pkts_sent"] >= received; });
  EXPECT_EQ(snmp_counter(lab.server(), "Ip", "OutNoRoutes") - no_routes_before, std::uint64_t{2 * failed_answers});
  EXPECT_EQ(totals["pkts_rcvd"], received) << totals.describe();
  EXPECT_EQ(totals["pkts_sent"], received);
  for (const auto& counter : all_error_counters)
    EXPECT_EQ(totals[counter], counter == "send_error" ? failed_answers : 0u) << counter;
  EXPECT_EQ(error_events(),
            std::vector<std::string>(failed_answers, "ERROR error on send_to(): Network is unreachable (os error 101)"));
}

// An ICMP error that comes back while the bouncer's receive buffer is full
// cannot be queued: the kernel keeps only the socket's pending error, which
// the next receive reports. A report is never counted by itself (it may be
// the late one of an error already counted), so such an error is not
// counted: where the receive buffer overflowed, the counts are a lower bound.
TEST_F(ServerLabFailures, AnErrorThatFindsTheReceiveBufferFullIsCountedAtMostOnce) {
  constexpr std::size_t large_filler = 1000;  // fills the buffer in few sends
  constexpr int filler_batch = 100;
  constexpr int max_fillers = 100000;
  const LabNetwork& lab = *lab_;
  UdpPeer rejected = udp_peer_in_netns(lab.client(), LabNetwork::client_ip, rejected_port);
  UdpPeer filler = udp_peer_in_netns(lab.client(), LabNetwork::client_ip);
  add_rule(lab.router(), "forward",
           {"ip", "daddr", LabNetwork::client_ip, "udp", "dport", std::to_string(rejected_port), "reject", "with",
            "icmp", "type", "host-unreachable"});

  // With the server held still, the tracer to reject first, then datagrams
  // with another key (counted, never answered) until the buffer overflows:
  // large ones, then tracers, which leave less room than an ICMP error
  // takes. Once the server runs again it answers the tracer at once; its
  // ICMP error comes back while the buffer is still full (the kernel gives a
  // UDP socket's buffer space back only after a quarter of it was read).
  ASSERT_TRUE(server_->send_signal(SIGSTOP));
  ASSERT_FALSE(rejected.send_to(wire(Tracer{.seq = 1000, .key = server_key}), LabNetwork::server_ip, server_port));
  int fillers = 0;
  for (const std::size_t size : {large_filler, tracer::wire_size}) {
    std::vector<std::uint8_t> other_key = wire(Tracer{.seq = 1, .key = server_key + 1});
    other_key.resize(size);
    const std::uint64_t overflows = snmp_counter(lab.server(), "Udp", "RcvbufErrors");
    while (snmp_counter(lab.server(), "Udp", "RcvbufErrors") == overflows) {
      ASSERT_LT(fillers, max_fillers) << "the receive buffer does not overflow";
      for (int i = 0; i < filler_batch; ++i, ++fillers)
        ASSERT_FALSE(filler.send_to(other_key, LabNetwork::server_ip, server_port));
    }
  }
  ASSERT_TRUE(server_->send_signal(SIGCONT));

  // Until the server has taken every datagram that found room.
  const ReportTotals totals = settled_totals([&](const ReportTotals& t) {
    return t["pkts_sent"] >= probes_ + 1 && t["invalid_key"] > 0 &&
           t["pkts_rcvd"] == t["pkts_sent"] + t["invalid_key"];
  });
  EXPECT_EQ(totals["pkts_sent"], probes_ + 1) << totals.describe();
  EXPECT_EQ(totals["pkts_rcvd"], totals["pkts_sent"] + totals["invalid_key"]);
  EXPECT_LE(totals["invalid_key"], static_cast<std::uint64_t>(fillers));
  // Once, if its entry found room after all; never from the report alone.
  for (const auto& counter : all_error_counters)
    EXPECT_LE(totals[counter], counter == "icmp_host_unreachable" ? 1u : 0u) << counter;
  EXPECT_EQ(error_events().size(), totals["icmp_host_unreachable"]);
}

// ---------------------------------------------------------------- under load, errors on other CPUs

// Tens of thousands of answers a second, a share of them refused, with
// packet steering on every interface of every namespace: the ICMP errors are
// handled on other CPUs and arrive in any order relative to the bouncers'
// sends and receives. Every error counter must equal the firewall's counter
// of its kind, and every answer counted as sent and not as a send error must
// have left the server, in each of five runs in a row.
class ServerLabUnderLoad : public ::testing::Test {
 protected:
  static constexpr unsigned ports = 4;
  static constexpr int runs = 5;
  static constexpr auto run_length = 2s;
  static constexpr int tracers_per_second = 15000;  // per sender, one sender per port

  void SetUp() override {
    if (auto reason = LabNetwork::unavailable_reason()) GTEST_SKIP() << *reason;
    lab_.emplace();
    lab_->spread_packet_processing();
    for (const auto& netns : {lab_->client(), lab_->server()})
      lab_->run_in(netns, {"sysctl", "-qw", "net.ipv4.icmp_ratelimit=0", "net.ipv4.icmp_msgs_per_sec=1000000",
                           "net.ipv4.icmp_msgs_burst=1000000"});
  }

  void start_server(const std::string& listen) {
    server_.emplace(start_quorvex_in(
        lab_->server(),
        {.server = true, .key = server_key, .port = server_port, .sessions = ports, .target = listen}));
    // One sender per port, open for the whole test: an answer that came
    // back to a closed port would cause an ICMP error of its own.
    for (unsigned port = 0; port < ports; ++port) {
      senders_.push_back(udp_peer_in_netns(sender_netns_, sender_ip_));
      const int room = 8 << 20;
      ASSERT_EQ(::setsockopt(senders_.back().fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
      bool answered = false;
      for (int attempt = 0; attempt < 50 && !answered; ++attempt)
        answered = senders_.back()
                       .request(wire(Tracer{.seq = 1, .key = server_key}), listen, server_port + port, 24, 100ms)
                       .has_value();
      ASSERT_TRUE(answered) << "port " << server_port + port << ": " << server_->output(Stream::Stderr);
    }
  }

  // An nft rule at the end of a chain of its own in `netns`.
  void add_rule(const std::string& netns, const std::string& hook, const std::string& rule) const {
    lab_->run_in(netns, {"nft", "add", "table", "ip", "lab"});
    lab_->run_in(netns, {"nft", "add", "chain", "ip", "lab", hook,
                         fmt::format("{{ type filter hook {} priority 0 ; }}", hook)});
    lab_->run_in(netns, {"sh", "-c", fmt::format("nft add rule ip lab {} {}", hook, rule)});
  }

  // The packet counters of a chain's rules, in rule order.
  std::vector<std::uint64_t> counters(const std::string& netns, const std::string& hook) const {
    const auto listed = run_process("ip", {.args = LabNetwork::exec_args(netns, "nft", {"-j", "list", "chain", "ip",
                                                                                         "lab", hook})},
                                    5s);
    std::vector<std::uint64_t> packets;
    const auto json = nlohmann::json::parse(listed.out, nullptr, false);
    if (!json.is_object()) throw std::runtime_error("nft -j: " + listed.out + listed.err);
    for (const auto& item : json["nftables"]) {
      if (!item.contains("rule")) continue;
      for (const auto& expression : item["rule"]["expr"])
        if (expression.contains("counter")) packets.push_back(expression["counter"]["packets"].get<std::uint64_t>());
    }
    return packets;
  }

  // Each sender at tracers_per_second to its port, for run_length, in even
  // steps; the answers that get through are taken as they come.
  void send_load(const std::string& to) {
    constexpr auto step = 1ms;
    constexpr int per_step = tracers_per_second / 1000;
    const auto start = std::chrono::steady_clock::now();
    for (auto next = start; next < start + run_length; next += step) {
      std::this_thread::sleep_until(next);
      for (int i = 0; i < per_step; ++i) {
        ++seq_;
        for (unsigned port = 0; port < ports; ++port)
          (void)senders_[port].send_to(wire(Tracer{.seq = seq_, .key = server_key}), to, server_port + port);
      }
      take_answers();
    }
  }

  void take_answers() {
    for (UdpPeer& sender : senders_)
      while (sender.receive(0ms)) {
      }
  }

  // The server's totals once it has taken everything sent so far: three
  // reports in a row that received nothing more.
  const ReportTotals& settled_totals() {
    int quiet = 0;
    std::uint64_t received = totals_["pkts_rcvd"];
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (quiet < 3 && std::chrono::steady_clock::now() < give_up) {
      EXPECT_TRUE(totals_.read_reports(*server_, 1, 2s));
      quiet = totals_["pkts_rcvd"] == received ? quiet + 1 : 0;
      received = totals_["pkts_rcvd"];
      take_answers();
    }
    EXPECT_EQ(quiet, 3) << totals_.describe();
    return totals_;
  }

  // The first ERROR line of the server, for failure messages.
  std::string first_error_line() {
    server_->poll_output();
    for (const auto& line : split_lines(server_->output(Stream::Stderr)))
      if (line.find("\"ERROR\"") != std::string::npos) return line;
    return "no ERROR line";
  }

  std::uint64_t rcvbuf_errors() const { return snmp_counter(lab_->server(), "Udp", "RcvbufErrors"); }

  std::optional<LabNetwork> lab_;
  std::optional<Process> server_;
  std::string sender_netns_;
  std::string sender_ip_;
  std::vector<UdpPeer> senders_;
  std::uint64_t seq_ = 100;
  ReportTotals totals_;
};

// A firewall on the server's own output refuses one answer in four: each is
// one send error, and the ICMP error it sends back for it is not counted
// again, however late it is handled.
TEST_F(ServerLabUnderLoad, RefusedByItsOwnHostEachAnswerIsOneSendError) {
  sender_netns_ = lab_->server();
  sender_ip_ = "127.0.0.1";
  const std::string answers = fmt::format("udp sport {}-{}", server_port, server_port + ports - 1);
  add_rule(lab_->server(), "output", answers + " counter");
  add_rule(lab_->server(), "output",
           answers + " numgen random mod 4 == 0 counter reject with icmp type port-unreachable");
  ASSERT_NO_FATAL_FAILURE(start_server("127.0.0.1"));
  const std::uint64_t overflows = rcvbuf_errors();
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    send_load("127.0.0.1");
    const ReportTotals& totals = settled_totals();
    const auto nft = counters(lab_->server(), "output");  // answers, refused
    ASSERT_EQ(nft.size(), 2u);
    EXPECT_GT(nft[1], 0u);
    EXPECT_EQ(totals["send_error"], nft[1]) << totals.describe();
    EXPECT_EQ(totals["pkts_sent"] - totals["send_error"], nft[0] - nft[1]) << totals.describe();
    for (const auto& counter : {"icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable",
                                "recv_error"})
      EXPECT_EQ(totals[counter], 0u) << counter;
  }
  EXPECT_EQ(rcvbuf_errors(), overflows);
}

// The router refuses a share of the answers with each of four ICMP errors:
// each error is counted once, in the counter of its kind, and no answer is
// lost to the report of an earlier error.
TEST_F(ServerLabUnderLoad, RefusedOnTheWayEachErrorCountsOnceInItsKind) {
  sender_netns_ = lab_->client();
  sender_ip_ = LabNetwork::client_ip;
  const std::string answers =
      fmt::format("ip daddr {} udp sport {}-{}", LabNetwork::client_ip, server_port, server_port + ports - 1);
  add_rule(lab_->server(), "input", "icmp type destination-unreachable counter");
  // What left the server: an answer refused by its own host (no room on the
  // way out, ENOBUFS) passes the server's output hook but not the wire.
  add_rule(lab_->router(), "forward", answers + " counter");
  // Then, in rule order: port, host, network unreachable, administratively
  // prohibited.
  for (const char* type : {"port-unreachable", "host-unreachable", "net-unreachable", "admin-prohibited"})
    add_rule(lab_->router(), "forward",
             fmt::format("{} numgen random mod 16 == 0 counter reject with icmp type {}", answers, type));
  ASSERT_NO_FATAL_FAILURE(start_server(LabNetwork::server_ip));
  const std::uint64_t overflows = rcvbuf_errors();
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    send_load(LabNetwork::server_ip);
    const ReportTotals& totals = settled_totals();
    const auto forwarded = counters(lab_->router(), "forward");
    ASSERT_EQ(forwarded.size(), 5u);
    const std::uint64_t left = forwarded[0];
    const std::vector<std::uint64_t> refused(forwarded.begin() + 1, forwarded.end());
    const auto errors_in = counters(lab_->server(), "input");
    EXPECT_EQ(totals["icmp_port_unreachable"], refused[0]) << totals.describe();
    // ICMP's "communication administratively prohibited" is a host unreachable.
    EXPECT_EQ(totals["icmp_host_unreachable"], refused[1] + refused[3]) << totals.describe();
    EXPECT_EQ(totals["icmp_network_unreachable"], refused[2]) << totals.describe();
    // Every error the router sent reached the server, and each was counted.
    EXPECT_EQ(refused[0] + refused[1] + refused[2] + refused[3], errors_in.at(0));
    EXPECT_EQ(totals["icmp_port_unreachable"] + totals["icmp_host_unreachable"] + totals["icmp_network_unreachable"],
              errors_in.at(0));
    EXPECT_EQ(totals["pkts_sent"] - totals["send_error"], left) << totals.describe() << first_error_line();
    EXPECT_EQ(totals["recv_error"], 0u) << first_error_line();
  }
  EXPECT_EQ(rcvbuf_errors(), overflows);
}

}  // namespace
}  // namespace quorvex::test
