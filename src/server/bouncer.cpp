// The bouncer: one UDP socket on one port of the server's range, answering
// every tracer that carries the server's key and counting what it receives,
// sends and every error of its socket. The address a wildcard bouncer answers
// from is in answer_source.hpp; how its socket's errors are counted, ICMP
// errors above all, in error_queue.hpp.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>

#include "log/log.hpp"
#include "runtime/net.hpp"
#include "runtime/routine.hpp"
#include "runtime/runtime.hpp"
#include "runtime/streams.hpp"
#include "server/answer_source.hpp"
#include "server/error_queue.hpp"
#include "server/server.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::quorvex_server {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tracer::Tracer;

constexpr std::string_view target = log::target::server;

// The receive buffer asked for on every bouncer socket: room for the tracers
// of a few thousand walkers arriving at once.
constexpr int bouncer_receive_buffer = 4 << 20;
// Datagrams a bouncer takes in a row before the other tasks of its worker
// get their turn.
constexpr int receive_budget = 128;
// One bouncer's state and its non-waiting steps; start_bouncer does the
// waiting. Nothing here allocates on the answering path; what a bouncer costs
// in memory is measured and held within 1 KiB by tests/session_memory_test.cpp.
class Bouncer {
 public:
  Bouncer(runtime::TaskId id, runtime::UdpSocket socket, std::shared_ptr<BouncerData> counters, std::uint64_t key,
          std::uint16_t first_port, std::uint16_t last_port)
      : id_(id),
        socket_(std::move(socket)),
        counters_(std::move(counters)),
        key_(key),
        first_port_(first_port),
        last_port_(last_port) {
    configure_socket();
  }

  runtime::UdpSocket& socket() { return socket_; }

  enum class Received { Handled, Answer, Empty };
  // Takes the next datagram if one is waiting (never waits) and handles it
  // up to the answer, or counts the receive's error.
  Received try_receive();
  enum class Sent { Done, WouldBlock };
  // Sends the answer built by try_receive() to its sender, counting it.
  Sent try_send();

 private:
  void configure_socket();
  // One receive into buffer_ and sender_, without waiting; on a wildcard
  // socket also the address the datagram came to, into answer_source_.
  // Where no control message is needed, recvfrom() and sendto(): they copy
  // no message header in, about 0.1 us per answer less than recvmsg() and
  // sendmsg() (measured on loopback, 6.18 kernel).
  ssize_t receive_one();
  // Handles a datagram of `size` bytes just received, up to the answer.
  Received handle_datagram(std::size_t size);
  // One send of the answer in buffer_ to sender_, from answer_source_.
  ssize_t send_one();
  int fd() { return socket_.native_handle(); }
  ErrorCounters error_counters() const { return {id_, *counters_}; }

  runtime::TaskId id_;
  runtime::UdpSocket socket_;
  std::shared_ptr<BouncerData> counters_;
  std::uint64_t key_;
  std::uint16_t first_port_;
  std::uint16_t last_port_;
  // Every datagram is received into it, and its answer is built in it.
  tracer::WireBytes buffer_{};
  udp::endpoint sender_;
  AnswerSource answer_source_;
  SocketErrors errors_;
  bool answers_from_destination_ = false;  // bound to the wildcard address
};

void Bouncer::configure_socket() {
  const int on = 1;
  // Every walker may send its tracer to the same port at the same moment (all
  // of them start at the first port): the receive buffer must hold such a
  // burst, or the kernel drops what does not fit and the client counts it as
  // lost. The kernel caps the size at net.core.rmem_max and charges only what
  // is queued.
  (void)::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &bouncer_receive_buffer, sizeof bouncer_receive_buffer);
  // On an IPv6 socket IP_RECVERR and IP_PKTINFO cover the IPv4-mapped peers.
  (void)::setsockopt(fd(), SOL_IP, IP_RECVERR, &on, sizeof on);
  boost::system::error_code error;
  const udp::endpoint local = socket_.local_endpoint(error);
  const bool ipv6 = !error && local.protocol() == udp::v6();
  if (ipv6) (void)::setsockopt(fd(), SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
  answers_from_destination_ = !error && local.address().is_unspecified();
  if (answers_from_destination_) {
    (void)::setsockopt(fd(), SOL_IP, IP_PKTINFO, &on, sizeof on);
    if (ipv6) (void)::setsockopt(fd(), SOL_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
}

ssize_t Bouncer::receive_one() {
  // At most 28 bytes are taken: a longer datagram is cut, the rest is lost.
  if (!answers_from_destination_) {
    socklen_t sender_size = static_cast<socklen_t>(sender_.capacity());
    const ssize_t size = ::recvfrom(fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT, sender_.data(), &sender_size);
    if (size >= 0) sender_.resize(sender_size);
    return size;
  }
  alignas(cmsghdr) std::uint8_t control[receive_control_space];
  iovec data{buffer_.data(), buffer_.size()};
  msghdr message = message_header(sender_.data(), sender_.capacity(), data, control);
  const ssize_t size = ::recvmsg(fd(), &message, MSG_DONTWAIT);
  if (size >= 0) {
    sender_.resize(message.msg_namelen);
    answer_source_ = AnswerSource::of_receive(message);
  }
  return size;
}

Bouncer::Received Bouncer::try_receive() {
  for (;;) {
    const ssize_t size = receive_one();
    if (size >= 0) return handle_datagram(static_cast<std::size_t>(size));
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return Received::Empty;
    errors_.receive_failed(error_counters(), fd(), code);
    return Received::Handled;
  }
}

Bouncer::Received Bouncer::handle_datagram(std::size_t size) {
  runtime::count_one(counters_->pkts_rcvd);

  const auto record = Tracer::from_bytes(std::span(buffer_.data(), size));
  if (!record) {
    LOG_ERROR(target, "Bouncer id {} deserialization failed on packet from {}, error: {}", id_,
              runtime::format_endpoint(sender_), tracer::invalid_size);
    runtime::count_one(counters_->decode_error);
    return Received::Handled;
  }
  if (record->key != key_) {
    LOG_DEBUG(target, "Bouncer id {} invalid key {} expected key {}", id_, record->key, key_);
    runtime::count_one(counters_->invalid_key);
    return Received::Handled;
  }
  Tracer answer = *record;
  answer.first_port = first_port_;
  answer.last_port = last_port_;
  buffer_ = answer.to_bytes();
  errors_.new_answer();
  return Received::Answer;
}

ssize_t Bouncer::send_one() {
  if (answer_source_.family == AF_UNSPEC) {
    return ::sendto(fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT, sender_.data(),
                    static_cast<socklen_t>(sender_.size()));
  }
  alignas(cmsghdr) std::uint8_t control[answer_control_space];
  iovec data{buffer_.data(), buffer_.size()};
  msghdr message = message_header(sender_.data(), sender_.size(), data,
                                  std::span(control, answer_source_.write_control(control)));
  return ::sendmsg(fd(), &message, MSG_DONTWAIT);
}

Bouncer::Sent Bouncer::try_send() {
  for (;;) {
    if (send_one() >= 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return Sent::WouldBlock;
    if (!errors_.send_failed(error_counters(), fd(), code, buffer_)) break;  // counted
  }
  runtime::count_one(counters_->pkts_sent);
  return Sent::Done;
}

// Binds a socket to `port` on the first address of the listen host that
// takes it; the lookup's error when the host was not found.
std::variant<runtime::UdpSocket, runtime::IoError> bind_port(asio::io_context& context, const ListenHost& listen,
                                                             std::uint16_t port) {
  if (const auto* error = std::get_if<runtime::IoError>(&listen.addresses)) return *error;
  std::vector<udp::endpoint> candidates = std::get<std::vector<udp::endpoint>>(listen.addresses);
  for (udp::endpoint& candidate : candidates) candidate.port(port);
  return runtime::bind_udp(context, candidates);
}

// The bouncer's socket; a bouncer that cannot bind ends the process. A plain
// function, so that nothing it makes stays in the bouncer's long-lived frame.
runtime::UdpSocket bind_bouncer(asio::io_context& context, runtime::TaskId bouncer_id, const ListenHost& listen,
                                std::uint16_t port) {
  const std::string listen_addr = fmt::format("{}:{}", listen.host, port);
  if (log::enabled(log::Level::Debug, target)) {
    log::event(log::Level::Debug, target, fmt::format("Starting bouncer id {}", bouncer_id),
               {{"listen_addr", std::string_view(listen_addr)}});
  }
  auto bound = bind_port(context, listen, port);
  if (const auto* error = std::get_if<runtime::IoError>(&bound)) {
    LOG_ERROR(target, "Bouncer id {} failed to listen on {}, error: {}", bouncer_id, listen_addr, error->text());
    runtime::exit_process(1);
  }
  return std::move(std::get<runtime::UdpSocket>(bound));
}

}  // namespace

runtime::Routine start_bouncer(runtime::TaskId bouncer_id, std::shared_ptr<const ListenHost> listen,
                               std::uint16_t port, std::uint64_t key, std::shared_ptr<BouncerData> counters,
                               std::uint16_t first_port, std::uint16_t last_port) {
  asio::io_context& context = co_await runtime::routine_context();
  Bouncer bouncer(bouncer_id, bind_bouncer(context, bouncer_id, *listen, port), std::move(counters), key, first_port,
                  last_port);

  // Datagrams already waiting are taken one after the other without a trip
  // through the event loop, so that a port many walkers reach at once is
  // drained at once; after a budget of them the bouncer lets the other tasks
  // of its worker run.
  int budget = receive_budget;
  while (true) {
    const Bouncer::Received received = bouncer.try_receive();
    if (received == Bouncer::Received::Empty) {
      co_await runtime::ready<udp::socket::wait_read>(bouncer.socket());
      budget = receive_budget;
      continue;
    }
    // The answer is sent, or has failed, before the next receive.
    if (received == Bouncer::Received::Answer) {
      while (bouncer.try_send() == Bouncer::Sent::WouldBlock)
        co_await runtime::ready<udp::socket::wait_write>(bouncer.socket());
    }
    if (--budget == 0) {
      co_await runtime::yield();
      budget = receive_budget;
    }
  }
}

}  // namespace quorvex::quorvex_server
