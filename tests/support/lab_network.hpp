// A small routed network for tests that need real ICMP errors: three network
// namespaces, client, router and server, joined by two veth pairs, with
// addresses from the benchmarking block 198.18.0.0/15:
//
//   client 198.18.1.2 (c0) --- (r0) 198.18.1.1 router 198.18.2.1 (r1) --- (s0) 198.18.2.2 server
//
// The router forwards and sends ICMP errors without rate limits; firewall
// rules (nft) can be put into it. The namespaces carry the test process's pid
// in their names and are removed when the LabNetwork is destroyed, also when
// a test fails half-way. Needs root, `ip netns` and `nft`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvex::test {

class LabNetwork {
 public:
  static constexpr const char* client_ip = "198.18.1.2";
  static constexpr const char* router_client_ip = "198.18.1.1";
  static constexpr const char* router_server_ip = "198.18.2.1";
  static constexpr const char* server_ip = "198.18.2.2";

  // Why this machine cannot build the network (not root, no `ip netns`, no
  // `nft`), or nullopt when it can.
  static std::optional<std::string> unavailable_reason();

  // Builds the network; throws std::runtime_error naming the command that
  // failed, with its output.
  LabNetwork();
  ~LabNetwork();
  LabNetwork(const LabNetwork&) = delete;
  LabNetwork& operator=(const LabNetwork&) = delete;

  const std::string& client() const { return names_[0]; }
  const std::string& router() const { return names_[1]; }
  const std::string& server() const { return names_[2]; }

  // Hands the receive work of every interface (each veth end, and loopback
  // in every namespace) to other CPUs (RPS), so a datagram and the ICMP
  // error it causes are processed alongside the program instead of within
  // its own send call: errors then arrive while the program is busy, and in
  // any order, as on a host whose NIC spreads packets over its CPUs.
  void spread_packet_processing() const;

  // Runs a command inside a namespace; throws on a non-zero exit status.
  void run_in(const std::string& netns, const std::vector<std::string>& command) const;
  // The arguments of `ip` that run `program` with `args` inside a namespace:
  // Process("ip", {.args = lab.exec_args(...)}).
  static std::vector<std::string> exec_args(const std::string& netns, const std::string& program,
                                            const std::vector<std::string>& args);

 private:
  std::vector<std::string> names_;
  std::vector<std::string> created_;
};

}  // namespace quorvex::test
