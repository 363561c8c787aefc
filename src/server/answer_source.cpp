/*
 * Reads and writes the packet-info control messages through which a wildcard socket learns the
 * address a datagram was sent to and names it as an answer's source.
 */
#include "server/answer_source.hpp"

#include <cstring>

namespace quorvex::quorvex_server {

AnswerSource AnswerSource::of_receive(msghdr& message) {
  AnswerSource source;
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level == SOL_IP && entry->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out with memcpy because CMSG_DATA is not guaranteed to be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(entry), sizeof info);
      source.family = AF_INET;
      source.address.v4 = info.ipi_spec_dst;
      // Returns at once, so for an IPv4-mapped datagram, which brings both messages, the IPv4 one
      // wins.
      return source;
    }
    if (entry->cmsg_level == SOL_IPV6 && entry->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(entry), sizeof info);
      // A multicast destination is skipped, so the source stays unset and routing picks it.
      if (IN6_IS_ADDR_MULTICAST(&info.ipi6_addr)) continue;
      source.family = AF_INET6;
      source.address.v6 = info.ipi6_addr;
    }
  }
  return source;
}

std::size_t AnswerSource::write_control(std::uint8_t* control) const {
  auto* entry = reinterpret_cast<cmsghdr*>(control);
  if (family == AF_INET) {
    const in_pktinfo info{.ipi_ifindex = 0, .ipi_spec_dst = address.v4, .ipi_addr = {}};
    *entry = {.cmsg_len = CMSG_LEN(sizeof info), .cmsg_level = SOL_IP, .cmsg_type = IP_PKTINFO};
    std::memcpy(CMSG_DATA(entry), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  if (family == AF_INET6) {
    const in6_pktinfo info{.ipi6_addr = address.v6, .ipi6_ifindex = 0};
    *entry = {.cmsg_len = CMSG_LEN(sizeof info), .cmsg_level = SOL_IPV6, .cmsg_type = IPV6_PKTINFO};
    std::memcpy(CMSG_DATA(entry), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  // With no family set, no control message is written and the send goes out as on a bound socket.
  return 0;
}

}  // namespace quorvex::quorvex_server
