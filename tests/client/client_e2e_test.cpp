// The client binary end to end on loopback: against the server binary, or
// against an in-process peer that drops or garbles answers on purpose. Every
// run is ended by SIGINT (or kills itself) within a few seconds.
#include <csignal>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/client_peer.hpp"
#include "support/process.hpp"
#include "support/quorvex_run.hpp"
#include "support/udp_peer.hpp"

namespace {

using quorvex::test::ExitStatus;
using quorvex::test::PeerDatagram;
using quorvex::test::PeerReply;
using quorvex::test::PeerServer;
using quorvex::test::Process;
using quorvex::test::QuorvexArgs;
using quorvex::test::Stream;
using quorvex::test::start_quorvex;
using namespace std::chrono_literals;

constexpr std::uint64_t test_key = 42;
constexpr auto client_log = "quorvex::quorvex_client: ";

QuorvexArgs client_args(std::uint16_t port, unsigned sessions, std::string mode, std::string output_mode = "standard") {
  return {.key = test_key,
          .port = port,
          .sessions = sessions,
          .interval_ms = 500,
          .client_mode = std::move(mode),
          .output_mode = std::move(output_mode)};
}

// The server binary, once every one of its bouncers has bound its port (a
// tracer to a port not yet bound would be lost).
Process start_server(std::uint16_t port, unsigned sessions) {
  Process server = start_quorvex({.server = true,
                                  .key = test_key,
                                  .port = port,
                                  .sessions = sessions,
                                  .interval_ms = 500,
                                  .output_mode = std::nullopt});
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  for (unsigned i = 0; i < sessions; ++i) {
    while (quorvex::test::udp_port_free("127.0.0.1", static_cast<std::uint16_t>(port + i))) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "server not bound to port " << port + i;
        return server;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  return server;
}

// SIGINT reaches the aggregator: status 0. The aggregator handles it from
// the moment it starts, which is before its first line on standard output.
void interrupt(Process& process) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  for (process.poll_output(); process.output(Stream::Stdout).empty(); process.poll_output()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no report: " << process.output(Stream::Stderr);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(process.send_signal(SIGINT));
  const auto status = process.wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exit(0)) << process.output(Stream::Stderr);
}

std::string client_line(std::string_view message) { return fmt::format("{}{}", client_log, message); }

struct WalkerTotals {
  std::uint64_t sent = 0, rcvd = 0, lost = 0;
};

// The totals of the verbose "Client summary:".
WalkerTotals summary_totals(const std::string& out) {
  static const std::regex totals(
      R"(Client summary:\n.*pkts_sent: (\d+) pkts_rcvd: (\d+) pkts_lost: (\d+)\n)");
  std::smatch match;
  EXPECT_TRUE(std::regex_search(out, match, totals)) << out;
  if (match.empty()) return {};
  return {std::stoull(match[1]), std::stoull(match[2]), std::stoull(match[3])};
}

// ---------------------------------------------------------------- pacing

TEST(ClientPacing, SequentialLogsOneFirstWalkPerWalkerInOrder) {
  const std::uint16_t port = PeerServer::find_free_block(5);
  Process server = start_server(port, 5);
  Process client = start_quorvex(client_args(port, 3, "sequential"));

  for (int walker = 1; walker <= 3; ++walker) {
    const auto line = client.wait_for_line(
        Stream::Stderr, client_line(fmt::format("Walker {}/3 completed first walk in ", walker)), 5s);
    ASSERT_TRUE(line) << client.output(Stream::Stderr);
    EXPECT_TRUE(std::regex_search(*line, std::regex(R"(in \d+\.\d{3} (µs|ms)$)"))) << *line;
  }
  ASSERT_TRUE(client.wait_for_line(Stream::Stderr, client_line("All 3 walkers active"), 5s));
  ASSERT_TRUE(client.wait_for_line(Stream::Stdout, "pkts_sent: ", 5s));
  interrupt(client);
  interrupt(server);

  const std::string err = client.output(Stream::Stderr);
  EXPECT_EQ(err.find("walkers have completed first walk"), std::string::npos);
  EXPECT_EQ(err.find("completed walk in"), std::string::npos);
  EXPECT_NE(client.output(Stream::Stdout).find("Client summary:\n"), std::string::npos);
}

TEST(ClientPacing, ParallelWaitsForAllFirstWalksWithoutWalkerLines) {
  const std::uint16_t port = PeerServer::find_free_block(4);
  Process server = start_server(port, 4);
  Process client = start_quorvex(client_args(port, 3, "parallel"));

  ASSERT_TRUE(client.wait_for_line(Stream::Stderr, client_line("All 3 walkers have completed first walk"), 5s))
      << client.output(Stream::Stderr);
  interrupt(client);
  interrupt(server);
  const std::string err = client.output(Stream::Stderr);
  EXPECT_EQ(err.find(client_line("Walker ")), std::string::npos) << err;
  EXPECT_EQ(err.find("All 3 walkers active"), std::string::npos);
}

// Answers like a bouncer but drops the first tracer each walker sends to
// the last port, so every walker's first walk loses exactly one.
quorvex::test::PeerPolicy drop_first_on_last_port() {
  return [seen = std::set<std::uint16_t>{}](const PeerDatagram& datagram,
                                             const PeerServer& peer) mutable -> std::vector<PeerReply> {
    if (datagram.port == peer.last_port() && seen.insert(datagram.source.port()).second) return {};
    return {peer.bounce(datagram)};
  };
}

TEST(ClientPacing, SafeWaitsForACleanWalkBeforeTheNextWalker) {
  PeerServer peer(3, drop_first_on_last_port());
  Process client = start_quorvex(client_args(peer.first_port(), 2, "safe"));

  for (const std::string message : {"Walker 1/2 failed walk with 1 drops", "Walker 1/2 completed walk in ",
                                    "Walker 2/2 failed walk with 1 drops", "Walker 2/2 completed walk in ",
                                    "All 2 walkers active"}) {
    ASSERT_TRUE(client.wait_for_line(Stream::Stderr, client_line(message), 5s))
        << message << "\n" << client.output(Stream::Stderr);
  }
  interrupt(client);
  peer.stop();

  // The second walker sent nothing before the first one's clean walk: its
  // first tracer comes after the first walker's first answered tracer to
  // the last port.
  std::map<std::uint16_t, std::size_t> first_seen;
  std::size_t first_clean_last_port = 0;
  std::map<std::uint16_t, int> last_port_count;
  for (std::size_t i = 0; i < peer.received().size(); ++i) {
    const auto& datagram = peer.received()[i];
    if (!datagram.tracer || datagram.tracer->seq == 0) continue;
    first_seen.emplace(datagram.source.port(), i);
    if (datagram.port == peer.last_port() && ++last_port_count[datagram.source.port()] == 2 &&
        first_clean_last_port == 0)
      first_clean_last_port = i;
  }
  ASSERT_EQ(first_seen.size(), 2u);
  const std::size_t second_walker_start = std::max(first_seen.begin()->second, std::next(first_seen.begin())->second);
  EXPECT_GT(second_walker_start, first_clean_last_port);
}

// ---------------------------------------------------------------- counting

TEST(ClientCounts, OneLossPerWalkPerWalkerAndTotalsReconcile) {
  constexpr unsigned walkers = 2;
  constexpr std::uint16_t dropped_index = 2;
  PeerServer peer(5, [](const PeerDatagram& datagram, const PeerServer& server) -> std::vector<PeerReply> {
    if (datagram.tracer && datagram.tracer->seq != 0 && datagram.index == dropped_index) return {};
    return {server.bounce(datagram)};
  });
  Process client = start_quorvex(client_args(peer.first_port(), walkers, "parallel", "verbose"));
  ASSERT_TRUE(client.wait_for_line(Stream::Stderr, "walkers have completed first walk", 5s));
  // Two more walks each (one second apiece, spent waiting for the lost tracer).
  std::this_thread::sleep_for(2500ms);
  interrupt(client);
  std::this_thread::sleep_for(100ms);  // let the peer read what is still queued
  peer.stop();
  const WalkerTotals totals = summary_totals(client.output(Stream::Stdout));

  // Each walker goes round the five ports in order, never sending twice to
  // a port within a walk.
  std::map<std::uint16_t, std::vector<std::size_t>> ports_by_walker;
  std::uint64_t to_dropped = 0, to_others = 0;
  for (const auto& datagram : peer.received()) {
    if (!datagram.tracer || datagram.tracer->seq == 0) continue;
    ports_by_walker[datagram.source.port()].push_back(datagram.index);
    ++(datagram.index == dropped_index ? to_dropped : to_others);
  }
  ASSERT_EQ(ports_by_walker.size(), walkers);
  for (const auto& [walker_port, indexes] : ports_by_walker) {
    ASSERT_GE(indexes.size(), 10u) << "walker on port " << walker_port;
    for (std::size_t i = 0; i < indexes.size(); ++i) ASSERT_EQ(indexes[i], i % 5) << "walker on port " << walker_port;
  }

  // Every tracer to the dropped port was lost, every other one answered,
  // give or take the one tracer per walker in flight at the summary.
  EXPECT_LE(totals.lost, to_dropped);
  EXPECT_GE(totals.lost + walkers, to_dropped);
  EXPECT_LE(totals.rcvd, to_others);
  EXPECT_GE(totals.rcvd + walkers, to_others);
  EXPECT_LE(totals.rcvd + totals.lost, totals.sent + walkers);
  EXPECT_LE(totals.sent, totals.rcvd + totals.lost + walkers);
}

TEST(ClientCounts, JsonReportsReconcileWithTheServer) {
  constexpr unsigned walkers = 3;
  const std::uint16_t port = PeerServer::find_free_block(4);
  Process server = start_server(port, 4);
  Process client = start_quorvex(client_args(port, walkers, "parallel", "json"));
  ASSERT_TRUE(client.wait_for_line(Stream::Stderr, "walkers have completed first walk", 5s));

  // Each JSON report is an increase; their running sums must reconcile at
  // every report, within one tracer in flight per walker.
  std::uint64_t sent = 0, rcvd = 0, lost = 0;
  static const std::regex report(
      R"(^\{"timestamp":"[^"]+","pkts_sent":(\d+),"pkts_rcvd":(\d+),"pkts_lost":(\d+)\}$)");
  for (int i = 0; i < 4; ++i) {
    const auto line = client.next_line(Stream::Stdout, 3s);
    ASSERT_TRUE(line);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*line, match, report)) << *line;
    sent += std::stoull(match[1]);
    rcvd += std::stoull(match[2]);
    lost += std::stoull(match[3]);
    EXPECT_LE(rcvd + lost, sent + walkers) << *line;
    EXPECT_LE(sent, rcvd + lost + walkers) << *line;
  }
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(lost, 0u);
  interrupt(client);
  interrupt(server);
}

// ---------------------------------------------------------------- bad answers

// Answers the walker's first tracer (seq 1) with `garbage` first, then
// correctly; everything else like a bouncer.
struct BadAnswerCase {
  const char* name;
  std::size_t garbage_from;  // socket index the garbage comes from
  std::vector<std::uint8_t> (*garbage)(const PeerDatagram&);
  std::string expected;  // with {} for the port of the garbage's socket
};

std::vector<std::uint8_t> same_record(const PeerDatagram& d) { return quorvex::test::wire(*d.tracer); }
std::vector<std::uint8_t> earlier_seq(const PeerDatagram& d) {
  auto record = *d.tracer;
  record.seq -= 1;
  return quorvex::test::wire(record);
}
std::vector<std::uint8_t> short_answer(const PeerDatagram& d) {
  auto bytes = quorvex::test::wire(*d.tracer);
  bytes.resize(20);
  return bytes;
}

TEST(ClientBadAnswers, AreDroppedAndTheWaitGoesOn) {
  const BadAnswerCase cases[] = {
      {"stray from another port", 1, same_record, "DEBUG quorvex::quorvex_client: Ignoring response from 127.0.0.1:{}"},
      {"wrong seq", 0, earlier_seq, "ERROR quorvex::quorvex_client: Invalid seq, expected 1 got 0"},
      {"short answer", 0, short_answer, "ERROR quorvex::quorvex_client: Error in check_tracer: Invalid size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerServer peer(2, [&c](const PeerDatagram& datagram, const PeerServer& server) -> std::vector<PeerReply> {
      if (datagram.tracer && datagram.tracer->seq == 1)
        return {PeerReply{c.garbage_from, c.garbage(datagram)}, server.bounce(datagram)};
      return {server.bounce(datagram)};
    });
    Process client = start_quorvex(client_args(peer.first_port(), 1, "safe", "verbose"), {.rust_log = "debug"});
    const std::string expected = fmt::format(fmt::runtime(c.expected), peer.first_port() + c.garbage_from);
    ASSERT_TRUE(client.wait_for_line(Stream::Stderr, expected, 5s)) << client.output(Stream::Stderr);
    // The valid answer that follows is accepted: the walk loses nothing.
    ASSERT_TRUE(client.wait_for_line(
        Stream::Stderr, fmt::format("Tracer received, len: 28 src: 127.0.0.1:{}", peer.first_port()), 5s));
    ASSERT_TRUE(client.wait_for_line(Stream::Stderr, "Walker 1/1 completed walk in ", 5s));
    interrupt(client);
    EXPECT_EQ(summary_totals(client.output(Stream::Stdout)).lost, 0u);
  }
}

// ---------------------------------------------------------------- probe and set-up

TEST(ClientProbe, KeepsProbingUntilTheServerStarts) {
  const std::uint16_t port = PeerServer::find_free_block(2);
  Process client = start_quorvex(client_args(port, 1, "sequential"));
  const std::string sent = client_line(fmt::format("Probe sent to 127.0.0.1:{} 28 bytes", port));
  ASSERT_TRUE(client.wait_for_line(Stream::Stderr, sent, 3s));
  ASSERT_TRUE(client.wait_for_line(Stream::Stderr, "Connection refused (os error 111)", 3s))
      << client.output(Stream::Stderr);
  ASSERT_TRUE(client.wait_for_line(Stream::Stderr, sent, 3s));  // about a second later

  Process server = start_server(port, 2);
  ASSERT_TRUE(client.wait_for_line(Stream::Stderr, client_line(fmt::format("Probe response ports {} to {}", port, port + 1)),
                                   5s))
      << client.output(Stream::Stderr);
  ASSERT_TRUE(client.wait_for_line(Stream::Stderr, "Walker 1/1 completed first walk in ", 5s));
  interrupt(client);
  interrupt(server);
}

TEST(ClientProbe, DropsBadAnswersAndTakesTheRangeAsAnswered) {
  // Each probe is answered with a short record, another key, another
  // payload, then an answer with another seq and the range upside down.
  PeerServer peer(2, [](const PeerDatagram& datagram, const PeerServer& server) -> std::vector<PeerReply> {
    if (!datagram.tracer || datagram.tracer->seq != 0) return {server.bounce(datagram)};
    auto record = *datagram.tracer;
    auto short_record = quorvex::test::wire(record);
    short_record.resize(27);
    auto other_key = record;
    other_key.key += 1;
    auto other_payload = record;
    other_payload.payload += 1;
    auto valid = record;
    valid.seq = 5;
    valid.first_port = server.last_port();
    valid.last_port = server.first_port();
    return {{0, short_record},
            {0, quorvex::test::wire(other_key)},
            {0, quorvex::test::wire(other_payload)},
            {0, quorvex::test::wire(valid)}};
  });
  Process client = start_quorvex(client_args(peer.first_port(), 1, "sequential", "verbose"));
  for (const std::string& message :
       {client_line("Decode failed: Invalid size"), client_line("Invalid key in probe resonse"),
        client_line("Invalid payload in probe response"),
        client_line(fmt::format("Probe response ports {} to {}", peer.last_port(), peer.first_port())),
        // An empty target list: the first walk ends at once.
        client_line("Walker 1/1 completed first walk in ")}) {
    ASSERT_TRUE(client.wait_for_line(Stream::Stderr, message, 5s)) << message << "\n" << client.output(Stream::Stderr);
  }
  interrupt(client);
  peer.stop();
  std::size_t tracers = 0;
  for (const auto& datagram : peer.received()) tracers += datagram.tracer && datagram.tracer->seq != 0;
  EXPECT_EQ(tracers, 0u);
  EXPECT_EQ(summary_totals(client.output(Stream::Stdout)).sent, 0u);
}

TEST(ClientSetup, AnUnresolvableTargetEndsWithStatus1) {
  const auto result = quorvex::test::run_process(
      QUORVEX_BINARY,
      {.args = {"--key", "42", "--port", "6000", "nonexistent.invalid"},
       .env = quorvex::test::QuorvexEnv{.rust_log = std::nullopt}.changes()},
      30s);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, ExitStatus::exit(1));
  EXPECT_TRUE(std::regex_search(
      result.err, std::regex(R"(ERROR quorvex::quorvex_client: connect\(\) error: failed to lookup address information: .+\n)")))
      << result.err;
  EXPECT_EQ(result.err.find("Probe sent"), std::string::npos);
  EXPECT_EQ(result.out, "");
}

TEST(ClientSetup, ZeroSessionsFailsTheModeTaskAfterTheProbe) {
  PeerServer peer(2, quorvex::test::bounce_all);
  const auto result = quorvex::test::run_quorvex(client_args(peer.first_port(), 0, "safe"), {.rust_log = "debug"}, 10s);
  ASSERT_FALSE(result.timed_out) << result.err;
  // "Done" still comes, but a mode task that failed never ends as a success.
  EXPECT_EQ(result.status, ExitStatus::exit(1));
  EXPECT_EQ(result.out, "Done\n");
  const std::string& err = result.err;
  EXPECT_NE(err.find(client_line("Resolved IP address 127.0.0.1\n")), std::string::npos) << err;
  EXPECT_NE(err.find("\nmpsc bounded channel requires buffer > 0\n"), std::string::npos) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(panicked at src/client/client\.cpp:\d+:\d+:\n)"))) << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(ERROR quorvex: A main task panicked: JoinError::Panic\(Id\(\d+\), "mpsc bounded channel )"
                      R"(requires buffer > 0", \.\.\.\)\n)")))
      << err;
  EXPECT_EQ(err.find("Starting walker"), std::string::npos);
}

}  // namespace
