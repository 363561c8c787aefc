// The walker task: one socket, one tracer at a time to every address of the
// target list, pass after pass, each answer awaited until a fixed deadline.
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "quorvex_client.hpp"
#include "quorvex_client_wait.hpp"
#include "runtime_routine.hpp"
#include "tracer.hpp"

namespace quorvex::quorvex_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr auto target = log::target::client;
constexpr auto relaxed = std::memory_order_relaxed;

constexpr std::string_view any_ipv4 = "0.0.0.0:0";
constexpr std::string_view any_ipv6 = "[::]:0";

// A socket can send only to addresses of its own family, so a walker's socket
// takes the family of its target list (one address for every port; IPv6 when
// the target resolved to IPv6 addresses alone).
std::string_view any_address_for(const TargetList& targets) {
  return !targets->empty() && targets->front().address().is_v6() ? any_ipv6 : any_ipv4;
}

// The walker's socket, bound to any address of that family and any port; a
// walker that cannot bind ends the process. A coroutine of its own, so that
// the bind's state is gone once the socket is bound.
asio::awaitable<runtime::UdpSocket> bind_any(std::string_view any_address) {
  auto bound = co_await runtime::bind_udp(any_address);
  if (auto* error = std::get_if<runtime::IoError>(&bound)) {
    LOG_ERROR(target, "Walker unable to bind socket: {}", error->text());
    runtime::exit_process(1);
  }
  co_return std::move(std::get<runtime::UdpSocket>(bound));
}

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

bool check_tracer(std::uint64_t seq, std::uint64_t key, std::uint64_t payload, const ReceiveBuffer& buffer,
                  std::size_t len) {
  const auto answer = tracer::Tracer::from_bytes(std::span(buffer.data(), len));
  if (!answer) {
    LOG_ERROR(target, "Error in check_tracer: {}", tracer::invalid_size);
    return false;
  }
  if (answer->seq != seq) {
    LOG_ERROR(target, "Invalid seq, expected {} got {}", seq, answer->seq);
    return false;
  }
  if (answer->key != key) {
    LOG_ERROR(target, "Invalid key, got {}", answer->key);
    return false;
  }
  if (answer->payload != payload) {
    LOG_ERROR(target, "Invalid payload");
    return false;
  }
  return true;
}

AnswerWait::AnswerWait(runtime::UdpSocket& socket, const udp::endpoint& target, ReceiveBuffer& buffer,
                       std::uint64_t seq, std::uint64_t key, std::uint64_t payload, steady_clock::duration timeout,
                       ReplyDeadline& deadline)
    : socket_(socket),
      target_(target),
      buffer_(buffer),
      deadline_(deadline),
      seq_(seq),
      key_(key),
      payload_(payload),
      check_deadline_(timeout <= steady_clock::duration::zero()) {
  deadline_.arm(steady_clock::now() + timeout);
}

bool AnswerWait::await_suspend(std::coroutine_handle<> routine) {
  routine_ = routine;
  return !go_on();
}

ReplyOutcome AnswerWait::await_resume() {
  deadline_.prefetch_neighbours();
  if (failure_) std::rethrow_exception(failure_);
  return std::move(*outcome_);
}

// Takes what is there to take without waiting; true once the wait has its
// outcome, false when a receive is left to the event loop.
bool AnswerWait::go_on() {
  try {
    for (;;) {
      // A deadline just armed lies ahead: the clock is read again only
      // after a wait.
      if (!std::exchange(check_deadline_, true) || !deadline_.passed()) {
        receive();
        return false;
      }
      // Past the deadline nothing is waited for. When a datagram is waiting,
      // it and the deadline are taken first with an even chance; a datagram
      // not taken stays in the socket.
      if (detail::coin_flip()) break;
      boost::system::error_code error;
      const std::size_t received = socket_.receive_from(asio::buffer(buffer_), source_, 0, error);
      if (error == asio::error::would_block) break;
      if (take(error, received)) return true;
    }
    outcome_.emplace(TimedOut{});
  } catch (...) {
    failure_ = std::current_exception();
  }
  return true;
}

// The receive is tried at once and otherwise left to the event loop; a
// datagram it has taken is never dropped, also when the deadline cancels the
// receive at the same moment.
void AnswerWait::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), source_,
                             [this](const boost::system::error_code& error, std::size_t received) {
                               bool done = false;
                               try {
                                 done = error != asio::error::operation_aborted &&
                                        error != asio::error::would_block && take(error, received);
                               } catch (...) {
                                 failure_ = std::current_exception();
                                 done = true;
                               }
                               if (done || go_on()) routine_.resume();
                             });
}

// Judges one receive; true when it is the wait's outcome.
bool AnswerWait::take(const boost::system::error_code& error, std::size_t received) {
  if (error) {
    outcome_.emplace(runtime::IoError::from(error));
    return true;
  }
  if (source_ != target_) {
    LOG_DEBUG(target, "Ignoring response from {}", runtime::format_endpoint(source_));
    return false;
  }
  if (!check_tracer(seq_, key_, payload_, buffer_, received)) return false;
  outcome_.emplace(Answered{received, source_});
  return true;
}

namespace {

// One walker's state and its steps that do not wait; run_walker does the
// waiting. The state sits together in the walker's frame, so a tracer touches
// a few cache lines of it, and nothing here allocates per tracer.
class Walker {
 public:
  Walker(runtime::TaskId id, runtime::UdpSocket socket, std::uint64_t key, std::shared_ptr<WalkerData> counters)
      : id_(id), socket_(std::move(socket)), counters_(std::move(counters)), tracer_(tracer::Tracer::for_key(key)) {
    LOG_DEBUG(target, "Walker {} bind: {}", id_, socket_debug(socket_));
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  runtime::UdpSocket& socket() { return socket_; }

  // Takes the next sequence number for a tracer to `to`. The number is used
  // up even when the send fails.
  void next_tracer() {
    ++tracer_.seq;  // wraps
    bytes_ = tracer_.to_bytes();
  }

  enum class Sent { Done, WouldBlock, Failed };
  // Sends the current tracer at once, without queueing behind the event
  // loop: a UDP send almost never has to wait.
  Sent try_send(const udp::endpoint& to) {
    boost::system::error_code error;
    const std::size_t sent = socket_.send_to(asio::buffer(bytes_), to, 0, error);
    if (error == asio::error::would_block) return Sent::WouldBlock;
    if (error) {
      LOG_ERROR(target, "Walker {} send_to() error: {}", id_, runtime::IoError::from(error).text());
      ++unsent_;
      return Sent::Failed;
    }
    LOG_DEBUG(target, "Walker {} sent tracer to {} {} bytes", id_, runtime::format_endpoint(to), sent);
    runtime::count_one(counters_->pkts_sent);
    return Sent::Done;
  }

  AnswerWait wait_for_answer(const udp::endpoint& to) {
    return wait_check_response(socket_, to, buffer_, tracer_.seq, tracer_.key, tracer_.payload, reply_timeout,
                               deadline_);
  }

  void count(const ReplyOutcome& outcome, const udp::endpoint& to) {
    if (const auto* answered = std::get_if<Answered>(&outcome)) {
      LOG_DEBUG(target, "Tracer received, len: {} src: {}", answered->len, runtime::format_endpoint(answered->source));
      runtime::count_one(counters_->pkts_rcvd);
    } else if (std::holds_alternative<TimedOut>(outcome)) {
      LOG_DEBUG(target, "Walker {} timeout on {}", id_, runtime::format_endpoint(to));
      runtime::count_one(counters_->pkts_lost);
    } else {
      LOG_ERROR(target, "Walker {} receive error: {}", id_, std::get<runtime::IoError>(outcome).text());
    }
  }

  // The report of the walk just ended, while the walker still reports:
  // FirstWalk once, or (Safe mode) a WalkReport of every walk up to the
  // first one without drops. A tracer that could not be sent is a drop of
  // its walk, though no counter shows it: a path that refuses to carry
  // tracers is not clean.
  std::optional<WalkerMessage> walk_ended(cli::ClientMode client_mode) {
    if (!reporting_) return std::nullopt;
    const steady_clock::time_point walk_end = steady_clock::now();
    const std::uint64_t duration_ns = nanos_between(walk_start_, walk_end);
    if (client_mode != cli::ClientMode::Safe) {
      reporting_ = false;
      return FirstWalk{duration_ns};
    }
    const std::uint64_t lost = counters_->pkts_lost.load(relaxed);
    const std::uint64_t drops = lost - last_lost_ + unsent_;
    if (drops == 0) {
      reporting_ = false;
    } else {
      last_lost_ = lost;
      walk_start_ = walk_end;
    }
    return WalkReport{duration_ns, drops};
  }

  // Whether the walk just ended over `walk_length` addresses sent nothing:
  // every send failed, or the list is empty.
  bool sent_nothing(std::size_t walk_length) const { return unsent_ == walk_length; }

  void next_walk() { unsent_ = 0; }

 private:
  runtime::TaskId id_;
  runtime::UdpSocket socket_;
  std::shared_ptr<WalkerData> counters_;
  tracer::Tracer tracer_;
  tracer::WireBytes bytes_{};
  ReceiveBuffer buffer_{};
  ReplyDeadline deadline_{socket_};
  bool reporting_ = true;
  std::uint64_t last_lost_ = 0;
  std::uint64_t unsent_ = 0;  // tracers of this walk whose send failed
  steady_clock::time_point walk_start_ = steady_clock::now();
};

void log_walker_start(runtime::TaskId walker_id, std::uint64_t key) {
  if (!log::enabled(log::Level::Debug, target)) return;
  log::event(log::Level::Debug, target, fmt::format("Starting walker id {}", walker_id), {{"key", key}});
}

// A report goes through the channel shared by all workers; the walker goes
// on on its own worker. A report that cannot be delivered is dropped.
runtime::Step<bool> send_report(WalkerReportChannel& reports, WalkerMessage report, asio::io_context& context) {
  const auto [error] =
      co_await reports.async_send(boost::system::error_code{}, std::move(report),
                                  runtime::use_routine_on{context.get_executor()});
  co_return !error;
}

// A walk that sent nothing (an empty list, or a path on which every send
// fails at once) waited for nothing; one reply timeout per such walk keeps the
// walker from holding its worker and from writing an ERROR line per tracer as
// fast as it can fail them.
runtime::Step<bool> pause_after_idle_walk(asio::io_context& context) {
  runtime::SteadyTimer pause(context, reply_timeout);
  const auto [error] = co_await pause.async_wait(runtime::use_routine);
  co_return !error;
}

}  // namespace

runtime::Routine run_walker(runtime::TaskId walker_id, TargetList targets, std::uint64_t key,
                            std::shared_ptr<WalkerData> counters, std::shared_ptr<WalkerReportChannel> reports,
                            cli::ClientMode client_mode) {
  log_walker_start(walker_id, key);
  asio::io_context& context = co_await runtime::routine_context();
  Walker walker(walker_id, co_await runtime::run_awaitable(context, bind_any(any_address_for(targets))), key,
                std::move(counters));

  for (;;) {
    for (const udp::endpoint& to : *targets) {
      walker.next_tracer();
      Walker::Sent sent;
      while ((sent = walker.try_send(to)) == Walker::Sent::WouldBlock)
        (void)co_await walker.socket().async_wait(udp::socket::wait_write, runtime::use_routine);
      if (sent == Walker::Sent::Failed) {
        // No pause, but the other tasks of this worker get their turn: a
        // long list whose sends all fail would otherwise hold the worker
        // for the whole walk.
        (void)co_await asio::post(context, runtime::use_routine);
        continue;
      }
      walker.count(co_await walker.wait_for_answer(to), to);
    }
    if (auto report = walker.walk_ended(client_mode)) (void)co_await send_report(*reports, std::move(*report), context);
    if (walker.sent_nothing(targets->size())) (void)co_await pause_after_idle_walk(context);
    walker.next_walk();
  }
}

}  // namespace quorvex::quorvex_client
