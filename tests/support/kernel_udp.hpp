// The kernel's own UDP accounting, for tests that reconcile what a program
// counted with what the kernel delivered or dropped: the namespace-wide Udp
// counters of /proc/net/snmp and the per-socket drop counts of /proc/net/udp.
// A test can first move into a network namespace of its own, so that these
// counters see its traffic only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quorvex::test {

struct UdpSnmp {
  std::uint64_t in_datagrams = 0;
  std::uint64_t no_ports = 0;
  std::uint64_t in_errors = 0;  // every datagram dropped on receipt, buffer overflows included
  std::uint64_t out_datagrams = 0;
  std::uint64_t rcvbuf_errors = 0;  // dropped because the socket's receive buffer was full
};

// The "Udp:" counters of the calling process's network namespace; nullopt
// when they cannot be read.
std::optional<UdpSnmp> read_udp_snmp();

// The sum of the drop counters of the IPv4 UDP sockets bound to any of these
// local ports.
std::uint64_t udp_socket_drops(std::span<const std::uint16_t> local_ports);

// Moves the calling process (call it before any thread or child is started)
// into a new network namespace with its loopback interface up, so that the
// counters above and every port belong to this test alone. Children started
// afterwards share it. false when not permitted (not root): the process then
// stays where it was. Throws std::system_error when loopback cannot be set up.
bool enter_private_network();

}  // namespace quorvex::test
