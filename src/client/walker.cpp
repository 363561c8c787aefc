// The walker task: one socket, one tracer at a time to every address of the
// target list, pass after pass, each answer awaited until a fixed deadline.
#include "client/walker.hpp"

#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/streams.hpp"

namespace quorvex::quorvex_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr auto target = log::target::client;
constexpr auto relaxed = std::memory_order_relaxed;

std::uint64_t nanos_between(steady_clock::time_point start, steady_clock::time_point end) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
}

}  // namespace

std::string socket_debug(runtime::UdpSocket& socket) {
  boost::system::error_code error;
  const udp::endpoint local = socket.local_endpoint(error);
  return fmt::format("UdpSocket {{ io: PollEvented {{ io: Some(UdpSocket {{ addr: {}, fd: {} }}) }} }}",
                     runtime::format_endpoint(local), socket.native_handle());
}

// ---------------------------------------------------------------- the walker

namespace {

// A socket can send only to addresses of its own family, so a walker's socket
// takes the family of its target list (one address for every port; IPv6 when
// the target resolved to IPv6 addresses alone), any address, any port. A
// walker that cannot bind ends the process.
runtime::UdpSocket bind_any(asio::io_context& context, const TargetList& targets) {
  const bool ipv6 = !targets->empty() && targets->front().address().is_v6();
  const udp::endpoint any(ipv6 ? udp::v6() : udp::v4(), 0);
  auto bound = runtime::bind_udp(context, std::span(&any, 1));
  if (auto* error = std::get_if<runtime::IoError>(&bound)) {
    LOG_ERROR(target, "Walker unable to bind socket: {}", error->text());
    runtime::exit_process(1);
  }
  return std::move(std::get<runtime::UdpSocket>(bound));
}

// One walker's state and its steps that do not wait; run_walker does the
// waiting. The state sits together in the walker's frame, so a tracer touches
// a few cache lines of it, and nothing here allocates per tracer. What a walker
// costs in memory, its frame included, is measured and held within 1 KiB by
// tests/session_memory_test.cpp.
class Walker {
 public:
  Walker(runtime::TaskId id, runtime::UdpSocket socket, std::uint64_t key, WalkerData& counters)
      : id_(id), socket_(std::move(socket)), counters_(counters), tracer_(tracer::Tracer::for_key(key)) {
    LOG_DEBUG(target, "Walker {} bind: {}", id_, socket_debug(socket_));
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  runtime::UdpSocket& socket() { return socket_; }

  // Takes the next sequence number. The number is used up even when the
  // send fails. The tracer is sent from the buffer its answer is received
  // into: one buffer less in every walker.
  void next_tracer() {
    ++tracer_.seq;  // wraps
    buffer_ = tracer_.to_bytes();
  }

  // Sends the current tracer at once, without queueing behind the event
  // loop: a UDP send almost never has to wait. False when it would block;
  // otherwise send_failed() tells how it went.
  bool try_send(const udp::endpoint& to) {
    boost::system::error_code error;
    const std::size_t sent = socket_.send_to(asio::buffer(buffer_), to, 0, error);
    if (error == asio::error::would_block) return false;
    send_failed_ = static_cast<bool>(error);
    if (error) {
      LOG_ERROR(target, "Walker {} send_to() error: {}", id_, runtime::IoError::from(error).text());
      ++unsent_;
      return true;
    }
    LOG_DEBUG(target, "Walker {} sent tracer to {} {} bytes", id_, runtime::format_endpoint(to), sent);
    runtime::count_one(counters_.pkts_sent);
    return true;
  }
  bool send_failed() const { return send_failed_; }

  ReplyWait::Awaiter wait_for_answer(const udp::endpoint& to, ReplyWait::Start start) {
    return reply_wait_.until_answer(buffer_, to, tracer_, reply_timeout, start);
  }

  void count(const ReplyOutcome& outcome, const udp::endpoint& to) {
    if (const auto* answered = std::get_if<Answered>(&outcome)) {
      LOG_DEBUG(target, "Tracer received, len: {} src: {}", answered->len, runtime::format_endpoint(to));
      runtime::count_one(counters_.pkts_rcvd);
    } else if (std::holds_alternative<TimedOut>(outcome)) {
      LOG_DEBUG(target, "Walker {} timeout on {}", id_, runtime::format_endpoint(to));
      runtime::count_one(counters_.pkts_lost);
    } else {
      LOG_ERROR(target, "Walker {} receive error: {}", id_,
                runtime::IoError::os(std::get<ReceiveFailed>(outcome).os_error).text());
    }
  }

  // Makes report() the report of the walk just ended, while the walker
  // still reports; false once it no longer does. It reports FirstWalk once,
  // or (Safe mode) a WalkReport of every walk up to the first one without
  // drops. A tracer that could not be sent is a drop of its walk, though no
  // counter shows it: a path that refuses to carry tracers is not clean.
  bool walk_ended(cli::ClientMode client_mode) {
    if (!reporting_) return false;
    const steady_clock::time_point walk_end = steady_clock::now();
    const std::uint64_t duration_ns = nanos_between(walk_start_, walk_end);
    if (client_mode != cli::ClientMode::Safe) {
      reporting_ = false;
      report_ = FirstWalk{duration_ns};
      return true;
    }
    const std::uint64_t lost = counters_.pkts_lost.load(relaxed);
    const std::uint64_t drops = lost - last_lost_ + unsent_;
    if (drops == 0) {
      reporting_ = false;
    } else {
      last_lost_ = lost;
      walk_start_ = walk_end;
    }
    report_ = WalkReport{duration_ns, drops};
    return true;
  }
  // Kept here rather than in a local of run_walker: the walker's frame would
  // give such a local a slot of its own beside the send's.
  WalkerMessage& report() { return report_; }

  void next_walk() { unsent_ = 0; }

  // A pause of one reply timeout, without a timer of its own: the walker's
  // deadline ends a wait for urgent data, which a UDP socket never has.
  void start_pause() { reply_wait_.arm(steady_clock::now() + reply_timeout); }
  bool pause_over() const { return reply_wait_.passed(); }

 private:
  runtime::TaskId id_;
  runtime::UdpSocket socket_;
  WalkerData& counters_;  // kept by the walker's task
  tracer::Tracer tracer_;
  ReceiveBuffer buffer_{};
  std::uint32_t unsent_ = 0;  // tracers of this walk whose send failed (a walk has at most 65536)
  ReplyWait reply_wait_{socket_};
  bool reporting_ = true;
  bool send_failed_ = false;  // the last send's outcome
  WalkerMessage report_;
  std::uint64_t last_lost_ = 0;
  steady_clock::time_point walk_start_ = steady_clock::now();
};

void log_walker_start(runtime::TaskId walker_id, std::uint64_t key) {
  if (!log::enabled(log::Level::Debug, target)) return;
  log::event(log::Level::Debug, target, fmt::format("Starting walker id {}", walker_id), {{"key", key}});
}

}  // namespace

runtime::Routine run_walker(runtime::TaskId walker_id, std::shared_ptr<const WalkPlan> plan,
                            std::shared_ptr<WalkerData> counters) {
  log_walker_start(walker_id, plan->key);
  asio::io_context& context = co_await runtime::routine_context();
  Walker walker(walker_id, bind_any(context, plan->targets), plan->key, *counters);

  for (;;) {
    // An iterator is one word of the frame; an index and the address it
    // names would be two.
    for (auto to = plan->targets->begin(); to != plan->targets->end(); ++to) {
      walker.next_tracer();
      while (!walker.try_send(*to)) co_await runtime::ready<udp::socket::wait_write>(walker.socket());
      if (walker.send_failed()) {
        // A tracer that could not be sent (a firewall on this host refused
        // it) holds its walker for its reply timeout, as one dropped on the
        // wire would: a refused port costs one tracer and one ERROR line per
        // second, not as many as the walker can fail.
        walker.start_pause();
        while (!walker.pause_over()) co_await runtime::ready<udp::socket::wait_error>(walker.socket());
        continue;
      }
      const auto start = plan->all_started.load(std::memory_order_relaxed) ? ReplyWait::Start::AfterReadyTasks
                                                                           : ReplyWait::Start::Now;
      walker.count(co_await walker.wait_for_answer(*to, start), *to);
    }
    // The report goes through the channel shared by all workers; the walker
    // goes on on its own. A report that cannot be delivered is dropped.
    if (walker.walk_ended(plan->client_mode)) (void)co_await runtime::send(*plan->reports, walker.report());
    // A walk over an empty list waited for nothing; one reply timeout per
    // such walk keeps the walker from holding its worker.
    if (plan->targets->empty()) {
      walker.start_pause();
      while (!walker.pause_over()) co_await runtime::ready<udp::socket::wait_error>(walker.socket());
    }
    walker.next_walk();
  }
}

}  // namespace quorvex::quorvex_client
