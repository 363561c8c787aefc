#include "server/error_queue.hpp"

// <linux/errqueue.h> uses struct timespec without declaring it.
#include <ctime>

#include <linux/errqueue.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "log/log.hpp"
#include "runtime/net.hpp"

namespace quorvex::quorvex_server {
namespace {

constexpr std::string_view target = log::target::server;

// Error-queue entries read in one go; the rest wait for the next report.
constexpr int error_queue_batch = 1024;
// Sends of one answer that may fail only because they reported an earlier
// ICMP error. Each is preceded by a read of the queue, which clears the
// pending error; only a new ICMP error arriving in the microseconds before
// the next send fails it again.
constexpr int max_send_attempts = 8;
// Room for an error-queue entry's control message: the extended error and
// the address of the host that sent the ICMP error.
constexpr std::size_t error_control_space = 256;

// The errno values the kernel gives ICMP and ICMPv6 errors. A receive or
// send failing with one of them while IP_RECVERR is set may be the report of
// a queued ICMP error; a send may also fail with one by itself (no route).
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

void count(const ErrorCounters& to, Counter counter, log::Level level, std::string_view words,
           std::string_view call, int code) {
  runtime::count_one(to.counters.*counter);
  QLOG(level, target, "Bouncer id {} {} on {}: {}", to.bouncer_id, words, call, runtime::IoError::os(code).text());
}

// A call's error that is no ICMP error: counted as that call's.
void count_own_error(const ErrorCounters& to, const Call& call, int code) {
  count(to, call.other_errors, log::Level::Error, other_error_words, call.name, code);
}

// An error by its kind, under the call that met it (for an ICMP error read
// from the error queue, the call that met its report). One of a kind the
// bouncer does not tell apart was received all the same: it is a receive
// error, whichever call met its report, so that a send error always stands
// for an answer that did not leave.
void count_by_kind(const ErrorCounters& to, const Call& call, int code) {
  const IcmpKind* kind = std::ranges::find(icmp_kinds, code, &IcmpKind::code);
  if (kind == std::ranges::end(icmp_kinds)) return count_own_error(to, receive_call, code);
  count(to, kind->counter, log::Level::Debug, kind->words, call.name, code);
}

std::uint64_t fingerprint(std::span<const std::uint8_t> answer) {
  // FNV-1a: answers differ in their sequence numbers and payloads.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const std::uint8_t byte : answer) hash = (hash ^ byte) * 0x100000001b3u;
  return hash | 1;  // 0 marks a free slot
}

}  // namespace

// The answers whose send failed lately, as fingerprints. The ICMP error
// this host's own firewall sends back for a refused answer is handled on
// whichever CPU takes it, and under load that comes late: in the lab, with
// packet steering and 7500 refusals a second on one port, more than 1000
// later answers had been refused first. So each is kept until its echo is
// read, or for echo_window (a firewall that drops sends none), at most
// max_failed_answers of them.
class FailedAnswers {
 public:
  void remember(const tracer::WireBytes& answer) {
    const auto now = std::chrono::steady_clock::now();
    while (!order_.empty() && (order_.size() >= max_failed_answers || order_.front().second + echo_window < now)) {
      waiting_.erase(order_.front().first);
      order_.pop_front();
    }
    const std::uint64_t print = fingerprint(answer);
    order_.emplace_back(print, now);
    waiting_.insert(print);
  }
  // Whether `quoted` is one of them; it is then forgotten.
  bool forget(std::span<const std::uint8_t> quoted) {
    return quoted.size() == tracer::wire_size && waiting_.erase(fingerprint(quoted)) > 0;
  }

 private:
  static constexpr std::chrono::seconds echo_window{2};
  static constexpr std::size_t max_failed_answers = 1 << 16;

  std::unordered_set<std::uint64_t> waiting_;
  std::deque<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> order_;  // oldest first
};

namespace {

// Reads the error queue to its end (at most error_queue_batch entries),
// counting each ICMP error once, under `call`, except the ones that echo an
// answer of `failed`. Returns how many ICMP errors it read.
int read_error_queue(const ErrorCounters& to, int fd, const Call& call, FailedAnswers* failed) {
  int found = 0;
  for (int read = 0; read < error_queue_batch; ++read) {
    // The payload of the datagram that caused the error: an answer of ours.
    tracer::WireBytes quoted;
    alignas(cmsghdr) std::uint8_t control[error_control_space];
    iovec data{quoted.data(), quoted.size()};
    msghdr message = message_header(nullptr, 0, data, control);
    const ssize_t size = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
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
      // Local errors (a send that failed at once) are counted by the send.
      if (error.ee_origin != SO_EE_ORIGIN_ICMP && error.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
      ++found;
      const std::size_t quoted_size = std::min(static_cast<std::size_t>(size), quoted.size());
      if (failed != nullptr && failed->forget(std::span(quoted.data(), quoted_size))) continue;
      count_by_kind(to, call, static_cast<int>(error.ee_errno));
    }
  }
  return found;
}

}  // namespace

SocketErrors::SocketErrors() = default;
SocketErrors::~SocketErrors() = default;

void SocketErrors::receive_failed(const ErrorCounters& to, int fd, int code) {
  if (!is_icmp_errno(code)) return count_by_kind(to, receive_call, code);
  (void)read_error_queue(to, fd, receive_call, failed_.get());
}

bool SocketErrors::send_failed(const ErrorCounters& to, int fd, int code, const tracer::WireBytes& answer) {
  // A report sends nothing: read what it reports and send again. A read that
  // finds nothing leaves one more try (the report may be the late one of an
  // entry read before); failing again after it, the failure is the send's own.
  if (is_icmp_errno(code) && ++send_attempts_ < max_send_attempts) {
    const int found = read_error_queue(to, fd, send_call, failed_.get());
    if (found > 0 || !std::exchange(retried_after_empty_read_, true)) return true;
  }
  if (!failed_) failed_ = std::make_unique<FailedAnswers>();
  failed_->remember(answer);
  count_own_error(to, send_call, code);
  return false;
}

}  // namespace quorvex::quorvex_server
