// The built server, run as a child process on loopback ports and driven by a
// raw UDP peer: its answers byte for byte, the port range it announces, what
// it counts and logs for bad datagrams and socket errors, and how it ends on
// a port in use or a range past port 65535.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/quorvex_run.hpp"
#include "support/report_totals.hpp"
#include "support/udp_peer.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using tracer::Tracer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t server_key = 18364758544493064720u;
constexpr std::uint64_t other_key = 12345678901234567890u;
const std::string loopback = "127.0.0.1";
// Where the tests look for free ports of their own: above the kernel's
// ephemeral range (32768 to 60999 by default), where no client socket lands.
constexpr std::uint16_t scan_first = 61100;
constexpr std::uint16_t scan_last = 62999;

Bytes wire(const Tracer& tracer) {
  const auto bytes = tracer.to_bytes();
  return {bytes.begin(), bytes.end()};
}

// The answer a bouncer owes: the request's first 24 bytes, then the range.
Bytes expected_answer(const Bytes& request, std::uint16_t first_port, std::uint16_t last_port) {
  Bytes answer(request.begin(), request.begin() + 24);
  for (std::uint16_t port : {first_port, last_port}) {
    answer.push_back(static_cast<std::uint8_t>(port >> 8));
    answer.push_back(static_cast<std::uint8_t>(port & 0xff));
  }
  return answer;
}

// A server with the tests' key, logging DEBUG events unless a test asks for
// another filter. A target of nullopt leaves the server its default address.
Process start_server(QuorvexArgs args, std::string rust_log = "debug") {
  args.server = true;
  args.key = server_key;
  return start_quorvex(args, {.rust_log = std::move(rust_log)});
}

// Sends `request` to the bouncer on `port` and returns its answer, which
// repeats the request's first 24 bytes.
std::optional<Bytes> exchange(UdpPeer& peer, std::uint16_t port, const Bytes& request,
                              std::chrono::milliseconds timeout = 2s) {
  auto answer = peer.request(request, loopback, port, 24, timeout);
  if (!answer) return std::nullopt;
  return std::move(answer->bytes);
}

// The bouncers bind after the server has started: probes every port until it
// answers. Returns how many probes were answered, which the server counts.
std::uint64_t wait_until_answering(Process& server, UdpPeer& peer, std::uint16_t first_port, unsigned count) {
  std::uint64_t answered = 0;
  for (unsigned offset = 0; offset < count; ++offset) {
    server.poll_output();
    const auto port = static_cast<std::uint16_t>(first_port + offset);
    bool up = false;
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
      const Tracer probe{.seq = 0xffff000000000000u + attempt, .key = server_key, .payload = offset};
      up = exchange(peer, port, wire(probe), 50ms).has_value();
    }
    if (!up) ADD_FAILURE() << "no bouncer answers on port " << port;
    answered += up;
  }
  return answered;
}

// The JSON log lines of the process's standard error so far.
std::vector<nlohmann::json> json_log(Process& server) {
  server.poll_output();
  std::vector<nlohmann::json> events;
  for (const auto& line : split_lines(server.output(Stream::Stderr))) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::string> messages_containing(const std::vector<nlohmann::json>& events, std::string_view level,
                                             std::string_view needle) {
  std::vector<std::string> found;
  for (const auto& event : events) {
    const std::string message = event.value("message", "");
    if (event.value("level", "") == level && message.find(needle) != std::string::npos) found.push_back(message);
  }
  return found;
}

// A JSON log line without its timestamp, to compare the rest byte for byte.
std::string without_timestamp(const std::string& line) {
  constexpr std::string_view start = R"({"timestamp":")";
  if (!line.starts_with(start)) return line;
  const auto end = line.find("\",", start.size());
  return end == std::string::npos ? line : std::string("{").append(line, end + 2);
}

// Whether a text log line is the ERROR of a bouncer that could not bind `port`.
bool is_bind_failure(std::string_view line, std::uint16_t port) {
  constexpr std::string_view head = " ERROR quorvex::quorvex_server: Bouncer id ";
  const std::string tail =
      fmt::format(" failed to listen on 127.0.0.1:{}, error: Address already in use (os error 98)", port);
  const auto at = line.find(head);
  if (at == std::string_view::npos || !line.ends_with(tail)) return false;
  const std::string_view id = line.substr(at + head.size(), line.size() - tail.size() - at - head.size());
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

std::uint16_t free_ports_or_zero(unsigned count) {
  return find_free_udp_ports(loopback, count, scan_first, scan_last).value_or(0);
}

// ---------------------------------------------------------------- answers

TEST(ServerAnswer, RepeatsTheFirst24BytesAndCarriesTheRange) {
  const std::uint16_t port = free_ports_or_zero(1);
  if (port == 0) GTEST_SKIP() << "no free loopback port";
  Process server = start_server({.port = port});
  UdpPeer peer;
  wait_until_answering(server, peer, port, 1);

  const Bytes trailing(12, 0xee);
  Bytes long_datagram = wire(Tracer{.seq = 77, .key = server_key, .payload = 78});
  long_datagram.insert(long_datagram.end(), trailing.begin(), trailing.end());
  const struct {
    const char* name;
    Bytes request;
  } cases[] = {
      {"tracer", wire(Tracer{.seq = 1, .key = server_key, .payload = 3})},
      {"probe with seq 0 and ports 0", wire(Tracer{.seq = 0, .key = server_key, .payload = 0x1234})},
      {"port fields ignored", wire(Tracer{.seq = 9, .key = server_key, .payload = 5, .first_port = 6009, .last_port = 1})},
      {"all bits set", wire(Tracer{.seq = ~0ull, .key = server_key, .payload = ~0ull, .first_port = 0xffff, .last_port = 0xffff})},
      {"40 bytes: the first 28 count", long_datagram},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto answer = exchange(peer, port, test_case.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, expected_answer(test_case.request, port, port));
  }
}

struct RangeCase {
  const char* name;
  std::uint16_t base_port;  // 0: a free run of loopback ports
  unsigned sessions;
};

void PrintTo(const RangeCase& range, std::ostream* out) { *out << range.name; }

class ServerRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ServerRange, EveryBouncerAnnouncesTheWholeRange) {
  const RangeCase& range = GetParam();
  const std::uint16_t base = range.base_port != 0 ? range.base_port : free_ports_or_zero(range.sessions);
  if (base == 0 || !find_free_udp_ports(loopback, range.sessions, base, 65535).has_value() ||
      *find_free_udp_ports(loopback, range.sessions, base, 65535) != base)
    GTEST_SKIP() << "loopback ports from " << base << " are busy";
  const auto last = static_cast<std::uint16_t>(base + range.sessions - 1);
  Process server = start_server({.port = base, .sessions = range.sessions});
  UdpPeer peer;
  wait_until_answering(server, peer, base, range.sessions);

  for (unsigned offset = 0; offset < range.sessions; ++offset) {
    const auto port = static_cast<std::uint16_t>(base + offset);
    const Bytes request = wire(Tracer{.seq = offset + 1, .key = server_key, .payload = port});
    const auto answer = exchange(peer, port, request);
    ASSERT_TRUE(answer.has_value()) << "port " << port;
    ASSERT_EQ(*answer, expected_answer(request, base, last)) << "port " << port;
  }

  // Each bouncer names itself by its own task id and logs its listen
  // address, after its counter block was registered.
  const auto events = json_log(server);
  std::set<std::string> ids, addresses;
  int registrations = 0;
  for (const auto& event : events) {
    const std::string message = event.value("message", "");
    if (message == "Actor handle received bouncer counters") ++registrations;
    if (const auto id = bouncer_id(message)) {
      ids.insert(*id);
      addresses.insert(event.value("listen_addr", ""));
      const std::string address = event.value("listen_addr", "");
      const int port_offset = std::stoi(address.substr(loopback.size() + 1)) - base;
      EXPECT_GT(registrations, port_offset) << "bouncer started before its registration: " << address;
    }
  }
  EXPECT_EQ(ids.size(), range.sessions);
  EXPECT_EQ(addresses.size(), range.sessions);
  EXPECT_EQ(*addresses.begin(), fmt::format("{}:{}", loopback, base));
}

INSTANTIATE_TEST_SUITE_P(Ranges, ServerRange,
                         ::testing::Values(RangeCase{"OneSession", 0, 1}, RangeCase{"ThreeSessions", 0, 3},
                                           RangeCase{"TopPortAlone", 65535, 1},
                                           RangeCase{"UpToTheTopPort", 65000, 536}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every walker starts at the first port, so that port gets a tracer from
// each of them at once. A bouncer held still meanwhile (SIGSTOP) must find
// them all in its socket afterwards and answer each one.
TEST(ServerAnswer, ABurstOfAThousandTracersToOnePortIsAnsweredInFull) {
  constexpr unsigned burst = 1000;
  // 1000 queued 28-byte datagrams take about 1 MiB of receive buffer; the
  // kernel caps what a socket may ask for at net.core.rmem_max.
  std::ifstream rmem_max_file("/proc/sys/net/core/rmem_max");
  std::uint64_t rmem_max = 0;
  if (!(rmem_max_file >> rmem_max) || rmem_max < (2u << 20))
    GTEST_SKIP() << "net.core.rmem_max is " << rmem_max << " bytes: a socket may not hold the burst";

  const std::uint16_t port = free_ports_or_zero(1);
  ASSERT_NE(port, 0) << "no free port";
  Process server = start_server({.port = port}, "info");
  UdpPeer peer;
  const int room = 4 << 20;  // for the answers, which come back all at once too
  ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  const std::uint64_t probes = wait_until_answering(server, peer, port, 1);
  ASSERT_EQ(probes, 1u);

  ASSERT_TRUE(server.send_signal(SIGSTOP));
  for (unsigned i = 0; i < burst; ++i) {
    const Tracer tracer{.seq = i + 1, .key = server_key, .payload = i};
    ASSERT_FALSE(peer.send_to(wire(tracer), loopback, port)) << "send " << i;
  }
  ASSERT_TRUE(server.send_signal(SIGCONT));

  std::set<std::uint64_t> answered;
  while (answered.size() < burst) {
    const auto answer = peer.receive(2s);
    if (!answer) break;
    const auto record = quorvex::tracer::Tracer::from_bytes(answer->bytes);
    if (record && record->seq >= 1 && record->seq <= burst) answered.insert(record->seq);
  }
  EXPECT_EQ(answered.size(), burst);
}

// A server on a wildcard address answers each tracer from the address it was
// sent to, so a client reaches it through any address of the host: here
// 127.0.0.2, while routing would answer from 127.0.0.1, an answer that the
// client's connected probe socket and its walkers never take.
TEST(ServerAnswer, AWildcardServerAnswersFromTheAddressTheClientTargets) {
  constexpr unsigned sessions = 2;
  constexpr std::uint64_t answers_wanted = 1000;
  const std::string other_address = "127.0.0.2";
  const struct {
    const char* name;
    std::optional<std::string> listen;  // nullopt: no target, so 0.0.0.0
    const char* wildcard;
  } cases[] = {{"no target", std::nullopt, "0.0.0.0"}, {"IPv6 wildcard, IPv4-mapped peers", "::", "::"}};
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto base = find_free_udp_ports(test_case.wildcard, sessions, scan_first, scan_last);
    if (!base) {
      ADD_FAILURE() << "no free ports on " << test_case.wildcard;
      continue;
    }
    Process server = start_server({.port = *base, .sessions = sessions, .target = test_case.listen});
    UdpPeer peer;
    wait_until_answering(server, peer, *base, sessions);

    Process client = start_quorvex({.key = server_key, .port = *base, .sessions = 2, .target = other_address});
    ReportTotals client_totals;
    EXPECT_TRUE(client_totals.read_until(
        client, [&](const ReportTotals& t) { return t["pkts_rcvd"] >= answers_wanted; }, 5s))
        << client_totals.describe() << "\n"
        << client.output(Stream::Stderr);
    EXPECT_EQ(client_totals["pkts_lost"], 0u);
    // While the client still runs (once it ends, its last tracers' answers
    // are refused): the server counts no refused answer.
    ReportTotals server_totals;
    EXPECT_TRUE(server_totals.read_until(
        server, [&](const ReportTotals& t) { return t["pkts_sent"] >= answers_wanted; }, 5s))
        << server_totals.describe();
    for (const char* counter : {"recv_error", "send_error", "icmp_port_unreachable", "icmp_host_unreachable",
                                "icmp_network_unreachable"})
      EXPECT_EQ(server_totals[counter], 0u) << counter;
  }
}

TEST(ServerStart, LogsItsStartEventsWithTheirFields) {
  const std::uint16_t base = free_ports_or_zero(2);
  if (base == 0) GTEST_SKIP() << "no free loopback ports";
  Process server = start_server({.port = base, .sessions = 2});
  const auto start = server.find_line(Stream::Stderr, "\"Starting server\"", 5s);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(without_timestamp(*start),
            fmt::format(R"({{"level":"INFO","message":"Starting server","listen_addr":"127.0.0.1","base_port":{},)"
                        R"("num_sessions":2,"output_mode":"json","target":"quorvex::quorvex_server"}})",
                        base));
  const auto key = server.find_line(Stream::Stderr, "\"key\":", 5s);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(without_timestamp(*key),
            fmt::format(R"({{"level":"DEBUG","key":{},"target":"quorvex::quorvex_server"}})", server_key));
}

// ---------------------------------------------------------------- counters

TEST(ServerCounters, DropsBadDatagramsAndCountsEveryOne) {
  const std::uint16_t port = free_ports_or_zero(1);
  if (port == 0) GTEST_SKIP() << "no free loopback port";
  Process server = start_server({.port = port});
  UdpPeer peer;
  const std::uint64_t probes = wait_until_answering(server, peer, port, 1);

  const Bytes wrong_key = wire(Tracer{.seq = 2, .key = other_key, .payload = 2});
  const Bytes full = wire(Tracer{.seq = 5, .key = server_key, .payload = 5});
  const Bytes empty;
  const Bytes short_by_one(full.begin(), full.end() - 1);
  for (const Bytes* dropped : {&wrong_key, &empty, &short_by_one}) ASSERT_FALSE(peer.send_to(*dropped, loopback, port));
  // The bouncer handles datagrams in order: the first answer to come back
  // must be the one to this record, so none of the three was answered.
  ASSERT_FALSE(peer.send_to(full, loopback, port));
  const auto first_answer = peer.receive(2s);
  ASSERT_TRUE(first_answer.has_value());
  EXPECT_EQ(first_answer->bytes, expected_answer(full, port, port));
  EXPECT_FALSE(peer.receive(200ms).has_value());

  const std::uint64_t received = probes + 4;
  ReportTotals totals;
  ASSERT_TRUE(totals.read_until(server, [&](const ReportTotals& t) { return t["pkts_rcvd"] >= received; }, 5s))
      << totals.describe();
  ASSERT_TRUE(totals.read_reports(server, 2, 5s));  // nothing more comes
  EXPECT_EQ(totals["pkts_rcvd"], received) << totals.describe();
  EXPECT_EQ(totals["pkts_sent"], probes + 1);
  EXPECT_EQ(totals["invalid_key"], 1u);
  EXPECT_EQ(totals["decode_error"], 2u);
  for (const char* counter : {"recv_error", "send_error", "icmp_port_unreachable", "icmp_host_unreachable",
                              "icmp_network_unreachable"})
    EXPECT_EQ(totals[counter], 0u) << counter;
  EXPECT_EQ(totals["pkts_rcvd"], totals["decode_error"] + totals["invalid_key"] + totals["pkts_sent"]);
  EXPECT_TRUE(totals.other_lines().empty());

  const auto events = json_log(server);
  const auto started = messages_containing(events, "DEBUG", "Starting bouncer id ");
  ASSERT_EQ(started.size(), 1u);
  const auto id = bouncer_id(started[0]);
  ASSERT_TRUE(id) << started[0];
  EXPECT_EQ(messages_containing(events, "DEBUG", "invalid key"),
            std::vector<std::string>{fmt::format("Bouncer id {} invalid key {} expected key {}", *id, other_key, server_key)});
  const std::string decode_failed =
      fmt::format("Bouncer id {} deserialization failed on packet from {}, error: Invalid size", *id, peer.address());
  EXPECT_EQ(messages_containing(events, "ERROR", "deserialization failed"),
            (std::vector<std::string>{decode_failed, decode_failed}));
}

TEST(ServerCounters, AnswersToAPortNobodyListensOnCountAsPortUnreachable) {
  if (!raw_sockets_allowed()) GTEST_SKIP() << "needs CAP_NET_RAW to send from a port nobody listens on";
  const std::uint16_t port = free_ports_or_zero(1);
  const auto closed = find_free_udp_ports(loopback, 1, 63000, 63999);
  if (port == 0 || !closed) GTEST_SKIP() << "no free loopback ports";
  Process server = start_server({.port = port});
  UdpPeer peer;
  const std::uint64_t probes = wait_until_answering(server, peer, port, 1);

  // Each answer to the closed port comes back as an ICMP port-unreachable
  // error; the answers to the peer in between must all go out regardless.
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    const Bytes lost = wire(Tracer{.seq = 1000u + round, .key = server_key});
    ASSERT_FALSE(send_udp_from(loopback, *closed, loopback, port, lost));
    std::this_thread::sleep_for(5ms);  // stays within the kernel's ICMP rate limit
    const Bytes answered = wire(Tracer{.seq = 2000u + round, .key = server_key});
    const auto answer = exchange(peer, port, answered);
    ASSERT_TRUE(answer.has_value()) << "round " << round;
  }

  const std::uint64_t received = probes + 2 * rounds;
  ReportTotals totals;
  ASSERT_TRUE(totals.read_until(
      server, [&](const ReportTotals& t) { return t["pkts_rcvd"] >= received && t["icmp_port_unreachable"] >= rounds; },
      5s))
      << totals.describe();
  ASSERT_TRUE(totals.read_reports(server, 2, 5s));
  EXPECT_EQ(totals["pkts_rcvd"], received) << totals.describe();
  EXPECT_EQ(totals["pkts_sent"], received);
  EXPECT_EQ(totals["icmp_port_unreachable"], std::uint64_t{rounds});
  for (const char* counter : {"invalid_key", "decode_error", "recv_error", "send_error", "icmp_host_unreachable",
                              "icmp_network_unreachable"})
    EXPECT_EQ(totals[counter], 0u) << counter;

  const auto events = json_log(server);
  const auto started = messages_containing(events, "DEBUG", "Starting bouncer id ");
  ASSERT_EQ(started.size(), 1u);
  const auto id = bouncer_id(started[0]);
  ASSERT_TRUE(id) << started[0];
  const std::string refused =
      fmt::format("Bouncer id {} port unreachable on recv_from(): Connection refused (os error 111)", *id);
  EXPECT_EQ(messages_containing(events, "DEBUG", "unreachable"), std::vector<std::string>(rounds, refused));
}

// ---------------------------------------------------------------- ends

TEST(ServerStart, PortInUseEndsTheProcessWithStatus1) {
  const std::uint16_t base = free_ports_or_zero(3);
  if (base == 0) GTEST_SKIP() << "no free loopback ports";
  const auto busy = static_cast<std::uint16_t>(base + 1);
  UdpPeer holder(loopback, busy);
  const struct {
    const char* rust_log;
    bool line_shown;
  } cases[] = {{"error", true}, {"off", false}};
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.rust_log);
    Process server = start_server({.port = base, .sessions = 3, .output_mode = "standard"}, test_case.rust_log);
    EXPECT_EQ(server.wait(10s), ExitStatus::exit(1));
    int shown = 0;
    for (const auto& line : split_lines(server.output(Stream::Stderr))) shown += is_bind_failure(line, busy);
    EXPECT_EQ(shown, test_case.line_shown ? 1 : 0) << server.output(Stream::Stderr);
    EXPECT_EQ(server.output(Stream::Stdout).find("Done"), std::string::npos);
  }
}

TEST(ServerStart, ListenHostThatIsNotFoundEndsTheProcessWithStatus1) {
  // The host is looked up once for all bouncers; each one reports the
  // lookup's failure as its own failure to listen. An empty host is refused
  // by the resolver at once, without asking a name server.
  const std::uint16_t base = free_ports_or_zero(1);
  if (base == 0) GTEST_SKIP() << "no free loopback port";
  Process server = start_server({.port = base, .target = ""});
  EXPECT_EQ(server.wait(10s), ExitStatus::exit(1));
  const auto events = json_log(server);
  const auto started = messages_containing(events, "DEBUG", "Starting bouncer id ");
  ASSERT_EQ(started.size(), 1u);
  const auto id = bouncer_id(started[0]);
  ASSERT_TRUE(id) << started[0];
  EXPECT_EQ(messages_containing(events, "ERROR", "failed to listen"),
            std::vector<std::string>{fmt::format("Bouncer id {} failed to listen on :{}, error: failed to lookup "
                                                 "address information: Name or service not known",
                                                 *id, base)});
  EXPECT_EQ(server.output(Stream::Stdout).find("Done"), std::string::npos);
}

TEST(ServerStart, RangePastPort65535IsRefusedBeforeAnyBind) {
  const struct {
    std::uint16_t base_port;
    unsigned sessions;
  } cases[] = {{65000, 600}, {65535, 2}, {2, 65535}};
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.base_port);
    Process server = start_server({.port = test_case.base_port, .sessions = test_case.sessions});
    EXPECT_EQ(server.wait(10s), ExitStatus::exit(2));
    const auto events = json_log(server);
    EXPECT_EQ(messages_containing(events, "ERROR", "Port range"),
              std::vector<std::string>{fmt::format("Port range does not fit: base port {} with {} sessions would "
                                                   "pass port 65535",
                                                   test_case.base_port, test_case.sessions)});
    EXPECT_TRUE(messages_containing(events, "DEBUG", "Starting bouncer").empty());
    EXPECT_TRUE(messages_containing(events, "DEBUG", "Actor handle received").empty());
  }
}

TEST(ServerStart, ZeroSessionsReturnsAtOnce) {
  Process server = start_server({.port = scan_first, .sessions = 0});
  EXPECT_EQ(server.wait(10s), ExitStatus::exit(0));
  // "Done" comes before the first report (one interval after the
  // aggregator started): start_server returned at once.
  EXPECT_TRUE(server.output(Stream::Stdout).starts_with("Done\n")) << server.output(Stream::Stdout);
  const auto events = json_log(server);
  EXPECT_EQ(messages_containing(events, "INFO", "Starting server").size(), 1u);
  EXPECT_EQ(messages_containing(events, "INFO", "A main task closed").size(), 1u);
  for (const char* absent : {"Starting bouncer", "Bouncer task", "Actor handle received"})
    EXPECT_TRUE(messages_containing(events, "DEBUG", absent).empty() &&
                messages_containing(events, "INFO", absent).empty())
        << absent;
}

}  // namespace
}  // namespace quorvex::test
