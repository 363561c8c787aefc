// The client: the probe that learns the server's port range, the walkers that
// walk it with tracers, and the pacing of their start.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli.hpp"

namespace quorvex::quorvex_client {

// One walker's counters: written by its walker, read by the aggregator.
struct WalkerData {
  std::atomic<std::uint64_t> pkts_sent{0};
  std::atomic<std::uint64_t> pkts_rcvd{0};
  std::atomic<std::uint64_t> pkts_lost{0};
};

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// A walker report: an increase stamped with its UTC time, or running totals
// without a timestamp.
struct WalkerStats {
  std::optional<Timestamp> timestamp;
  std::uint64_t pkts_sent = 0;
  std::uint64_t pkts_rcvd = 0;
  std::uint64_t pkts_lost = 0;
};

}  // namespace quorvex::quorvex_client

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime.hpp"
#include "runtime_net.hpp"
#include "runtime_routine.hpp"

namespace quorvex::quorvex_client {

using udp = boost::asio::ip::udp;

// ---------------------------------------------------------------- reports

// A walker's report to start_client. It carries no walker identity: the
// client tells reports apart by when it waits for them.
struct FirstWalk {
  std::uint64_t duration_ns = 0;
};
struct WalkReport {
  std::uint64_t duration_ns = 0;
  std::uint64_t drops = 0;  // tracers of the walk lost, or not sent because the send failed
};
using WalkerMessage = std::variant<FirstWalk, WalkReport>;
using WalkerReportChannel = runtime::Channel<WalkerMessage>;

// The addresses every walker sends to, one per port of the server's range,
// shared read-only by all walkers.
using TargetList = std::shared_ptr<const std::vector<udp::endpoint>>;

// ---------------------------------------------------------------- probe

// Probes `probe_addr` ("host:port") once a second until an answer carries the
// key and the probe's payload; returns that answer's first and last port.
// Ends the process (status 1) when the socket cannot be bound or connected.
boost::asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> probe_server(std::string probe_addr,
                                                                             std::uint64_t key);

// ---------------------------------------------------------------- walker

// The buffer every datagram of a walker is received into; longer datagrams
// are cut to its size.
using ReceiveBuffer = std::array<std::uint8_t, 28>;

inline constexpr std::chrono::seconds reply_timeout{1};

class ReplyDeadlines;

// Ends a walker's receive wait when the current tracer's deadline has passed.
// The deadlines of all walkers of one worker wait in one queue, in the order
// they pass, behind one timer: arming a deadline moves the walker to the back
// of the queue (every deadline is "now + the reply timeout", so the back is
// almost always its place), no timer is set per tracer or per walker, and the
// timer wakes the worker only when the deadline at the front has passed. The
// walker whose deadline passed has its pending receive cancelled; a datagram
// already taken by then still completes the receive.
class ReplyDeadline {
 public:
  explicit ReplyDeadline(runtime::UdpSocket& socket);
  ~ReplyDeadline();
  ReplyDeadline(const ReplyDeadline&) = delete;
  ReplyDeadline& operator=(const ReplyDeadline&) = delete;

  // The deadline of the tracer now awaited.
  void arm(std::chrono::steady_clock::time_point deadline);
  bool passed() const { return std::chrono::steady_clock::now() >= deadline_; }
  // The next arm() unlinks this deadline from its neighbours in the queue,
  // deadlines of walkers that have not run for a while. Fetching them now
  // lets that wait overlap the work done before (the next tracer's send).
  void prefetch_neighbours() const noexcept {
    if (earlier_ != nullptr) __builtin_prefetch(&earlier_->later_, 1);
    if (later_ != nullptr) __builtin_prefetch(&later_->earlier_, 1);
  }

 private:
  friend class ReplyDeadlines;

  runtime::UdpSocket& socket_;
  ReplyDeadlines& queue_;  // its worker's
  std::chrono::steady_clock::time_point deadline_{};
  ReplyDeadline* earlier_ = nullptr;
  ReplyDeadline* later_ = nullptr;
  bool queued_ = false;
};

// The outcome of waiting for one answer.
struct Answered {
  std::size_t len = 0;
  udp::endpoint source;
};
struct TimedOut {};
using ReplyOutcome = std::variant<Answered, TimedOut, runtime::IoError>;

// Waits for the valid answer to the tracer just sent to `target` until a
// deadline fixed once at now + `timeout`, when it is made. Datagrams from
// other addresses and answers that fail check_tracer are dropped (and logged)
// without moving the deadline. `deadline` is the walker's own, made for
// `socket`, which is in non-blocking mode.
//
// A routine awaits it where it stands: the wait keeps its state in the
// routine's frame and resumes the routine from the completion of its last
// receive, so waiting for an answer allocates nothing besides the receive.
class AnswerWait {
 public:
  AnswerWait(runtime::UdpSocket& socket, const udp::endpoint& target, ReceiveBuffer& buffer, std::uint64_t seq,
             std::uint64_t key, std::uint64_t payload, std::chrono::steady_clock::duration timeout,
             ReplyDeadline& deadline);
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> routine);
  ReplyOutcome await_resume();

 private:
  bool go_on();
  void receive();
  bool take(const boost::system::error_code& error, std::size_t received);

  runtime::UdpSocket& socket_;
  const udp::endpoint& target_;
  ReceiveBuffer& buffer_;
  ReplyDeadline& deadline_;
  std::uint64_t seq_;
  std::uint64_t key_;
  std::uint64_t payload_;
  std::coroutine_handle<> routine_;
  udp::endpoint source_;
  std::optional<ReplyOutcome> outcome_;
  std::exception_ptr failure_;
  bool check_deadline_;
};

inline AnswerWait wait_check_response(runtime::UdpSocket& socket, const udp::endpoint& target, ReceiveBuffer& buffer,
                                      std::uint64_t seq, std::uint64_t key, std::uint64_t payload,
                                      std::chrono::steady_clock::duration timeout, ReplyDeadline& deadline) {
  return AnswerWait(socket, target, buffer, seq, key, payload, timeout, deadline);
}

// Whether the first `len` bytes of `buffer` answer the tracer with this seq,
// key and payload; logs why at ERROR when they do not.
bool check_tracer(std::uint64_t seq, std::uint64_t key, std::uint64_t payload, const ReceiveBuffer& buffer,
                  std::size_t len);

// The walker task body: walks the target list for ever, one tracer per port,
// from a socket of the list's address family, and reports its first walk
// (Safe mode: every walk up to the first clean one). A walk that sent nothing
// is followed by a pause of one reply timeout.
runtime::Routine run_walker(runtime::TaskId walker_id, TargetList targets, std::uint64_t key,
                            std::shared_ptr<WalkerData> counters, std::shared_ptr<WalkerReportChannel> reports,
                            cli::ClientMode client_mode);

// The socket's debug text, as the log shows it:
// UdpSocket { io: PollEvented { io: Some(UdpSocket { addr: 0.0.0.0:40214, fd: 10 }) } }
std::string socket_debug(runtime::UdpSocket& socket);

// ---------------------------------------------------------------- client

// The client's mode task body.
boost::asio::awaitable<void> start_client(std::string target, std::uint16_t base_port, std::uint16_t num_sessions,
                                          std::uint64_t interval, cli::OutputMode output_mode,
                                          cli::ClientMode client_mode, std::uint64_t key);

// The IP address of the first IPv4 entry, else of the first entry; nullopt
// for an empty list. The result carries no scope id.
std::optional<boost::asio::ip::address> choose_ip_address(const std::vector<udp::endpoint>& resolved);

// One address per port from `first_port` to `last_port`, both included; empty
// when `first_port` is above `last_port`.
TargetList build_target_list(const boost::asio::ip::address& address, std::uint16_t first_port,
                             std::uint16_t last_port);

// A duration in nanoseconds as "999 ns", "1.500 µs", "1.001 ms" or "2.000 s".
std::string format_nanos(std::uint64_t ns);

}  // namespace quorvex::quorvex_client
