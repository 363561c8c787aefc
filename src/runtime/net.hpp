// The platform side of the sockets: error values with the kind and text the
// rest of the program shows, host-name lookup off the worker threads, UDP bind
// to resolved addresses and connect by "host:port" text.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/system/error_code.hpp>

namespace quorvex::runtime {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// A failed platform operation: an operating-system error number, or a
// message of the program's own with its kind.
class IoError {
 public:
  static IoError os(int code) { return IoError(code, {}, {}); }
  static IoError from(const boost::system::error_code& error);
  static IoError custom(std::string_view kind, std::string message) { return IoError(0, kind, std::move(message)); }

  // "Connection refused (os error 111)", or the custom message.
  std::string text() const;
  // Os { code: 111, kind: ConnectionRefused, message: "Connection refused" },
  // or Custom { kind: InvalidInput, error: "..." }.
  std::string debug() const;

 private:
  IoError(int code, std::string_view kind, std::string message)
      : code_(code), kind_(kind), message_(std::move(message)) {}

  int code_ = 0;
  std::string kind_;
  std::string message_;
};

// "1.2.3.4:5", or "[::1]:5" for IPv6.
std::string format_endpoint(const udp::endpoint& endpoint);

// Resolves "host:port" text: a literal socket address needs no lookup; any
// other host goes to the system resolver off the worker threads. The
// addresses come in the resolver's order.
asio::awaitable<std::variant<std::vector<udp::endpoint>, IoError>> lookup_host(std::string_view host_port);

// The sockets and timers of the tasks: bound to the event loop of one worker
// (never a type-erased executor), so that completing an operation is a plain
// call on that worker.
using UdpSocket = asio::basic_datagram_socket<udp, asio::io_context::executor_type>;
using SteadyTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                               asio::io_context::executor_type>;

// A UDP socket on `context`, bound to the first of `candidates` that opens
// and binds; else the last error, or "could not resolve to any address" when
// there is no candidate. Synchronous: binding a known address waits for
// nothing.
std::variant<UdpSocket, IoError> bind_udp(asio::io_context& context, std::span<const udp::endpoint> candidates);

// Connects an IPv4 UDP socket to the first resolved address it accepts;
// IPv6 addresses are refused and passed over.
asio::awaitable<std::variant<std::monostate, IoError>> connect_udp(UdpSocket& socket,
                                                                    std::string_view host_port);

}  // namespace quorvex::runtime
