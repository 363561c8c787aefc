// The bouncer: one UDP socket on one port of the server's range, answering
// every tracer that carries the server's key and counting what it receives,
// sends and every error of its socket.
//
// ICMP errors. An unconnected UDP socket hears of the ICMP errors its answers
// cause only with IP_RECVERR (IPV6_RECVERR) set: the kernel then queues each
// one on the socket's error queue and also keeps it as the socket's pending
// error, which the next recvfrom() or sendto() returns instead of doing its
// work. The error queue is the one exact record, so every ICMP error is
// counted from there, once, as a receive error of its errno; a pending-error
// report from recvfrom() or sendto() is only the signal to read the queue.
// Every queued error also leaves that pending error, so reading the queue
// whenever a call reports one keeps its entries (which the kernel charges to
// the receive buffer) from piling up and crowding out datagrams.
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "log.hpp"
#include "quorvex_server.hpp"
#include "runtime.hpp"
#include "runtime_net.hpp"
#include "runtime_routine.hpp"
#include "tracer.hpp"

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
// Error-queue entries read in one go; the rest wait for the next read.
constexpr int error_queue_batch = 1024;
// Sends of one answer that may fail only because they reported an earlier
// ICMP error; the answer was not sent then, so it is sent again.
constexpr int max_send_attempts = 8;

// The errno values the kernel gives ICMP and ICMPv6 errors. A recvfrom() or
// sendto() failing with one of them while IP_RECVERR is set reports a queued
// ICMP error (or one the kernel could not queue), not a failure of its own.
bool is_icmp_errno(int code) {
  switch (code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case EPROTO:
    case EACCES:
      return true;
    default:
      return false;
  }
}

struct ErrorTexts {
  fmt::string_view port_unreachable;
  fmt::string_view host_unreachable;
  fmt::string_view network_unreachable;
  fmt::string_view other;
};
constexpr ErrorTexts receive_texts{
    "Bouncer id {} port unreachable on recv_from(): {}",
    "Bouncer id {} host unreachable on recv_from(): {}",
    "Bouncer id {} network unreachable on recv_from(): {}",
    "Bouncer id {} error on recv_from(): {}",
};
constexpr ErrorTexts send_texts{
    "Bouncer id {} port unreachable on send_to(): {}",
    "Bouncer id {} host unreachable on send_to(): {}",
    "Bouncer id {} network unreachable on send_to(): {}",
    "Bouncer id {} error on send_to(): {}",
};

// One bouncer's state and its non-waiting steps; start_bouncer does the
// waiting. Nothing here allocates on the answering path.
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

  // Where the next datagram and its sender are received into.
  tracer::WireBytes& buffer() { return buffer_; }
  udp::endpoint& sender() { return sender_; }

  enum class Received { Handled, Answer, Empty };
  // Takes the next datagram if one is waiting (never waits) and handles it
  // up to the answer, or counts the receive's error.
  Received try_receive();
  // Handles a datagram of `size` bytes just received up to the answer, which
  // try_send() then sends.
  Received handle_datagram(std::size_t size);
  // Counts a failed receive: ICMP errors from the error queue, any other
  // error by itself.
  void handle_receive_error(int code);
  enum class Sent { Done, WouldBlock };
  // Sends the answer built by handle_datagram() to its sender, counting it.
  Sent try_send();
  // Reads the error queue to its end, counting each ICMP error once.
  // Returns how many it counted.
  int drain_error_queue();

 private:
  void configure_socket();
  void count_error(const ErrorTexts& texts, std::atomic<std::uint64_t>& other_counter, int code);

  runtime::TaskId id_;
  runtime::UdpSocket socket_;
  std::shared_ptr<BouncerData> counters_;
  std::uint64_t key_;
  std::uint16_t first_port_;
  std::uint16_t last_port_;
  tracer::WireBytes buffer_{};  // every datagram is received into it
  udp::endpoint sender_;
  tracer::WireBytes answer_{};
  int send_attempts_ = 0;
};

void Bouncer::configure_socket() {
  const int on = 1;
  const int fd = socket_.native_handle();
  // Every walker may send its tracer to the same port at the same moment (all
  // of them start at the first port): the receive buffer must hold such a
  // burst, or the kernel drops what does not fit and the client counts it as
  // lost. The kernel caps the size at net.core.rmem_max and charges only what
  // is queued.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bouncer_receive_buffer, sizeof bouncer_receive_buffer);
  // On an IPv6 socket IP_RECVERR covers the IPv4-mapped peers.
  (void)::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  boost::system::error_code error;
  if (socket_.local_endpoint(error).protocol() == udp::v6() && !error)
    (void)::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
}

// Sorts one socket error into its counter and logs its event.
void Bouncer::count_error(const ErrorTexts& texts, std::atomic<std::uint64_t>& other_counter, int code) {
  const log::Level level = [&] {
    switch (code) {
      case ECONNREFUSED:
      case ECONNRESET:
        runtime::count_one(counters_->icmp_port_unreachable);
        return log::Level::Debug;
      case EHOSTUNREACH:
        runtime::count_one(counters_->icmp_host_unreachable);
        return log::Level::Debug;
      case ENETUNREACH:
        runtime::count_one(counters_->icmp_network_unreachable);
        return log::Level::Debug;
      default:
        runtime::count_one(other_counter);
        return log::Level::Error;
    }
  }();
  if (!log::enabled(level, target)) return;
  const fmt::string_view text = code == ECONNREFUSED || code == ECONNRESET ? texts.port_unreachable
                                : code == EHOSTUNREACH                     ? texts.host_unreachable
                                : code == ENETUNREACH                      ? texts.network_unreachable
                                                                           : texts.other;
  log::write_event(level, target, fmt::format(fmt::runtime(text), id_, runtime::IoError::os(code).text()));
}

int Bouncer::drain_error_queue() {
  int counted = 0;
  for (int read = 0; read < error_queue_batch; ++read) {
    std::uint8_t offending[1];  // the datagram that caused the error: not needed
    alignas(cmsghdr) std::uint8_t control[256];
    iovec data{offending, sizeof offending};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(socket_.native_handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: the queue is empty
    }
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
      const bool extended_error = (entry->cmsg_level == SOL_IP && entry->cmsg_type == IP_RECVERR) ||
                                  (entry->cmsg_level == SOL_IPV6 && entry->cmsg_type == IPV6_RECVERR);
      if (!extended_error) continue;
      sock_extended_err error;
      std::memcpy(&error, CMSG_DATA(entry), sizeof error);
      // Local errors (a send that failed at once) are reported, and counted,
      // by the failing call itself.
      if (error.ee_origin != SO_EE_ORIGIN_ICMP && error.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
      count_error(receive_texts, counters_->recv_error, static_cast<int>(error.ee_errno));
      ++counted;
    }
  }
  return counted;
}

void Bouncer::handle_receive_error(int code) {
  // A receive reports a queued ICMP error once; the queue itself is where
  // each one is counted, once.
  drain_error_queue();
  if (!is_icmp_errno(code)) count_error(receive_texts, counters_->recv_error, code);
}

Bouncer::Received Bouncer::try_receive() {
  for (;;) {
    socklen_t sender_size = static_cast<socklen_t>(sender_.capacity());
    // At most 28 bytes are taken: a longer datagram is cut, the rest is lost.
    const ssize_t size =
        ::recvfrom(socket_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT, sender_.data(), &sender_size);
    if (size >= 0) {
      sender_.resize(sender_size);
      return handle_datagram(static_cast<std::size_t>(size));
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return Received::Empty;
    handle_receive_error(code);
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
  answer_ = answer.to_bytes();
  send_attempts_ = 0;
  return Received::Answer;
}

Bouncer::Sent Bouncer::try_send() {
  while (true) {
    const ssize_t sent = ::sendto(socket_.native_handle(), answer_.data(), answer_.size(), MSG_DONTWAIT,
                                  sender_.data(), static_cast<socklen_t>(sender_.size()));
    if (sent >= 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return Sent::WouldBlock;
    // A send that only reported an ICMP error sent nothing: the error is
    // counted from the queue (where every ICMP error is queued, so a report
    // with the queue already empty repeats one counted before) and the answer
    // goes out again. A local failure of the same kind fails every attempt
    // and is counted as the send's own error.
    drain_error_queue();
    if (is_icmp_errno(code) && ++send_attempts_ < max_send_attempts) continue;
    count_error(send_texts, counters_->send_error, code);
    break;
  }
  runtime::count_one(counters_->pkts_sent);
  return Sent::Done;
}

}  // namespace

namespace {

// The bouncer's socket, bound to its listen address; a bouncer that cannot
// bind ends the process. A coroutine of its own, so that the lookup's state
// is gone once the socket is bound and the bouncer's long-lived frame stays
// small.
asio::awaitable<runtime::UdpSocket> bind_bouncer(runtime::TaskId bouncer_id, std::string listen_addr) {
  auto bound = co_await runtime::bind_udp(listen_addr);
  if (auto* error = std::get_if<runtime::IoError>(&bound)) {
    LOG_ERROR(target, "Bouncer id {} failed to listen on {}, error: {}", bouncer_id, listen_addr, error->text());
    runtime::exit_process(1);
  }
  co_return std::move(std::get<runtime::UdpSocket>(bound));
}

}  // namespace

runtime::Routine start_bouncer(runtime::TaskId bouncer_id, std::string listen_addr, std::uint64_t key,
                               std::shared_ptr<BouncerData> counters, std::uint16_t first_port,
                               std::uint16_t last_port) {
  if (log::enabled(log::Level::Debug, target)) {
    log::event(log::Level::Debug, target, fmt::format("Starting bouncer id {}", bouncer_id),
               {{"listen_addr", std::string_view(listen_addr)}});
  }
  asio::io_context& context = co_await runtime::routine_context();
  Bouncer bouncer(bouncer_id, co_await runtime::run_awaitable(context, bind_bouncer(bouncer_id, std::move(listen_addr))),
                  std::move(counters), key, first_port, last_port);

  // Datagrams already waiting are taken one after the other without a trip
  // through the event loop, so that a port many walkers reach at once is
  // drained at once; after a budget of them the bouncer lets the other tasks
  // of its worker run.
  int budget = receive_budget;
  while (true) {
    const Bouncer::Received received = bouncer.try_receive();
    if (received == Bouncer::Received::Empty) {
      (void)co_await bouncer.socket().async_wait(udp::socket::wait_read, runtime::use_routine);
      budget = receive_budget;
      continue;
    }
    // The answer is sent, or has failed, before the next receive.
    if (received == Bouncer::Received::Answer) {
      while (bouncer.try_send() == Bouncer::Sent::WouldBlock)
        (void)co_await bouncer.socket().async_wait(udp::socket::wait_write, runtime::use_routine);
    }
    if (--budget == 0) {
      (void)co_await asio::post(context, runtime::use_routine);
      budget = receive_budget;
    }
  }
}

}  // namespace quorvex::quorvex_server
