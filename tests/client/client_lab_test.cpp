// The client and the server binaries on either side of a router made of
// network namespaces, with an nftables rule on the router that drops or
// rejects the tracers to one port of the range. Needs root, ip and nft;
// skipped elsewhere. The namespaces are removed again whatever happens.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/quorvex_run.hpp"

namespace {

using quorvex::test::ExitStatus;
using quorvex::test::Process;
using quorvex::test::Stream;
using quorvex::test::start_quorvex_in;
using namespace std::chrono_literals;

constexpr std::uint16_t base_port = 6000;
constexpr unsigned num_ports = 5;
constexpr std::uint16_t filtered_port = 6002;
constexpr unsigned walkers = 2;
constexpr auto client_address = "198.18.1.2";
constexpr auto server_address = "198.18.2.2";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The standard output of a shell command.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Client 198.18.1.2 -- 198.18.1.1 router 198.18.2.1 -- 198.18.2.2 server.
class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!run("command -v ip") || !run("command -v nft")) GTEST_SKIP() << "needs ip and nft";
    static std::atomic<int> count{0};
    const std::string prefix = fmt::format("qvx{}-{}", ::getpid(), count++);
    client_ns_ = prefix + "c";
    router_ns_ = prefix + "r";
    server_ns_ = prefix + "s";
    for (const std::string* ns : {&client_ns_, &router_ns_, &server_ns_}) {
      if (!run("ip netns add " + *ns)) GTEST_SKIP() << "cannot create network namespaces";
      created_.push_back(*ns);
    }
    const std::vector<std::string> commands = {
        fmt::format("ip -n {} link add c0 type veth peer name r0 netns {}", client_ns_, router_ns_),
        fmt::format("ip -n {} link add s0 type veth peer name r1 netns {}", server_ns_, router_ns_),
        fmt::format("ip -n {} addr add 198.18.1.2/24 dev c0", client_ns_),
        fmt::format("ip -n {} addr add 198.18.1.1/24 dev r0", router_ns_),
        fmt::format("ip -n {} addr add 198.18.2.1/24 dev r1", router_ns_),
        fmt::format("ip -n {} addr add 198.18.2.2/24 dev s0", server_ns_),
        fmt::format("ip -n {} link set lo up", client_ns_),
        fmt::format("ip -n {} link set lo up", router_ns_),
        fmt::format("ip -n {} link set lo up", server_ns_),
        fmt::format("ip -n {} link set c0 up", client_ns_),
        fmt::format("ip -n {} link set r0 up", router_ns_),
        fmt::format("ip -n {} link set r1 up", router_ns_),
        fmt::format("ip -n {} link set s0 up", server_ns_),
        fmt::format("ip -n {} route add default via 198.18.1.1", client_ns_),
        fmt::format("ip -n {} route add default via 198.18.2.1", server_ns_),
        fmt::format("ip netns exec {} sysctl -qw net.ipv4.ip_forward=1", router_ns_),
        fmt::format("ip netns exec {} nft add table inet lab", router_ns_),
        fmt::format("ip netns exec {} nft add chain inet lab forward "
                    "'{{ type filter hook forward priority 0; policy accept; }}'",
                    router_ns_),
    };
    for (const auto& command : commands) ASSERT_TRUE(run(command)) << command;
  }

  void TearDown() override {
    for (const auto& ns : created_) run("ip netns del " + ns);
  }

  // Adds the rule that the router applies to the tracers to `filtered_port`.
  void filter_port(const std::string& verdict) {
    const std::string command =
        fmt::format("ip netns exec {} nft add rule inet lab forward ip daddr {} udp dport {} {}", router_ns_,
                    server_address, filtered_port, verdict);
    ASSERT_TRUE(run(command)) << command;
  }

  // Runs server and client for a few walks and checks that every loss is a
  // tracer to the filtered port, one per walk and walker.
  void expect_one_loss_per_walk_on_the_filtered_port() {
    // The program's defaults for the rest: reports every second, in the
    // standard form, from every address.
    Process server = start_quorvex_in(server_ns_, {.server = true,
                                                   .key = 42,
                                                   .port = base_port,
                                                   .sessions = num_ports,
                                                   .interval_ms = std::nullopt,
                                                   .output_mode = std::nullopt,
                                                   .target = std::nullopt});
    // Every bouncer has bound its port before the client starts: a tracer to
    // a port not yet bound would be lost too.
    const std::string list_ports = fmt::format("ip netns exec {} ss -Hnul 'sport >= :{} and sport <= :{}'",
                                               server_ns_, base_port, base_port + num_ports - 1);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (quorvex::test::split_lines(output_of(list_ports)).size() < num_ports) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << output_of(list_ports);
      std::this_thread::sleep_for(20ms);
    }
    Process client = start_quorvex_in(client_ns_,
                                      {.key = 42,
                                       .port = base_port,
                                       .sessions = walkers,
                                       .interval_ms = 1000,
                                       .client_mode = "parallel",
                                       .output_mode = "verbose",
                                       .target = server_address},
                                      {.rust_log = "quorvex::quorvex_client=debug,info"});
    ASSERT_TRUE(client.wait_for_line(Stream::Stderr, "walkers have completed first walk", 10s))
        << client.output(Stream::Stderr);
    std::this_thread::sleep_for(2500ms);  // two or three more walks
    for (Process* process : {&client, &server}) {
      ASSERT_TRUE(process->send_signal(SIGINT));
      const auto status = process->wait(5s);
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, ExitStatus::exit(0));
    }

    const std::string err = client.output(Stream::Stderr);
    EXPECT_EQ(err.find("receive error"), std::string::npos) << err;
    std::map<std::string, int> walk_starts, timeouts;
    static const std::regex sent(R"(Walker (\d+) sent tracer to 198\.18\.2\.2:6000 28 bytes)");
    static const std::regex timeout(R"(Walker (\d+) timeout on (\S+))");
    std::uint64_t total_timeouts = 0;
    for (const auto& line : quorvex::test::split_lines(err)) {
      std::smatch match;
      if (std::regex_search(line, match, sent)) ++walk_starts[match[1]];
      if (std::regex_search(line, match, timeout)) {
        EXPECT_EQ(match[2], fmt::format("{}:{}", server_address, filtered_port)) << line;
        ++timeouts[match[1]];
        ++total_timeouts;
      }
    }
    ASSERT_EQ(walk_starts.size(), walkers) << err;
    for (const auto& [walker, starts] : walk_starts) {
      EXPECT_GE(starts, 3) << "walker " << walker;
      // The walk under way may not have reached the filtered port yet.
      EXPECT_GE(timeouts[walker], starts - 1) << "walker " << walker;
      EXPECT_LE(timeouts[walker], starts) << "walker " << walker;
    }

    static const std::regex summary(R"(Client summary:\n.*pkts_sent: (\d+) pkts_rcvd: (\d+) pkts_lost: (\d+)\n)");
    const std::string out = client.output(Stream::Stdout);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, summary)) << out;
    const std::uint64_t lost = std::stoull(match[3]);
    EXPECT_LE(lost, total_timeouts);
    EXPECT_GE(lost + walkers, total_timeouts);
  }

  std::string client_ns_, router_ns_, server_ns_;
  std::vector<std::string> created_;
};

TEST_F(Lab, ARouterDroppingOnePortCostsOneLossPerWalk) {
  filter_port("drop");
  expect_one_loss_per_walk_on_the_filtered_port();
}

TEST_F(Lab, ARouterRejectingOnePortWithPortUnreachableCountsThemLost) {
  filter_port("reject with icmp type port-unreachable");
  expect_one_loss_per_walk_on_the_filtered_port();
}

}  // namespace
