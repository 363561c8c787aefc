// The bouncer: one UDP socket on one port of the server's range, answering
// every tracer that carries the server's key and counting what it receives,
// sends and every error of its socket.
//
// Answer source. A bouncer bound to one address answers from it. One bound to
// the wildcard address would answer from whatever address routing picks, and
// a client that sent its tracer to another address of this host (a secondary
// address, a VIP, 127.0.0.2) drops an answer from an address it did not send
// to. So the wildcard bouncer has each receive tell it the address the tracer
// came to (IP_PKTINFO, IPV6_PKTINFO) and names it as the source of the
// answer's send: still one receive and one send per answer.
//
// ICMP errors. An unconnected UDP socket hears of the ICMP errors its answers
// cause only with IP_RECVERR (IPV6_RECVERR) set: the kernel then queues each
// one on the socket's error queue and also keeps it as the socket's pending
// error, which the next receive or send returns instead of doing its work.
// The error queue is the one exact record, so every ICMP error is counted
// from there, once, under the call that met its report; the report itself is
// only the signal to read the queue. Two reports have no entry behind them
// and are counted themselves: an error the kernel could not queue (the
// receive buffer was full), and a send's own failure with an errno that ICMP
// errors also use (no route back). Every queued error also leaves that
// pending error, so reading the queue whenever a call reports one keeps its
// entries (which the kernel charges to the receive buffer) from piling up and
// crowding out datagrams.
//
// The kernel queues an ICMP error first and sets the pending error a moment
// later, on whichever CPU took the ICMP packet. A read of the queue in between
// takes the entry ahead of its report, and the report that follows finds the
// queue empty: it is not an error the kernel could not queue, but the late
// report of one already counted. A report with nothing queued is therefore
// counted only when the read of the queue before it took no entry ahead.
//
// A firewall rule on this host's own output that rejects an answer fails its
// send (EPERM) and queues the ICMP error it sends back for it too: one failed
// answer, counted once, as the send's error. The queued error quotes the
// answer, and is known by it.

// <linux/errqueue.h> uses struct timespec without declaring it.
#include <ctime>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "runtime/net.hpp"
#include "runtime/routine.hpp"
#include "runtime/runtime.hpp"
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
// Error-queue entries read in one go; the rest wait for the next read.
constexpr int error_queue_batch = 1024;
// Sends of one answer that may fail only because they reported an earlier
// ICMP error; the answer was not sent then, so it is sent again.
constexpr int max_send_attempts = 8;
// Room for the control messages of one receive on a wildcard socket: an IPv6
// socket brings both for an IPv4 datagram.
constexpr std::size_t receive_control_space = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
// Room for the one control message of an answer: its source address.
constexpr std::size_t answer_control_space = CMSG_SPACE(sizeof(in6_pktinfo));
// Room for an error-queue entry's control message: the extended error and
// the address of the host that sent the ICMP error.
constexpr std::size_t error_control_space = 256;

// The errno values the kernel gives ICMP and ICMPv6 errors. A receive or
// send failing with one of them while IP_RECVERR is set reports a queued
// ICMP error (or one the kernel could not queue), or is a failure of the
// send itself with the same errno (no route back).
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

using Counter = std::atomic<std::uint64_t> BouncerData::*;

// The call that met a socket error: its name in the log line, and the
// counter of its errors that are of no ICMP kind.
struct Call {
  std::string_view name;
  Counter other_errors;
};
constexpr Call receive_call{"recv_from()", &BouncerData::recv_error};
constexpr Call send_call{"send_to()", &BouncerData::send_error};

// The ICMP errors a bouncer tells apart, by the errno the kernel gives them:
// each one's counter and its words in the log line. They are what a firewall
// test expects to meet, so they are logged at DEBUG; any other error is
// counted as its call's and logged at ERROR.
struct IcmpKind {
  int code;
  Counter counter;
  std::string_view words;
};
constexpr IcmpKind icmp_kinds[] = {
    {ECONNREFUSED, &BouncerData::icmp_port_unreachable, "port unreachable"},
    {ECONNRESET, &BouncerData::icmp_port_unreachable, "port unreachable"},
    {EHOSTUNREACH, &BouncerData::icmp_host_unreachable, "host unreachable"},
    {ENETUNREACH, &BouncerData::icmp_network_unreachable, "network unreachable"},
};
constexpr std::string_view other_error_words = "error";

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
  static AnswerSource of_receive(msghdr& message) {
    AnswerSource source;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
      if (entry->cmsg_level == SOL_IP && entry->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(entry), sizeof info);
        source.family = AF_INET;
        source.address.v4 = info.ipi_spec_dst;
        return source;
      }
      if (entry->cmsg_level == SOL_IPV6 && entry->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(entry), sizeof info);
        if (IN6_IS_ADDR_MULTICAST(&info.ipi6_addr)) continue;
        source.family = AF_INET6;
        source.address.v6 = info.ipi6_addr;
      }
    }
    return source;
  }

  // Writes the answer's control message into `control` (answer_control_space
  // bytes); returns its length, 0 when routing picks. The interface is left
  // to routing (index 0), as for any other answer.
  std::size_t write_control(std::uint8_t* control) const {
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
    return 0;
  }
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

  enum class Received { Handled, Answer, Empty };
  // Takes the next datagram if one is waiting (never waits) and handles it
  // up to the answer, or counts the receive's error.
  Received try_receive();
  // Handles a datagram of `size` bytes just received up to the answer, which
  // try_send() then sends.
  Received handle_datagram(std::size_t size);
  // Counts a failed receive: ICMP errors from the error queue, any other
  // error, or one that the queue does not hold, by itself.
  void handle_receive_error(int code);
  enum class Sent { Done, WouldBlock };
  // Sends the answer built by handle_datagram() to its sender, counting it.
  Sent try_send();
  // Reads the error queue to its end, counting each ICMP error once, as one
  // met by `call` (the call that met its report). Returns how many ICMP
  // errors it read, the echo of a failed send included.
  int drain_error_queue(const Call& call);

 private:
  void configure_socket();
  // One receive into buffer_ and sender_, without waiting; on a wildcard
  // socket also the address the datagram came to, into answer_source_.
  // Where no control message is needed, recvfrom() and sendto(): they copy
  // no message header in, about 0.1 us per answer less than recvmsg() and
  // sendmsg() (measured on loopback, 6.18 kernel).
  ssize_t receive_one();
  // One send of the answer in buffer_ to sender_, from answer_source_.
  ssize_t send_one();
  void count_error(const Call& call, int code);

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
  // The last answer whose send failed, until the ICMP error that a firewall
  // on this host sent back for it (if any) is read from the error queue.
  std::optional<tracer::WireBytes> failed_answer_;
  int send_attempts_ = 0;
  bool answers_from_destination_ = false;  // bound to the wildcard address
  // The last read of the error queue took more entries than the one report
  // it answered: a report may still follow for one of them.
  bool read_ahead_ = false;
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
  // On an IPv6 socket IP_RECVERR and IP_PKTINFO cover the IPv4-mapped peers.
  (void)::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  boost::system::error_code error;
  const udp::endpoint local = socket_.local_endpoint(error);
  const bool ipv6 = !error && local.protocol() == udp::v6();
  if (ipv6) (void)::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
  answers_from_destination_ = !error && local.address().is_unspecified();
  if (answers_from_destination_) {
    (void)::setsockopt(fd, SOL_IP, IP_PKTINFO, &on, sizeof on);
    if (ipv6) (void)::setsockopt(fd, SOL_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
}

// Sorts one socket error into its counter and logs its event.
void Bouncer::count_error(const Call& call, int code) {
  const IcmpKind* kind = std::ranges::find(icmp_kinds, code, &IcmpKind::code);
  const bool icmp = kind != std::ranges::end(icmp_kinds);
  runtime::count_one((*counters_).*(icmp ? kind->counter : call.other_errors));
  QLOG(icmp ? log::Level::Debug : log::Level::Error, target, "Bouncer id {} {} on {}: {}", id_,
       icmp ? kind->words : other_error_words, call.name, runtime::IoError::os(code).text());
}

int Bouncer::drain_error_queue(const Call& call) {
  int found = 0;
  for (int read = 0; read < error_queue_batch; ++read) {
    // The payload of the datagram that caused the error: an answer of ours.
    tracer::WireBytes offending;
    alignas(cmsghdr) std::uint8_t control[error_control_space];
    iovec data{offending.data(), offending.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(socket_.native_handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (size < 0) {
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
      ++found;
      // The error a firewall on this host sent back for an answer whose send
      // failed is that failure, already counted.
      if (failed_answer_ && static_cast<std::size_t>(size) == offending.size() && offending == *failed_answer_) {
        failed_answer_.reset();
        continue;
      }
      count_error(call, static_cast<int>(error.ee_errno));
    }
  }
  read_ahead_ = found > 1;
  return found;
}

void Bouncer::handle_receive_error(int code) {
  // A receive reports a queued ICMP error once; the queue itself is where
  // each one is counted, once. A report with nothing queued is of an error
  // the kernel could not queue, and all there is of it, unless it is the
  // late report of an entry read ahead.
  const bool late_report_possible = std::exchange(read_ahead_, false);
  const int found = drain_error_queue(receive_call);
  if (!is_icmp_errno(code) || (found == 0 && !late_report_possible)) count_error(receive_call, code);
}

ssize_t Bouncer::receive_one() {
  // At most 28 bytes are taken: a longer datagram is cut, the rest is lost.
  if (!answers_from_destination_) {
    socklen_t sender_size = static_cast<socklen_t>(sender_.capacity());
    const ssize_t size =
        ::recvfrom(socket_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT, sender_.data(), &sender_size);
    if (size >= 0) sender_.resize(sender_size);
    return size;
  }
  alignas(cmsghdr) std::uint8_t control[receive_control_space];
  iovec data{buffer_.data(), buffer_.size()};
  msghdr message{};
  message.msg_name = sender_.data();
  message.msg_namelen = static_cast<socklen_t>(sender_.capacity());
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t size = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
  if (size >= 0) {
    sender_.resize(message.msg_namelen);
    answer_source_ = AnswerSource::of_receive(message);
  }
  return size;
}

Bouncer::Received Bouncer::try_receive() {
  for (;;) {
    const ssize_t size = receive_one();
    if (size >= 0) {
      read_ahead_ = false;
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
  buffer_ = answer.to_bytes();
  send_attempts_ = 0;
  return Received::Answer;
}

ssize_t Bouncer::send_one() {
  if (answer_source_.family == AF_UNSPEC) {
    return ::sendto(socket_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT, sender_.data(),
                    static_cast<socklen_t>(sender_.size()));
  }
  alignas(cmsghdr) std::uint8_t control[answer_control_space];
  iovec data{buffer_.data(), buffer_.size()};
  msghdr message{};
  message.msg_name = sender_.data();
  message.msg_namelen = static_cast<socklen_t>(sender_.size());
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = answer_source_.write_control(control);
  return ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
}

Bouncer::Sent Bouncer::try_send() {
  while (true) {
    if (send_one() >= 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return Sent::WouldBlock;
    // A send that only reported an earlier ICMP error sent nothing: that
    // error waits in the queue and is counted from there (or was, when read
    // ahead), and the answer goes out again. With nothing queued the failure
    // is the send's own (no route back) or an error the kernel could not
    // queue: counted once, as the send's, and not sent again.
    if (is_icmp_errno(code)) {
      const bool late_report_possible = std::exchange(read_ahead_, false);
      if ((drain_error_queue(send_call) > 0 || late_report_possible) && ++send_attempts_ < max_send_attempts)
        continue;
    }
    failed_answer_ = buffer_;
    count_error(send_call, code);
    break;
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
