// The built server under a burst of hostile datagrams on loopback: random
// lengths from 0 to 100 bytes, random and right keys, from many source ports.
// The server must go on answering, and its counters must reconcile exactly
// with what the test sent and what the kernel dropped on the way: every
// datagram is either counted once by the server or dropped by the kernel, and
// every answer is either received by the test or dropped by the kernel.
//
// When the test may (root), it runs in a network namespace of its own, so the
// kernel's counters hold its traffic only.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <map>
#include <memory>
#include <random>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/kernel_udp.hpp"
#include "support/process.hpp"
#include "support/quorvex_run.hpp"
#include "support/report_totals.hpp"
#include "support/udp_peer.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Prefix = std::array<std::uint8_t, 24>;

constexpr std::uint64_t server_key = 7306966023581259423u;
const std::string loopback = "127.0.0.1";
constexpr unsigned sessions = 8;
constexpr unsigned source_sockets = 64;
constexpr unsigned burst_size = 40000;
constexpr unsigned max_length = 100;
// After this many datagrams the test reads the answers and the server's
// output, so that neither the pipes nor its own sockets hold it up.
constexpr unsigned drain_every = 256;

void put_key(Bytes& datagram, std::uint64_t key) {
  for (int i = 0; i < 8; ++i) datagram[8 + i] = static_cast<std::uint8_t>(key >> (8 * (7 - i)));
}

Prefix prefix_of(std::span<const std::uint8_t> bytes) {
  Prefix prefix;
  std::copy_n(bytes.begin(), prefix.size(), prefix.begin());
  return prefix;
}

// One source socket and the answers it is owed: the first 24 bytes of each
// right-key datagram it sent.
struct Source {
  UdpPeer peer{loopback};
  std::multiset<Prefix> owed;
};

struct Tally {
  std::uint64_t sent = 0;   // datagrams the kernel took from the test
  std::uint64_t short_ = 0;  // of them, under 28 bytes
  std::uint64_t wrong_key = 0;
  std::uint64_t right_key = 0;
  std::uint64_t send_failures = 0;
  std::uint64_t answers = 0;  // answers received and matched
  std::vector<std::string> bad_answers;
};

class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    private_network_ = enter_private_network();
    if (!private_network_) std::cout << "not root: the kernel's UDP counters are shared with other programs\n";
    base_port_ = find_free_udp_ports(loopback, sessions, 61100, 62999).value_or(0);
    ASSERT_NE(base_port_, 0) << "no free ports";
    for (unsigned i = 0; i < sessions; ++i) server_ports_.push_back(static_cast<std::uint16_t>(base_port_ + i));
    const std::uint16_t last_port = static_cast<std::uint16_t>(base_port_ + sessions - 1);
    answer_ports_ = {static_cast<std::uint8_t>(base_port_ >> 8), static_cast<std::uint8_t>(base_port_ & 0xff),
                     static_cast<std::uint8_t>(last_port >> 8), static_cast<std::uint8_t>(last_port & 0xff)};
    server_ = std::make_unique<Process>(start_quorvex(
        {.server = true, .key = server_key, .port = base_port_, .sessions = sessions}, {.rust_log = "debug"}));
  }

  // Probes every bouncer until it answers, then waits until the server's
  // reports show it idle; what it counted until then is not the burst's.
  void wait_until_idle() {
    UdpPeer prober(loopback);
    for (const std::uint16_t port : server_ports_) {
      bool up = false;
      for (int attempt = 0; attempt < 200 && !up; ++attempt) {
        server_->poll_output();
        const tracer::Tracer probe{.seq = static_cast<std::uint64_t>(attempt), .key = server_key};
        const auto bytes = probe.to_bytes();
        up = prober.request(bytes, loopback, port, 24, 50ms).has_value();
      }
      ASSERT_TRUE(up) << "no bouncer answers on port " << port;
    }
    ReportTotals warm_up;
    std::uint64_t before = ~0ull;
    for (int report = 0; report < 50 && warm_up["pkts_rcvd"] != before; ++report) {
      before = warm_up["pkts_rcvd"];
      ASSERT_TRUE(warm_up.read_reports(*server_, 2, 2s)) << "no reports from the server";
    }
    log_lines_before_burst_ = split_lines(server_->output(Stream::Stderr)).size();
  }

  void send(Source& source, const Bytes& datagram, std::uint16_t port, Tally& tally) {
    if (source.peer.send_to(datagram, loopback, port)) {
      ++tally.send_failures;
      return;
    }
    ++tally.sent;
    if (datagram.size() < tracer::wire_size) {
      ++tally.short_;
    } else if (std::equal(datagram.begin() + 8, datagram.begin() + 16, right_key_bytes_.begin())) {
      ++tally.right_key;
      source.owed.insert(prefix_of(datagram));
    } else {
      ++tally.wrong_key;
    }
  }

  // Takes every answer waiting at the sources, each checked against what its
  // source is owed; returns how many it took.
  std::uint64_t drain(std::vector<std::unique_ptr<Source>>& sources, Tally& tally) {
    std::uint64_t taken = 0;
    for (auto& source : sources) {
      while (auto answer = source->peer.receive(0ms)) {
        ++taken;
        const Bytes& bytes = answer->bytes;
        const bool from_server = std::any_of(server_ports_.begin(), server_ports_.end(), [&](std::uint16_t port) {
          return answer->from == loopback + ":" + std::to_string(port);
        });
        const bool well_formed = bytes.size() == tracer::wire_size && from_server &&
                                 std::equal(answer_ports_.begin(), answer_ports_.end(), bytes.begin() + 24);
        const auto owed = well_formed ? source->owed.find(prefix_of(bytes)) : source->owed.end();
        if (owed == source->owed.end()) {
          tally.bad_answers.push_back(fmt::format("{} bytes from {}", bytes.size(), answer->from));
          continue;
        }
        source->owed.erase(owed);
        ++tally.answers;
      }
    }
    return taken;
  }

  std::size_t log_lines_containing(std::string_view level, std::string_view needle, std::string_view also) {
    std::size_t count = 0;
    const auto lines = split_lines(server_->output(Stream::Stderr));
    for (std::size_t i = log_lines_before_burst_; i < lines.size(); ++i) {
      const auto event = nlohmann::json::parse(lines[i], nullptr, false);
      if (!event.is_object() || event.value("level", "") != level) continue;
      const std::string message = event.value("message", "");
      if (message.find(needle) != std::string::npos && message.find(also) != std::string::npos) ++count;
    }
    return count;
  }

  // The log lines that the notices since the burst say were dropped.
  std::size_t dropped_log_lines() {
    std::size_t dropped = 0;
    const auto lines = split_lines(server_->output(Stream::Stderr));
    for (std::size_t i = log_lines_before_burst_; i < lines.size(); ++i) {
      const auto event = nlohmann::json::parse(lines[i], nullptr, false);
      if (!event.is_object()) continue;
      unsigned long long count = 0;
      char rest[64] = {};
      if (std::sscanf(event.value("message", "").c_str(), "%llu log lines dropped: %63[^\n]", &count, rest) == 2 &&
          std::string_view(rest) == "standard error was not read")
        dropped += count;
    }
    return dropped;
  }

  bool private_network_ = false;
  std::uint16_t base_port_ = 0;
  std::vector<std::uint16_t> server_ports_;
  std::array<std::uint8_t, 4> answer_ports_{};
  std::array<std::uint8_t, 8> right_key_bytes_{};
  std::unique_ptr<Process> server_;
  std::size_t log_lines_before_burst_ = 0;
};

TEST_F(HostileServer, CountsEveryDatagramOnceAndKeepsAnswering) {
  ASSERT_NO_FATAL_FAILURE(wait_until_idle());
  for (int i = 0; i < 8; ++i) right_key_bytes_[i] = static_cast<std::uint8_t>(server_key >> (8 * (7 - i)));

  std::vector<std::unique_ptr<Source>> sources;
  for (unsigned i = 0; i < source_sockets; ++i) sources.push_back(std::make_unique<Source>());
  std::vector<std::uint16_t> source_ports;
  for (const auto& source : sources) source_ports.push_back(source->peer.port());
  UdpPeer checker(loopback);
  source_ports.push_back(checker.port());

  const auto snmp_before = read_udp_snmp();
  ASSERT_TRUE(snmp_before) << "cannot read /proc/self/net/snmp";
  const std::uint64_t server_drops_before = udp_socket_drops(server_ports_);
  const std::uint64_t source_drops_before = udp_socket_drops(source_ports);

  // The burst, from a seeded generator so that a failure can be replayed.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  Tally tally;
  const auto burst_started = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < burst_size; ++i) {
    Bytes datagram(std::uniform_int_distribution<unsigned>(0, max_length)(random));
    for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
    if (datagram.size() >= tracer::wire_size) {
      std::uint64_t key = random() % 2 == 0 ? server_key : random();
      if (key == server_key && random() % 2 == 0) key = ~server_key;  // keys that differ in every bit too
      put_key(datagram, key);
    }
    Source& source = *sources[random() % sources.size()];
    send(source, datagram, server_ports_[random() % server_ports_.size()], tally);
    if (i % drain_every == drain_every - 1) {
      drain(sources, tally);
      server_->poll_output();
    }
  }
  const auto burst_time = std::chrono::steady_clock::now() - burst_started;

  // The server still answers: one valid tracer on every port.
  for (const std::uint16_t port : server_ports_) {
    const tracer::Tracer last{.seq = 1u << 31, .key = server_key, .payload = port};
    const auto bytes = last.to_bytes();
    // Sent while the server may still be working through the burst, the
    // tracer can meet a full receive buffer and be dropped by the kernel (and
    // counted there); a dropped one is sent again, a few times at most.
    decltype(checker.request(bytes, loopback, port, 24, 5s)) answer{};
    for (int attempt = 0; attempt < 3 && !answer; ++attempt) {
      ++tally.sent;
      ++tally.right_key;
      answer = checker.request(bytes, loopback, port, 24, 5s);
    }
    EXPECT_TRUE(answer) << "no answer on port " << port << " after the burst";
    if (answer) ++tally.answers;
    server_->poll_output();
  }
  // The last answers of the burst: until the sources stay quiet.
  for (int quiet = 0, round = 0; quiet < 3 && round < 100; ++round) {
    quiet = drain(sources, tally) == 0 ? quiet + 1 : 0;
    server_->poll_output();
    std::this_thread::sleep_for(100ms);
  }

  const std::uint64_t server_drops = udp_socket_drops(server_ports_) - server_drops_before;
  const std::uint64_t source_drops = udp_socket_drops(source_ports) - source_drops_before;
  const auto snmp_after = read_udp_snmp();
  ASSERT_TRUE(snmp_after);
  const std::uint64_t kernel_drops = snmp_after->in_errors - snmp_before->in_errors;

  // The server's reports until every datagram that reached it is counted,
  // then a few more: nothing may come after.
  ReportTotals totals;
  const std::uint64_t reached = tally.sent - server_drops;
  totals.read_until(*server_, [&](const ReportTotals& t) { return t["pkts_rcvd"] >= reached; }, 30s);
  ASSERT_TRUE(totals.read_reports(*server_, 3, 5s));

  std::cout << fmt::format(
      "sent {} ({} short, {} wrong key, {} right key) in {} ms; kernel dropped {} at the server, {} at the "
      "sources (InErrors +{}, RcvbufErrors +{}); answers received {}\nserver: {}\n",
      tally.sent, tally.short_, tally.wrong_key, tally.right_key,
      std::chrono::duration_cast<std::chrono::milliseconds>(burst_time).count(), server_drops, source_drops,
      kernel_drops, snmp_after->rcvbuf_errors - snmp_before->rcvbuf_errors, tally.answers, totals.describe());

  EXPECT_EQ(tally.send_failures, 0u);
  // The kernel's view: every drop was at one of these sockets.
  if (private_network_) {
    EXPECT_EQ(kernel_drops, server_drops + source_drops);
  } else {
    EXPECT_GE(kernel_drops, server_drops + source_drops);
  }
  // Every datagram sent is counted once by the server or dropped before it.
  EXPECT_EQ(totals["pkts_rcvd"] + server_drops, tally.sent) << totals.describe();
  // Every datagram received ends in exactly one of three counters.
  EXPECT_EQ(totals["pkts_rcvd"], totals["decode_error"] + totals["invalid_key"] + totals["pkts_sent"]);
  // Each class is counted at most as often as it was sent; what is missing
  // is exactly what the kernel dropped at the server.
  EXPECT_LE(totals["decode_error"], tally.short_);
  EXPECT_LE(totals["invalid_key"], tally.wrong_key);
  EXPECT_LE(totals["pkts_sent"], tally.right_key);
  EXPECT_EQ((tally.short_ - totals["decode_error"]) + (tally.wrong_key - totals["invalid_key"]) +
                (tally.right_key - totals["pkts_sent"]),
            server_drops);
  // No socket error on loopback.
  for (const char* counter : {"recv_error", "send_error", "icmp_port_unreachable", "icmp_host_unreachable",
                              "icmp_network_unreachable"}) {
    EXPECT_EQ(totals[counter], 0u) << counter;
  }
  // Every answer sent arrived, matched to what was sent, or was dropped.
  EXPECT_TRUE(tally.bad_answers.empty()) << tally.bad_answers.size() << " unexpected answers, first "
                                         << tally.bad_answers.front();
  EXPECT_EQ(tally.answers + source_drops, totals["pkts_sent"]);
  // One log event per dropped datagram: written, or one of the log lines
  // that a notice says were dropped while the test was not reading.
  server_->poll_output();
  const std::size_t wrong_size = log_lines_containing("ERROR", "deserialization failed on packet from",
                                                      ", error: Invalid size");
  const std::size_t wrong_key =
      log_lines_containing("DEBUG", " invalid key ", fmt::format(" expected key {}", server_key));
  EXPECT_LE(wrong_size, totals["decode_error"]);
  EXPECT_LE(wrong_key, totals["invalid_key"]);
  EXPECT_EQ(wrong_size + wrong_key + dropped_log_lines(), totals["decode_error"] + totals["invalid_key"]);
  EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace quorvex::test
