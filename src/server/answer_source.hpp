// The address a wildcard bouncer answers from. A bouncer bound to one address
// answers from it. One bound to the wildcard address would answer from
// whatever address routing picks, and a client that sent its tracer to
// another address of this host (a secondary address, a VIP, 127.0.0.2) drops
// an answer from an address it did not send to. So the wildcard bouncer has
// each receive tell it the address the tracer came to (IP_PKTINFO,
// IPV6_PKTINFO) and names it as the source of the answer's send: still one
// receive and one send per answer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace quorvex::quorvex_server {

// Room for the control messages of one receive on a wildcard socket: an IPv6
// socket brings both for an IPv4 datagram.
inline constexpr std::size_t receive_control_space =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
// Room for the one control message of an answer: its source address.
inline constexpr std::size_t answer_control_space = CMSG_SPACE(sizeof(in6_pktinfo));

// The address an answer is sent from: unset (routing picks, as for a bound
// socket), or the address its tracer was sent to.
struct AnswerSource {
  sa_family_t family = AF_UNSPEC;
  union {
    in_addr v4;
    in6_addr v6;
  } address{};

  // Reads it from a receive's control messages. For an IPv4 datagram (also
  // one from an IPv4-mapped peer of an IPv6 socket) IP_PKTINFO's ipi_spec_dst
  // is the address of this host to answer from: the destination, or for a
  // broadcast an address of the receiving interface. For an IPv6 datagram it
  // is IPV6_PKTINFO's destination, unless that is a multicast group, which
  // cannot be a source.
  static AnswerSource of_receive(msghdr& message);

  // Writes the answer's control message into `control` (answer_control_space
  // bytes); returns its length, 0 when routing picks. The interface is left
  // to routing (index 0), as for any other answer.
  std::size_t write_control(std::uint8_t* control) const;
};

}  // namespace quorvex::quorvex_server
