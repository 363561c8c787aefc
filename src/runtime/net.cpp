/*
 * Turns "host:port" text into UDP endpoints and error values for the sockets. A literal address is
 * parsed here and never reaches the resolver; any other host goes through asio's resolver, and its
 * failures are reworded with the system resolver's own texts. IoError holds either an
 * operating-system error number, shown through strerror, or a kind and message of the program's
 * own. bind_udp and connect_udp both try their addresses in order, stop at the first that works,
 * and otherwise report the last failure.
 */
#include "runtime/net.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <netdb.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text/decimal.hpp"
#include "text/unicode.hpp"

namespace quorvex::runtime {
namespace {

// bind_udp and connect_udp return this when they had no address to try, so no error was ever set.
constexpr std::string_view no_address = "could not resolve to any address";
constexpr std::uint64_t max_port = 65535;

// A literal "ip:port" or "[ipv6]:port", as a socket address parser reads it.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon is taken so that the colons of an IPv6 address stay in the host: "[::1]:5"
  // gives host "[::1]" and port "5". Unbracketed "::1" gives host ":", which make_address then
  // rejects.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // A socket address takes no sign before its port.
  if (port_text.empty() || port_text.front() == '+' || port_text.front() == '-') return std::nullopt;
  const decimal::Reading<std::uint64_t> port = decimal::read(port_text);
  // Rejects a failed read and any port above 65535, so "70000" is not a literal address.
  if (port.error || port.value > max_port) return std::nullopt;
  boost::system::error_code parse_error;
  const asio::ip::address address = asio::ip::make_address(std::string(host), parse_error);
  // An IPv6 address comes in brackets, an IPv4 one without; neither takes a
  // scope id ("%eth0").
  if (parse_error || address.is_v6() != bracketed || host.find('%') != std::string_view::npos) return std::nullopt;
  // The cast cannot truncate, because the check above keeps the port at or below 65535.
  return udp::endpoint(address, static_cast<std::uint16_t>(port.value));
}

// The resolver's own error text, as gai_strerror gives it: the resolver
// service reports getaddrinfo's failures as its own error values.
std::string lookup_failure_text(const boost::system::error_code& error) {
  // The resolver's error values are matched by equality, category included. Only these five get a
  // gai_strerror text.
  static const std::pair<boost::system::error_code, int> resolver_errors[] = {
      {asio::error::host_not_found, EAI_NONAME}, {asio::error::host_not_found_try_again, EAI_AGAIN},
      {asio::error::no_recovery, EAI_FAIL},      {asio::error::service_not_found, EAI_SERVICE},
      {asio::error::no_memory, EAI_MEMORY}};
  for (const auto& [resolver_error, gai_error] : resolver_errors)
    if (error == resolver_error) return gai_strerror(gai_error);
  // Any other error falls back to IoError's text: strerror with the OS number for system errors,
  // the error's own message otherwise.
  return IoError::from(error).text();
}

// The kind names of operating-system error numbers, as their debug texts show
// them; any other number is "Uncategorized".
struct ErrorKind {
  int code;
  std::string_view name;
};
constexpr ErrorKind error_kinds[] = {
    {EPERM, "PermissionDenied"},   {EACCES, "PermissionDenied"},      {ENOENT, "NotFound"},
    {EINTR, "Interrupted"},        {E2BIG, "ArgumentListTooLong"},    {EAGAIN, "WouldBlock"},
    {ENOMEM, "OutOfMemory"},       {EBUSY, "ResourceBusy"},           {EEXIST, "AlreadyExists"},
    {EINVAL, "InvalidInput"},      {ENOSPC, "StorageFull"},           {EPIPE, "BrokenPipe"},
    {ENOSYS, "Unsupported"},       {EADDRINUSE, "AddrInUse"},         {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},     {ENETUNREACH, "NetworkUnreachable"}, {ECONNABORTED, "ConnectionAborted"},
    {ECONNRESET, "ConnectionReset"}, {ENOTCONN, "NotConnected"},      {ETIMEDOUT, "TimedOut"},
    {ECONNREFUSED, "ConnectionRefused"}, {EHOSTUNREACH, "HostUnreachable"},
};

std::string_view error_kind_name(int code) {
  // EPERM and EACCES both map to "PermissionDenied".
  const auto* kind = std::ranges::find(error_kinds, code, &ErrorKind::code);
  return kind != std::end(error_kinds) ? kind->name : "Uncategorized";
}

}  // namespace

IoError IoError::from(const boost::system::error_code& error) {
  // Only system-category errors keep their number. Errors of any other category lose it and become
  // custom "Uncategorized" errors.
  if (error.category() == boost::system::system_category()) return os(error.value());
  return custom("Uncategorized", error.message());
}

std::string IoError::text() const {
  if (code_ != 0) return fmt::format("{} (os error {})", std::strerror(code_), code_);
  return message_;
}

std::string IoError::debug() const {
  if (code_ != 0)
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, error_kind_name(code_),
                       unicode::debug_quoted(std::strerror(code_)));
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_, unicode::debug_quoted(message_));
}

std::string format_endpoint(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // Anything that is not IPv6 prints without brackets.
  if (!address.is_v6()) return fmt::format("{}:{}", address.to_string(), endpoint.port());
  // The scope id is shown as "%n" inside the brackets, as a socket address prints it.
  const auto v6 = address.to_v6();
  // Rebuilding from the bytes drops the scope id, which is then added as a plain number: fe80::1
  // with scope 3 on port 5 prints "[fe80::1%3]:5".
  const std::string plain = asio::ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() == 0) return fmt::format("[{}]:{}", plain, endpoint.port());
  return fmt::format("[{}%{}]:{}", plain, v6.scope_id(), endpoint.port());
}

asio::awaitable<std::variant<std::vector<udp::endpoint>, IoError>> lookup_host(std::string_view host_port) {
  // A literal address returns at once as a single endpoint, with no resolver call.
  if (auto literal = parse_socket_address(host_port)) co_return std::vector<udp::endpoint>{*literal};
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) co_return IoError::custom("InvalidInput", "invalid socket address");
  const std::string host(host_port.substr(0, colon));
  const decimal::Reading<std::uint64_t> port = decimal::read(host_port.substr(colon + 1));
  // The port is checked before any lookup, so "name:70000" fails here with "invalid port value".
  if (port.error || port.value > max_port) co_return IoError::custom("InvalidInput", "invalid port value");
  // A NUL would cut the host short once it is passed on as a C string, so the host is refused
  // before the lookup.
  if (host.find('\0') != std::string::npos)
    co_return IoError::custom("InvalidInput", "file name contained an unexpected NUL byte");

  // The resolver runs getaddrinfo on a thread of its own, never on a worker.
  udp::resolver resolver(co_await asio::this_coro::executor);
  // No service is asked for. The port from the text is put on every resolved address below.
  auto [error, results] = co_await resolver.async_resolve(host, "", asio::ip::resolver_base::flags(),
                                                          asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return IoError::custom("Uncategorized",
                              fmt::format("failed to lookup address information: {}", lookup_failure_text(error)));
  }
  std::vector<udp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.emplace_back(entry.endpoint().address(), port.value);
  co_return endpoints;
}

std::variant<UdpSocket, IoError> bind_udp(asio::io_context& context, std::span<const udp::endpoint> candidates) {
  boost::system::error_code error;
  for (const udp::endpoint& endpoint : candidates) {
    // Each candidate gets a fresh socket. A socket that failed to open or bind is closed when it
    // goes out of scope.
    UdpSocket socket(context);
    socket.open(endpoint.protocol(), error);
    // A failed open skips the bind, and `error` keeps the latest failure for after the loop.
    if (!error) socket.bind(endpoint, error);
    if (!error) return socket;
  }
  // `error` is still unset only when `candidates` was empty.
  if (error) return IoError::from(error);
  return IoError::custom("InvalidInput", std::string(no_address));
}

asio::awaitable<std::variant<std::monostate, IoError>> connect_udp(UdpSocket& socket,
                                                                    std::string_view host_port) {
  auto resolved = co_await lookup_host(host_port);
  // Lookup failures are passed on unchanged.
  if (auto* error = std::get_if<IoError>(&resolved)) co_return std::move(*error);
  boost::system::error_code error;
  for (const auto& endpoint : std::get<std::vector<udp::endpoint>>(resolved)) {
    // Each refused address overwrites `error`, so the last refusal is the one reported.
    socket.connect(endpoint, error);
    if (!error) co_return std::monostate{};
  }
  if (error) co_return IoError::from(error);
  co_return IoError::custom("InvalidInput", std::string(no_address));
}

}  // namespace quorvex::runtime
