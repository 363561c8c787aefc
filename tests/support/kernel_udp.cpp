/*
 * Reads the kernel's UDP accounting from procfs text, and can move the process into a network
 * namespace of its own. read_udp_snmp pairs the line of names and the line of values that both
 * start with "Udp: ", and udp_socket_drops sums the last column of the socket table's rows whose
 * local port is listed.
 */
#include "support/kernel_udp.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace quorvex::test {

std::optional<UdpSnmp> read_udp_snmp() {
  std::ifstream file("/proc/self/net/snmp");
  std::string header, values, line;
  while (std::getline(file, line)) {
    if (!line.starts_with("Udp: ")) continue;
    // The first "Udp: " line holds the column names and the second their values; a file with only
    // one of them yields nullopt.
    if (header.empty()) {
      header = line;
    } else {
      values = line;
      break;
    }
  }
  if (values.empty()) return std::nullopt;
  std::istringstream names(header.substr(5)), numbers(values.substr(5));
  UdpSnmp snmp;
  std::string name;
  std::uint64_t number = 0;
  // Names and numbers are paired by position; counters not found keep 0.
  while (names >> name && numbers >> number) {
    if (name == "InDatagrams") snmp.in_datagrams = number;
    if (name == "NoPorts") snmp.no_ports = number;
    if (name == "InErrors") snmp.in_errors = number;
    if (name == "OutDatagrams") snmp.out_datagrams = number;
    if (name == "RcvbufErrors") snmp.rcvbuf_errors = number;
  }
  return snmp;
}

std::uint64_t udp_socket_drops(std::span<const std::uint16_t> local_ports) {
  // "  sl  local_address rem_address   st ... inode ref pointer drops", the
  // local address as hexadecimal "0100007F:1770".
  std::ifstream file("/proc/self/net/udp");
  std::string line;
  std::getline(file, line);
  std::uint64_t drops = 0;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port is the hexadecimal part after the colon: 0100007F:1770 gives port 6000.
    const auto port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    if (std::find(local_ports.begin(), local_ports.end(), port) == local_ports.end()) continue;
    std::vector<std::string> rest;
    for (std::string field; fields >> field;) rest.push_back(field);
    // Only the last column is used, which is drops, so the fields between need not be counted.
    if (!rest.empty()) drops += std::stoull(rest.back());
  }
  return drops;
}

bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // A new namespace's loopback interface is down: bring it up.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket in the new network namespace");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the flags, adds IFF_UP and writes them back; the second ioctl runs only when the first
  // succeeds.
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  // errno is saved before close() can change it.
  const int error = errno;
  ::close(fd);
  if (!up) throw std::system_error(error, std::system_category(), "bringing up lo in the new network namespace");
  return true;
}

}  // namespace quorvex::test
