/*
 * Wraps a POSIX UDP socket for tests: a UdpPeer binds when constructed and owns its descriptor
 * until destroyed or moved from, and its sends and receives are blocking calls bounded by
 * steady-clock deadlines. receive polls and reads one datagram, receive_from filters receive by
 * source text, and request sends and then filters receive_from by a byte prefix, each recomputing
 * the time left from a single deadline. Free functions send UDP through a raw IPv4 socket with a
 * hand-built header, make a peer inside a named network namespace from a helper thread, and search
 * for runs of bindable ports by trying to bind each one.
 */
#include "support/udp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace quorvex::test {
namespace {

using Clock = std::chrono::steady_clock;
// The UDP length field is 16 bits, so this buffer holds any payload and recvfrom never truncates
// one.
constexpr std::size_t max_datagram = 65536;

// Built right after the failing call so errno still holds that call's error; where a descriptor
// must also be closed, the error is built before close() can overwrite errno.
std::system_error os_error(const std::string& what) { return {errno, std::system_category(), what}; }

// A socket address from an IP literal and a port; false when `ip` is none.
bool make_address(const std::string& ip, std::uint16_t port, sockaddr_storage& address, socklen_t& length) {
  // Zeroing clears the fields inet_pton does not set, such as sin_zero and the IPv6 scope id. Only
  // numeric literals parse, so a hostname fails both branches and leaves length untouched.
  std::memset(&address, 0, sizeof address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

std::string format_address(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", std::string_view(text), ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", std::string_view(text), ntohs(v4.sin_port));
}

// The socket family follows the parsed literal, so an IPv6 literal makes an AF_INET6 socket. A
// throwing constructor runs no destructor, so the bind failure path closes the descriptor itself.
UdpPeer::UdpPeer(const std::string& ip, std::uint16_t port) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!make_address(ip, port, address, length))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not an IP address: " + ip);
  family_ = address.ss_family;
  fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw os_error("socket");
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    auto error = os_error("bind " + ip + ":" + std::to_string(port));
    ::close(fd_);
    throw error;
  }
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from peer keeps -1, so only one object ever closes the descriptor.
UdpPeer::UdpPeer(UdpPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)), family_(other.family_) {}

// Asks the kernel, so after binding port 0 this returns the port it actually chose.
std::uint16_t UdpPeer::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

std::string UdpPeer::address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  return format_address(address);
}

// A datagram send is all or nothing, so any non-negative count means success; only EINTR is
// retried, and a non-literal ip gives invalid_argument without sending.
std::error_code UdpPeer::send_to(std::span<const std::uint8_t> bytes, const std::string& ip, std::uint16_t port) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!make_address(ip, port, address, length)) return std::make_error_code(std::errc::invalid_argument);
  while (true) {
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
    if (sent >= 0) return {};
    if (errno == EINTR) continue;
    return {errno, std::system_category()};
  }
}

// Each pass recomputes the time left and clamps a negative value to 0 so poll returns at once; a
// timeout, EINTR or poll error loops again until the deadline has passed. MSG_DONTWAIT keeps
// recvfrom from blocking when poll reported readiness but no datagram is queued.
std::optional<Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> buffer(max_datagram);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
      if (Clock::now() >= deadline) return std::nullopt;
      continue;
    }
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
      if (Clock::now() >= deadline) return std::nullopt;
      continue;  // EAGAIN, or an error reported by ICMP: not a datagram
    }
    // An empty datagram is still returned, with empty bytes; the full-size buffer is shrunk and
    // moved, not copied.
    buffer.resize(static_cast<std::size_t>(got));
    return Datagram{std::move(buffer), format_address(from)};
  }
}

// Datagrams from other sources are dropped, not kept for a later call; the match is exact text
// equality with format_address output.
std::optional<Datagram> UdpPeer::receive_from(const std::string& from, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto datagram = receive(std::max(left, std::chrono::milliseconds{0}));
    if (!datagram) return std::nullopt;
    if (datagram->from == from) return datagram;
  }
}

// Port 0 is passed because a raw socket ignores the sockaddr port; both ports go into the
// hand-built header instead, and both addresses must be IPv4.
std::error_code send_udp_from(const std::string& from_ip, std::uint16_t from_port, const std::string& to_ip,
                              std::uint16_t to_port, std::span<const std::uint8_t> payload) {
  sockaddr_storage from, to;
  socklen_t from_length = 0, to_length = 0;
  if (!make_address(from_ip, 0, from, from_length) || !make_address(to_ip, 0, to, to_length) ||
      from.ss_family != AF_INET || to.ss_family != AF_INET)
    return std::make_error_code(std::errc::invalid_argument);
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code result;
  // The kernel writes the IP header from the bound source address; the UDP
  // header is ours, with checksum 0 (none), which IPv4 allows.
  std::vector<std::uint8_t> datagram(8 + payload.size());
  // Four 16-bit big-endian words: source port, destination port, length (8 plus payload, so a
  // 20-byte payload gives 28) and checksum.
  const std::uint16_t length = static_cast<std::uint16_t>(datagram.size());
  const std::uint16_t header[4] = {htons(from_port), htons(to_port), htons(length), 0};
  std::memcpy(datagram.data(), header, sizeof header);
  std::memcpy(datagram.data() + 8, payload.data(), payload.size());
  // Binding sets the source address the kernel writes into the IP header; the descriptor is closed
  // on every path, and result stays empty on success.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), from_length) != 0 ||
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), to_length) < 0)
    result = {errno, std::system_category()};
  ::close(fd);
  return result;
}

// Creating a raw socket fails without CAP_NET_RAW, so a successful create is the whole test.
bool raw_sockets_allowed() {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

UdpPeer udp_peer_in_netns(const std::string& netns, const std::string& ip, std::uint16_t port) {
  const std::string path = "/run/netns/" + netns;
  const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) throw os_error("open " + path);
  // A socket stays in the namespace it was made in: make it on a thread of
  // its own that enters the namespace, and hand it back.
  std::optional<UdpPeer> peer;
  std::exception_ptr failure;
  // setns changes only the calling thread, and this thread ends right after, so the caller never
  // leaves its namespace. An exception escaping a thread function would call std::terminate, so it
  // is caught and rethrown here after the namespace fd is closed.
  std::thread([&] {
    try {
      if (::setns(ns, CLONE_NEWNET) != 0) throw os_error("setns " + path);
      peer.emplace(ip, port);
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  ::close(ns);
  if (failure) std::rethrow_exception(failure);
  return std::move(*peer);
}

std::optional<Datagram> UdpPeer::request(std::span<const std::uint8_t> bytes, const std::string& ip,
                                         std::uint16_t port, std::size_t same_prefix,
                                         std::chrono::milliseconds timeout) {
  // A failed send, including a non-literal ip, returns at once without waiting.
  if (send_to(bytes, ip, port)) return std::nullopt;
  sockaddr_storage address;
  socklen_t length = 0;
  make_address(ip, port, address, length);
  const std::string from = format_address(address);
  // Clamped to what was sent: same_prefix 100 with 28 bytes sent compares 28, and same_prefix 0
  // accepts any datagram from that address.
  const std::size_t prefix = std::min(same_prefix, bytes.size());
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto datagram = receive_from(from, std::max(left, std::chrono::milliseconds{0}));
    if (!datagram) return std::nullopt;
    if (datagram->bytes.size() >= prefix && std::equal(bytes.begin(), bytes.begin() + prefix, datagram->bytes.begin()))
      return datagram;
  }
}

// The probe socket closes when it leaves scope, so the port is free again on return; any bind or
// socket error, including a bad ip, counts as busy.
bool udp_port_free(const std::string& ip, std::uint16_t port) {
  try {
    UdpPeer probe(ip, port);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Ports are held in unsigned so start + count cannot wrap at 65535. Example: first 6000, count 3,
// 6001 busy: the scan stops at 6001, resumes at 6002 and returns 6002 if 6002 to 6004 bind. count
// 0 returns first unchecked.
std::optional<std::uint16_t> find_free_udp_ports(const std::string& ip, unsigned count, std::uint16_t first,
                                                  std::uint16_t last) {
  if (count == 0) return first;
  unsigned start = first;
  while (start + count - 1 <= last) {
    unsigned port = start;
    while (port < start + count && udp_port_free(ip, static_cast<std::uint16_t>(port))) ++port;
    if (port == start + count) return static_cast<std::uint16_t>(start);
    start = port + 1;  // the run cannot contain the busy port
  }
  return std::nullopt;
}

}  // namespace quorvex::test
