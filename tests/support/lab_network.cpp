/*
 * Builds and removes the three-namespace test network by running ip, sysctl and sh as child
 * processes through run_process, each limited to command_timeout. must_run turns a non-zero exit
 * or a timeout into std::runtime_error carrying the command and its output, and succeeds turns
 * that into a bool for probes and cleanup. The constructor adds each namespace to created_ as soon
 * as it exists, and both its failure path and the destructor delete just those, ignoring errors.
 */
#include "support/lab_network.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "support/process.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
constexpr auto command_timeout = 20s;

// Runs a command to its end; throws when it fails.
void must_run(const std::vector<std::string>& command) {
  const auto result = run_process(command.front(), {.args = {command.begin() + 1, command.end()}}, command_timeout);
  if (result.status != ExitStatus::exit(0)) {
    std::string text;
    for (const auto& word : command) text += word + " ";
    // The parentheses stay empty when the command failed without timing out; stderr comes before
    // stdout.
    throw std::runtime_error("`" + text + "` failed (" + (result.timed_out ? "timed out" : "") + "): " + result.err +
                             result.out);
  }
}

bool succeeds(const std::vector<std::string>& command) {
  try {
    must_run(command);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> LabNetwork::unavailable_reason() {
  // Checked in order, so only the first missing requirement is reported.
  if (::geteuid() != 0) return "needs root";
  if (!succeeds({"ip", "netns", "list"})) return "`ip netns` is not available";
  if (!succeeds({"nft", "--version"})) return "`nft` is not available";
  return std::nullopt;
}

LabNetwork::LabNetwork() {
  static std::atomic<int> serial{0};
  // The pid and a per-process counter keep names apart across test processes and across several
  // networks in one process, e.g. qvx-router-4242-0 then qvx-router-4242-1.
  const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(serial++);
  names_ = {"qvx-client-" + suffix, "qvx-router-" + suffix, "qvx-server-" + suffix};
  try {
    for (const auto& name : names_) {
      must_run({"ip", "netns", "add", name});
      created_.push_back(name);
    }
    // Each veth pair is created with its two ends already placed in their namespaces.
    must_run({"ip", "link", "add", "c0", "netns", client(), "type", "veth", "peer", "name", "r0", "netns", router()});
    must_run({"ip", "link", "add", "s0", "netns", server(), "type", "veth", "peer", "name", "r1", "netns", router()});
    const auto in = [](const std::string& netns, std::vector<std::string> args) {
      args.insert(args.begin(), {"ip", "-n", netns});
      must_run(args);
    };
    in(client(), {"addr", "add", std::string(client_ip) + "/24", "dev", "c0"});
    in(router(), {"addr", "add", std::string(router_client_ip) + "/24", "dev", "r0"});
    in(router(), {"addr", "add", std::string(router_server_ip) + "/24", "dev", "r1"});
    in(server(), {"addr", "add", std::string(server_ip) + "/24", "dev", "s0"});
    for (const auto& [netns, device] : {std::pair{client(), "c0"}, {router(), "r0"}, {router(), "r1"}, {server(), "s0"}})
      in(netns, {"link", "set", device, "up"});
    for (const auto& netns : names_) in(netns, {"link", "set", "lo", "up"});
    in(client(), {"route", "add", "default", "via", router_client_ip});
    in(server(), {"route", "add", "default", "via", router_server_ip});
    // Every rejected datagram must get its ICMP error: no rate limits.
    run_in(router(), {"sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv4.icmp_ratelimit=0",
                      "net.ipv4.icmp_msgs_per_sec=1000000", "net.ipv4.icmp_msgs_burst=1000000"});
  } catch (...) {
    // Deletes only the namespaces that were made, then rethrows the original exception.
    for (const auto& name : created_) succeeds({"ip", "netns", "del", name});
    throw;
  }
}

LabNetwork::~LabNetwork() {
  // Removing a namespace removes its veth ends with it.
  for (const auto& name : created_) succeeds({"ip", "netns", "del", name});
}

void LabNetwork::spread_packet_processing() const {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A hexadecimal mask of the online CPUs: 4 CPUs give (1 << 4) - 1 = f; from 32 CPUs on only the
  // first 32 are used, and a count below 1 counts as 1.
  const std::string mask = cpus >= 32 ? "ffffffff" : fmt::format("{:x}", (1ul << std::max(cpus, 1l)) - 1);
  for (const auto& [netns, device] : {std::pair{client(), "c0"}, {router(), "r0"}, {router(), "r1"}, {server(), "s0"},
                                      {client(), "lo"}, {router(), "lo"}, {server(), "lo"}})
    run_in(netns, {"sh", "-c", fmt::format("echo {} > /sys/class/net/{}/queues/rx-0/rps_cpus", mask, device)});
}

void LabNetwork::run_in(const std::string& netns, const std::vector<std::string>& command) const {
  std::vector<std::string> full{"ip", "netns", "exec", netns};
  full.insert(full.end(), command.begin(), command.end());
  must_run(full);
}

std::vector<std::string> LabNetwork::exec_args(const std::string& netns, const std::string& program,
                                               const std::vector<std::string>& args) {
  // No leading "ip": the caller passes "ip" as the program.
  std::vector<std::string> full{"netns", "exec", netns, program};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

}  // namespace quorvex::test
