// A plain UDP socket for tests: sends raw datagrams of any size to a server
// or client under test and receives what comes back, with a time limit on
// every receive. Blocking POSIX calls only, no event loop, so a test can use
// it from its own thread while the program under test runs as a child.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace quorvex::test {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::string from;  // "ip:port", "[ip6]:port"
};

class UdpPeer {
 public:
  // Binds to `ip` (an IPv4 or IPv6 literal) and `port` (0: any free port).
  // Throws std::system_error when the socket cannot be made or bound.
  explicit UdpPeer(const std::string& ip = "127.0.0.1", std::uint16_t port = 0);
  ~UdpPeer();
  UdpPeer(UdpPeer&& other) noexcept;
  UdpPeer& operator=(UdpPeer&&) = delete;
  UdpPeer(const UdpPeer&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:40000"

  // Sends one datagram; the error of the send, if any.
  std::error_code send_to(std::span<const std::uint8_t> bytes, const std::string& ip, std::uint16_t port);
  // The next datagram (up to 64 KiB, never cut) within `timeout`; nullopt on
  // timeout. A receive error (for instance a refused port reported by ICMP)
  // is skipped over.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout);
  // The next datagram whose source is `from` ("ip:port"), passing over
  // others; nullopt on timeout.
  std::optional<Datagram> receive_from(const std::string& from, std::chrono::milliseconds timeout);
  // Sends `bytes` to `ip`:`port` and waits for the answer: the first datagram
  // from that address whose first `same_prefix` bytes are those sent (late
  // answers to earlier requests are passed over). nullopt on timeout or when
  // the send fails.
  std::optional<Datagram> request(std::span<const std::uint8_t> bytes, const std::string& ip, std::uint16_t port,
                                  std::size_t same_prefix, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int family_ = AF_INET;
};

// Sends one UDP datagram from `from_ip`:`from_port` to `to_ip`:`to_port`
// through a raw IPv4 socket, so that no socket needs to own the source port:
// whatever answers a port nobody listens on comes back as an ICMP
// port-unreachable error to the answering socket. Needs CAP_NET_RAW;
// raw_sockets_allowed() tells whether this process has it.
std::error_code send_udp_from(const std::string& from_ip, std::uint16_t from_port, const std::string& to_ip,
                              std::uint16_t to_port, std::span<const std::uint8_t> payload);
bool raw_sockets_allowed();

// A peer whose socket lives in the named network namespace (as `ip netns`
// names it: /run/netns/<name>); the calling thread stays where it is. Needs
// CAP_SYS_ADMIN; throws std::system_error on failure.
UdpPeer udp_peer_in_netns(const std::string& netns, const std::string& ip, std::uint16_t port = 0);

// "ip:port" of a socket address.
std::string format_address(const sockaddr_storage& address);

// Whether a UDP socket can be bound to `ip`:`port` right now.
bool udp_port_free(const std::string& ip, std::uint16_t port);

// The first run of `count` consecutive ports from `first` up to `last` that
// are all free on `ip` right now; nullopt when there is none. Another
// program may take a port between this check and its use, so tests that use
// the result still fail cleanly on a busy port.
std::optional<std::uint16_t> find_free_udp_ports(const std::string& ip, unsigned count, std::uint16_t first,
                                                  std::uint16_t last);

}  // namespace quorvex::test
