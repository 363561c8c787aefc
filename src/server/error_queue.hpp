// The errors of a bouncer's socket, sorted into its counters.
//
// An unconnected UDP socket hears of the ICMP errors its answers cause only
// with IP_RECVERR (IPV6_RECVERR) set. For each one the kernel then queues an
// entry on the socket's error queue (when the receive buffer has room), which
// quotes the answer that caused it, and sets the socket's one pending error,
// which the next receive or send reports instead of doing its work. Several
// errors before that call leave one report; errors handled on other CPUs
// (a multi-queue NIC, packet steering) arrive in any order relative to this
// socket's calls, and a report can come after its entry has been read.
//
// So the entries are the one exact record: every ICMP error is counted from
// its entry, once, and a report is only the signal to read the queue. A
// report is never counted by itself; where the kernel could not queue an
// entry (the receive buffer was full) the error is not counted at all, and
// the counts are a lower bound. A send that fails with an errno ICMP errors
// use may only have reported one and sent nothing: it is sent again. A send
// that fails by itself (a firewall on this host refuses it, no buffer, no
// route back) is one send error; the ICMP error this host's own firewall may
// send back for it quotes that answer, is known by it, and is not counted a
// second time.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "report/counters.hpp"
#include "runtime/runtime.hpp"
#include "tracer/tracer.hpp"

namespace quorvex::quorvex_server {

using report::BouncerData;

// What a bouncer's errors are counted into, and the id its log lines show.
struct ErrorCounters {
  runtime::TaskId bouncer_id;
  BouncerData& counters;
};

// Fingerprints of the answers whose send failed lately (error_queue.cpp).
class FailedAnswers;

// The socket-error state of one bouncer between its calls: the answers it
// could not send lately, and how the send of the current answer went.
class SocketErrors {
 public:
  SocketErrors();
  ~SocketErrors();
  SocketErrors(const SocketErrors&) = delete;
  SocketErrors& operator=(const SocketErrors&) = delete;

  // Counts a failed receive: the ICMP errors it reports, read from the
  // error queue, or an error of its own.
  void receive_failed(const ErrorCounters& to, int fd, int code);

  // A new answer is about to be sent.
  void new_answer() {
    send_attempts_ = 0;
    retried_after_empty_read_ = false;
  }

  // After the send of `answer` failed with `code`: true when it only
  // reported an earlier ICMP error and is to be tried again; otherwise the
  // failure is counted as the send's own.
  bool send_failed(const ErrorCounters& to, int fd, int code, const tracer::WireBytes& answer);

 private:
  // Made with the first failed send: a bouncer that never fails to send
  // keeps one pointer.
  std::unique_ptr<FailedAnswers> failed_;
  std::uint8_t send_attempts_ = 0;
  bool retried_after_empty_read_ = false;
};

// A message header for recvmsg() and sendmsg(): the peer's address, one
// buffer, and the control messages (`control` may be empty).
inline msghdr message_header(void* peer, std::size_t peer_size, iovec& data, std::span<std::uint8_t> control) {
  msghdr message{};
  message.msg_name = peer;
  message.msg_namelen = static_cast<socklen_t>(peer_size);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.empty() ? nullptr : control.data();
  message.msg_controllen = control.size();
  return message;
}

}  // namespace quorvex::quorvex_server
